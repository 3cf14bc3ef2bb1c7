// Signed multi-part program packages: reading and assembly against the part
// cache, and the cache query of a program request.
#include "control_conn_support.h"

#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn_pack_tool/pack_writer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

namespace ondurix_test {
namespace {

using parts_t = mirn::construct_signed_parts;

std::string sha512(const std::string &bytes)
{
    xstd::sha512 h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

struct part {
    bool inline_part;
    std::string bytes; // the data, or the part whose MD5 is referenced
    bool no_cache = false;
};

// The package as the server streams it; `type` < 0 leaves the extension
// empty.
mirn::netbuf package(const std::vector<part> &parts, const std::string &digest, int type)
{
    mirn::netbuf p;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        mirn_packet<bool>::push(p, it->no_cache);
        mirn_packet<mirn::netbuf>::push(p, mirn::netbuf());
        if (it->inline_part)
            mirn_packet<mirn::netbuf>::push(p, mirn::netbuf::from_string(it->bytes));
        else
            mirn_packet<std::string>::push(p, xstd::get_md5(it->bytes));
        mirn_packet<bool>::push(p, it->inline_part);
    }
    mirn_packet<unsigned long long>::push(p, parts.size());
    mirn_packet<std::string>::push(p, digest);
    mirn::netbuf extension;
    if (type >= 0) {
        mirn_packet<int>::push(extension, type);
        mirn_packet<mirn::netbuf>::push(extension, mirn::netbuf());
    }
    mirn_packet<mirn::netbuf>::push(p, extension);
    return p;
}

class SignedPackage : public control_conn_test {
protected:
    void SetUp() override
    {
        control_conn_test::SetUp();
        cache = jox::control_rpc::cacheDir();
        std::filesystem::create_directories(cache);
    }
    void put_part(const std::string &bytes, const std::string &stored)
    {
        write(cache + "/" + parts_t::cache_name(xstd::get_md5(bytes)), stored);
    }
    static void fs_remove(const std::string &path) { std::filesystem::remove_all(path); }
    std::set<std::string> files()
    {
        std::set<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(cache))
            out.insert(e.path().filename().string());
        return out;
    }
    std::string cache;
};

// The fixture writer's packages are the ones the computer reads: a program
// of an inline, a referenced and a no_cache part, and each fault it can
// write refused.
TEST_F(SignedPackage, WriterPackagesAssembleAsTheServerSends)
{
    const std::string a(3000, 'a'), b(2000, 'b'), c = "tail";
    put_part(b, b);
    const std::vector<mirn_pack::program_part> parts = {{true, a, false}, {false, b, false}, {true, c, true}};
    EXPECT_EQ(jox::control_rpc::unpack_signed(mirn::netbuf::from_string(mirn_pack::program_package(parts)))
                  .to_string(),
              a + b + c);
    EXPECT_TRUE(files().count(parts_t::cache_name(xstd::get_md5(a))));
    EXPECT_FALSE(files().count(parts_t::cache_name(xstd::get_md5(c))));
    for (const std::string &bad : {mirn_pack::program_package(parts, 0), mirn_pack::program_package(parts, 7),
                                   mirn_pack::program_package(parts, 1, sha512("other"))})
        EXPECT_TRUE(jox::control_rpc::unpack_signed(mirn::netbuf::from_string(bad)).empty());
}

TEST_F(SignedPackage, CacheSitsBesideTheProgramForRoot)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "root's cache";
    EXPECT_EQ(cache, install + "/cache");
}

