#include "app_root.h"

#include "../support/log_capture.h"

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace signed_parts_test {

using parts = mirn::construct_signed_parts;

std::string md5_of(const std::string &bytes) { return xstd::get_md5(bytes); }

std::string sha512_of(const std::string &bytes)
{
    xstd::sha512 hash;
    hash.update(bytes.data(), bytes.size());
    return hash.finish();
}

// Every name in the folder with its content.
std::map<std::string, std::string> folder(const std::string &dir)
{
    std::map<std::string, std::string> out;
    mirn::read_dir d(dir);
    for (std::string name = d.next(); !name.empty(); name = d.next()) {
        struct stat st;
        std::string bytes = "(not a file)";
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
            mirn::get_file(bytes, dir + "/" + name);
        out[name] = bytes;
    }
    return out;
}

std::map<std::string, std::string> cache_of(const std::vector<std::string> &contents)
{
    std::map<std::string, std::string> out;
    // "named:content" for a file that no longer holds what it is named after.
    for (const std::string &c : contents) {
        const size_t colon = c.find(':');
        const std::string named = c.substr(0, colon);
        out[parts::cache_name(md5_of(named))] = colon == std::string::npos ? c : c.substr(colon + 1);
    }
    return out;
}

void set_mtime(const std::string &path, time_t when)
{
    const timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class SignedPartCache : public app_test::root_test {
protected:
    void SetUp() override
    {
        root_test::SetUp();
        dir = root + "/cache";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    void put(const std::string &name, const std::string &bytes) { app_test::write_file(dir + "/" + name, bytes); }
    std::string dir;
};

// One part of an answer: inline bytes, or the digest of `bytes` named as
// held by the cache.
struct part_spec {
    std::string bytes;
    bool cached;
    bool no_cache;
};

enum class sig { none, good, hex_text, wrong, type7, short_md5 };

struct save_case {
    const char *what;
    // Cache files before: the content a file is named after, and what it holds.
    std::vector<std::pair<std::string, std::string>> before;
    std::vector<part_spec> answer;
    sig signature;
    int result;
    // The assembled file when the result is 0.
    std::string out;
    // The cache afterwards, by contents ("named:content" as in cache_of).
    std::vector<std::string> after;
};

TEST_F(SignedPartCache, SaveAnswersEachAnswerWithItsResultAndCache)
{
    const save_case cases[] = {
        {"no parts", {}, {}, sig::none, 3, "", {}},
        {"inline parts are joined and cached", {}, {{"alpha", false, false}, {"beta", false, false}}, sig::good, 0,
         "alphabeta", {"alpha", "beta"}},
        {"cached and inline parts", {{"old", "old"}}, {{"new", false, false}, {"old", true, false}}, sig::good, 0,
         "newold", {"new", "old"}},
        {"a part twice counts as stored once", {}, {{"same", false, false}, {"same", false, false}}, sig::good, 0,
         "samesame", {"same"}},
        {"a part a concurrent download stored", {{"kept", "kept"}}, {{"kept", false, false}}, sig::good, 0, "kept",
         {"kept"}},
        {"a cached part lost its digest", {{"good", "changed"}}, {{"fresh", false, false}, {"good", true, false}},
         sig::none, 1, "", {"good:changed"}},
        {"a cached part is missing", {}, {{"fresh", false, false}, {"gone", true, false}}, sig::none, 3, "", {}},
        {"a digest of the wrong length", {{"p", "p"}}, {{"fresh", false, false}, {"p", true, false}},
         sig::short_md5, 3, "", {"p"}},
        {"a signature in hex never matches", {}, {{"x", false, false}}, sig::hex_text, 2, "", {}},
        {"a wrong signature", {{"c", "c"}}, {{"c", true, true}, {"y", false, false}}, sig::wrong, 2, "", {"c"}},
        {"no whole-file check", {}, {{"z", false, false}}, sig::none, 0, "z", {"z"}},
        {"an unknown signature type is not checked", {}, {{"w", false, false}}, sig::type7, 0, "w", {"w"}},
        {"no_cache parts leave the cache", {{"c", "c"}, {"d", "d"}},
         {{"c", true, true}, {"i", false, true}, {"d", true, false}}, sig::good, 0, "cid", {"d"}},
    };
    for (const save_case &c : cases) {
        SCOPED_TRACE(c.what);
        mirn::delete_recursive(dir);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        for (const auto &[named, content] : c.before)
            put(parts::cache_name(md5_of(named)), content);
        // A file named by the cut digest: reading it would answer "corrupt
        // cache", which makes the caller drop the whole cache.
        const std::string cut_name = parts::cache_name(md5_of("p").substr(0, 15));
        if (c.signature == sig::short_md5)
            put(cut_name, "p");
        parts answer;
        std::string whole;
        for (const part_spec &p : c.answer) {
            parts::chunk chunk;
            if (p.cached)
                chunk.md5 = c.signature == sig::short_md5 ? md5_of(p.bytes).substr(0, 15) : md5_of(p.bytes);
            else
                chunk.data = mirn::netbuf::from_string(p.bytes);
            chunk.no_cache = p.no_cache;
            answer.chunks.push_back(chunk);
            whole += p.bytes;
        }
        switch (c.signature) {
        case sig::good:
            answer.signature_type = parts::signature_sha512;
            answer.signature = sha512_of(whole);
            break;
        case sig::hex_text:
            answer.signature_type = parts::signature_sha512;
            answer.signature = xstd::hexcode(sha512_of(whole));
            break;
        case sig::wrong:
            answer.signature_type = parts::signature_sha512;
            answer.signature = sha512_of(whole + "!");
            break;
        case sig::type7:
            answer.signature_type = parts::signature_type_t(7);
            answer.signature = "anything";
            break;
        default:
            break;
        }
        mirn::netbuf out = mirn::netbuf::from_string("stale");
        EXPECT_EQ(answer.save(dir, out), c.result);
        if (c.result == 0) {
            EXPECT_EQ(out.to_string(), c.out);
        }
        // Also: no temporary file stays behind.
        auto expected = cache_of(c.after);
        if (c.signature == sig::short_md5)
            expected[cut_name] = "p";
        EXPECT_EQ(folder(dir), expected);
    }
}

TEST_F(SignedPartCache, SaveLogsWhatItSkippedAndRefreshesUsedParts)
{
    put(parts::cache_name(md5_of("held")), "held");
    const std::string held = dir + "/" + parts::cache_name(md5_of("held"));
    set_mtime(held, 1000);
    mirn_test::log_capture log;
    parts answer;
    answer.signature_type = parts::signature_type_t(7);
    parts::chunk cached;
    cached.md5 = md5_of("held");
    answer.chunks.push_back(cached);
    mirn::netbuf out;
    ASSERT_EQ(answer.save(dir, out), 0);
    EXPECT_EQ(out.to_string(), "held");
    EXPECT_GT(mirn::file_mtime(held), 1000u);
    EXPECT_TRUE(log.wait("cannot handle signature type 7, ignoring", 5000));

    parts none;
    EXPECT_EQ(none.save(dir, out), 3);
    EXPECT_TRUE(log.wait("error, no chunks", 5000));
}

TEST_F(SignedPartCache, StoredPartsAreOwnerOnlyAndNeverWrittenThroughALink)
{
    // A link planted where this thread writes its temporary file, and a
    // shared cache folder: neither is used as found.
    const std::string victim = root + "/victim";
    app_test::write_file(victim, "untouched");
    char thread[32];
    std::snprintf(thread, sizeof thread, "%p", reinterpret_cast<void *>(::pthread_self()));
    const std::string temporary = dir + "/tmp_" + std::to_string(::getpid()) + "_" + thread;
    ASSERT_EQ(::symlink(victim.c_str(), temporary.c_str()), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    parts::prepare_cache(dir, 50);

    parts answer;
    parts::chunk inline_part;
    inline_part.data = mirn::netbuf::from_string("secret part");
    answer.chunks.push_back(inline_part);
    mirn::netbuf out;
    ASSERT_EQ(answer.save(dir, out), 0);

    std::string bytes;
    mirn::get_file(bytes, victim);
    EXPECT_EQ(bytes, "untouched");
    struct stat st;
    ASSERT_EQ(::lstat((dir + "/" + parts::cache_name(md5_of("secret part"))).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(folder(dir), cache_of({"secret part"}));

    const std::string fresh = root + "/fresh/cache";
    ASSERT_EQ(::mkdir((root + "/fresh").c_str(), 0755), 0);
    parts::prepare_cache(fresh, 50);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

struct prune_case {
    int files;
    int max;
    int deleted;
};

TEST_F(SignedPartCache, PrepareCacheDeletesHalfTheMaximumOfTheOldestRegularFiles)
{
    const prune_case cases[] = {{51, 50, 25}, {50, 50, 0}, {80, 50, 25}, {3, 2, 1}, {0, 50, 0}};
    for (const prune_case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.files << " files, max " << c.max);
        mirn::delete_recursive(dir);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        std::vector<std::string> names;
        for (int i = 0; i < c.files; ++i) {
            // Old-style names age out too; ages run opposite to the names.
            const std::string name = (i % 2 ? "file_cache_v2_" : "file_cache_") + std::to_string(1000 + i);
            put(name, "x");
            set_mtime(dir + "/" + name, 100000 - i);
            names.push_back(name);
        }
        // Neither a folder nor a link counts or goes, nor another file.
        ASSERT_EQ(::mkdir((dir + "/file_cache_folder").c_str(), 0700), 0);
        ASSERT_EQ(::symlink("/nowhere", (dir + "/file_cache_link").c_str()), 0);
        put("other", "y");
        parts::prepare_cache(dir, c.max);
        std::set<std::string> left;
        for (const auto &[name, content] : folder(dir))
            left.insert(name);
        for (int i = 0; i < c.files; ++i)
            EXPECT_EQ(left.count(names[i]), i >= c.files - c.deleted ? 0u : 1u) << names[i];
        EXPECT_TRUE(left.count("other"));
        EXPECT_TRUE(left.count("file_cache_link"));
        EXPECT_TRUE(mirn::is_directory(dir + "/file_cache_folder"));
    }
}

TEST_F(SignedPartCache, GetMyMd5OffersTheCurrentNamesOnly)
{
    put(parts::cache_name(md5_of("a")), "a");
    put("file_cache_v2_" + xstd::hexcode(md5_of("b")).substr(0, 31) + "F", "b");
    put("file_cache_" + xstd::hexcode(md5_of("c")), "c");
    put("tmp_1_0x2", "d");
    std::set<std::string> got = {"earlier"};
    parts::get_my_md5(dir, got);
    std::string b = md5_of("b");
    b[15] = char((b[15] & 0xf0) | 0x0f);
    EXPECT_EQ(got, (std::set<std::string>{"earlier", md5_of("a"), b}));

    put("file_cache_v2_abc", "odd");
    std::set<std::string> none;
    try {
        parts::get_my_md5(dir, none);
        ADD_FAILURE() << "an odd name was decoded";
    } catch (const mirn::exception &e) {
        EXPECT_NE(e.description().find("dehexcode"), std::string::npos) << e.description();
    }
    EXPECT_THROW(parts::get_my_md5(root + "/missing", none), mirn::exception);

    std::map<std::string, std::string> query = {{"name", "x"}};
    parts::set_signed_format_query(query);
    EXPECT_EQ(query, (std::map<std::string, std::string>{{"name", "x"}, {"use_signed_format", "3"}}));
}

TEST_F(SignedPartCache, KvsLoadFileReadsSectionsAndKeys)
{
    const std::string path = root + "/Custom.ini";
    app_test::write_file(path, "\xEF\xBB\xBF"
                               "a=1\r\n[s]\r\nb = 2 \r\n[s]x\r\n\r\n  [t\r\n#c=3");
    mirn::ini_sections got = {{"s", {{"kept", "k"}, {"b", "old"}}}};
    mirn::kvs_load_file(path, got);
    EXPECT_EQ(got, (mirn::ini_sections{{"", {{"a", "1"}}}, {"s", {{"kept", "k"}, {"b", "2"}, {"#c", "3"}}}}));

    app_test::write_file(path, "");
    mirn::ini_sections empty;
    EXPECT_NO_THROW(mirn::kvs_load_file(path, empty));
    EXPECT_TRUE(empty.empty());

    EXPECT_THROW(mirn::kvs_load_file(root + "/missing.ini", empty), mirn::exception);
    app_test::write_file(path, "[z]\n = 4\n");
    try {
        mirn::kvs_load_file(path, empty);
        ADD_FAILURE() << "an empty key was read";
    } catch (const mirn::exception &e) {
        EXPECT_NE(e.description().find("parse_map_line"), std::string::npos) << e.description();
    }
}

} // namespace signed_parts_test