TEST_F(SignedPackage, AssemblesOnlySha512PackagesFromInlineAndCachedParts)
{
    const std::string a(70000, 'a'), b = "second part", c(1000, 'c');
    const std::string whole = a + b + c;
    struct row {
        const char *what;
        std::vector<part> parts;
        std::string digest;
        int type;
        bool cached_b;
        std::string expect;
        std::set<std::string> new_parts; // part files added by the call
    } rows[] = {
        {"all inline", {{true, a}, {true, b}, {true, c}}, sha512(whole), 1, false, whole, {a, b, c}},
        {"one from the cache", {{true, a}, {false, b}, {true, c}}, sha512(whole), 1, true, whole, {a, c}},
        {"cache alone", {{false, b}}, sha512(b), 1, true, b, {}},
        {"no_cache part stays out", {{true, a}, {true, b, true}}, sha512(a + b), 1, false, a + b, {a}},
        {"wrong digest", {{true, a}, {true, b}}, sha512("other"), 1, false, "", {}},
        {"type 0 is never assembled", {{true, a}}, "", -1, false, "", {}},
        {"type 0 with a right digest", {{true, a}}, sha512(a), 0, false, "", {}},
        {"unknown type", {{true, a}}, sha512(a), 7, false, "", {}},
        {"reference to a part not cached", {{true, a}, {false, b}}, sha512(a + b), 1, false, "", {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(cache);
        std::filesystem::create_directories(cache);
        if (r.cached_b)
            put_part(b, b);
        const std::set<std::string> before = files();
        const mirn::netbuf out = jox::control_rpc::unpack_signed(package(r.parts, r.digest, r.type));
        EXPECT_EQ(out.to_string(), r.expect);
        std::set<std::string> expected = before;
        for (const std::string &p : r.new_parts)
            expected.insert(parts_t::cache_name(xstd::get_md5(p)));
        EXPECT_EQ(files(), expected);
    }
}

TEST_F(SignedPackage, FirstPackageMakesTheCacheFolder)
{
    fs_remove(cache);
    const std::string a = "the program";
    EXPECT_EQ(jox::control_rpc::unpack_signed(package({{true, a}}, sha512(a), 1)).to_string(), a);
    EXPECT_EQ(files(), (std::set<std::string>{parts_t::cache_name(xstd::get_md5(a))}));
}

TEST_F(SignedPackage, CorruptCacheLosesItsPartFilesOnlyNotTheFolderItShares)
{
    const std::string b = "cached part";
    put_part(b, "bytes that lost their digest");
    put_part("another part", "another part");
    write(cache + "/action_cache_0123", "a verified action package");
    write(cache + "/notes", "kept");
    const mirn::netbuf out = jox::control_rpc::unpack_signed(package({{false, b}}, sha512(b), 1));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(std::filesystem::is_directory(cache));
    EXPECT_EQ(files(), (std::set<std::string>{"action_cache_0123", "notes"}));
}

TEST_F(SignedPackage, UnreadablePackageThrowsAndTouchesNothing)
{
    const std::string a = "part";
    const std::string good = package({{true, a}}, sha512(a), 1).to_string();
    const std::set<std::string> before = files();
    for (size_t cut : {size_t(1), good.size() / 2, good.size() - 1}) {
        SCOPED_TRACE(cut);
        EXPECT_THROW(jox::control_rpc::unpack_signed(mirn::netbuf::from_string(good.substr(cut))), mirn::exception);
    }
    // A part count no package of this size can hold.
    mirn::netbuf lie;
    mirn_packet<unsigned long long>::push(lie, 1ull << 60);
    mirn_packet<std::string>::push(lie, sha512(a));
    mirn::netbuf ext;
    mirn_packet<int>::push(ext, 1);
    mirn_packet<mirn::netbuf>::push(ext, mirn::netbuf());
    mirn_packet<mirn::netbuf>::push(lie, ext);
    EXPECT_THROW(jox::control_rpc::unpack_signed(lie), mirn::exception);
    EXPECT_EQ(files(), before);
}

TEST_F(SignedPackage, SignedRequestReportsTheCachedPartsUnsignedSendsTheOptionsUnchanged)
{
    struct row {
        const char *what;
        std::vector<std::string> cached;
        bool signed_format;
        std::set<std::string> md5s;
    } rows[] = {
        {"empty cache", {}, true, {}},
        {"two parts", {"one", "two"}, true, {xstd::get_md5("one"), xstd::get_md5("two")}},
        {"unsigned", {"one"}, false, {}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove_all(cache);
        std::filesystem::create_directories(cache);
        for (const std::string &p : r.cached)
            put_part(p, p);
        conn c = make(stored_def("main"));
        const jox::string_map options{{"q", "1"}, {"my_md5", "stale"}};
        c.rpc->ico_programs_start("prog.zip", 7, "cli", options, r.signed_format);
        mirn::netbuf p = c.rpc->packet("programs_start_2");
        long long channel = 0;
        jox::string_map query;
        std::string name, client;
        mirn_packet<long long>::pop(p, channel);
        mirn_packet<jox::string_map>::pop(p, query);
        mirn_packet<std::string>::pop(p, name);
        mirn_packet<std::string>::pop(p, client);
        EXPECT_EQ(channel, 7);
        EXPECT_EQ(name, "prog.zip");
        EXPECT_EQ(client, "cli");
        if (!r.signed_format) {
            EXPECT_EQ(query, options);
            continue;
        }
        EXPECT_EQ(query.at("use_signed_format"), "3");
        EXPECT_EQ(query.at("q"), "1");
        std::string packed = query.at("my_md5");
        std::set<std::string> md5s;
        mirn_packet<std::set<std::string>>::pop(packed, md5s);
        EXPECT_TRUE(packed.empty());
        EXPECT_EQ(md5s, r.md5s);
        if (r.md5s.empty()) {
            std::string empty_set;
            mirn_packet<std::set<std::string>>::push(empty_set, std::set<std::string>());
            EXPECT_EQ(query.at("my_md5"), empty_set);
        }
    }
}

TEST_F(SignedPackage, UnreadableCacheDropsOnlyTheDigestList)
{
    // A part name that is no hex digest makes the list unreadable.
    write(cache + "/file_cache_v2_abc", "x");
    conn c = make(stored_def("main"));
    c.rpc->ico_programs_start("prog.zip", 7, "cli", {{"q", "1"}}, true);
    mirn::netbuf p = c.rpc->packet("programs_start_2");
    long long channel = 0;
    jox::string_map query;
    mirn_packet<long long>::pop(p, channel);
    mirn_packet<jox::string_map>::pop(p, query);
    EXPECT_EQ(query.count("my_md5"), 0u);
    EXPECT_EQ(query.at("q"), "1");
    EXPECT_EQ(query.at("use_signed_format"), "3");
}

} // namespace
} // namespace ondurix_test
