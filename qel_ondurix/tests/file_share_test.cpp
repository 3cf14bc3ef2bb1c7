// File shares and their file commands: share records and names, upload
// items, the access rules, reads, listings and zips, uploads and changes,
// and every way a name could leave its share.
#include "file_share_support.h"

#include <qel_ondurix/control/jox_rpc_file_item.h>
#include <qel_ondurix/control/jox_file_module.h>
#include <qel_ondurix/control/jox_file_ops.h>
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/app/rpcfile.h>
#include <mirn-rpt/core/url.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/unixtime.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <set>
#include <thread>

namespace {

using ondurix_test::fake_file_client;
using ondurix_test::file_args;
using ondurix_test::file_share_test;
namespace fs = std::filesystem;

// Takes the joined pieces of one gzip stream. The `true` selects the gzip form; the zip preview
// further down is inflated with `false`.
std::string gunzip(const std::string &bytes)
{
    mirn::zlib_decompress inflate(true);
    mirn::netbuf out;
    inflate.push(out, bytes.data(), (unsigned long)bytes.size());
    return out.to_string();
}

// The reply is taken by reference so that the fields behind the data stay in it: callers go on to
// pop them, or check that nothing is left.
std::string pop_data(mirn::netbuf &reply)
{
    mirn::netbuf data;
    mirn_packet<mirn::netbuf>::pop(reply, data);
    return data.to_string();
}

// ---- share records ----

TEST_F(file_share_test, NewSharesGetDistinctIdsOfTheAlphabet)
{
    // Keeps the 64 digits of the encoding and cuts off whatever follows them, so an id holding a
    // padding character would fail.
    const std::string alphabet = std::string(qel_jox::jox_base64_encoding).substr(0, 64);
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
        qel_jox::shared_files share("");
        // An empty id makes the object draw its own. No path has been recorded yet, and the type
        // of such a share is -2.
        EXPECT_EQ(share.share_type(), -2);
        ASSERT_EQ(share.id().size(), 8u);
        EXPECT_EQ(share.id().find_first_not_of(alphabet), std::string::npos) << share.id();
        ids.insert(share.id());
    }
    // The set swallows duplicates, so 20 entries after 20 rounds mean that no id came twice.
    EXPECT_EQ(ids.size(), 20u);
}

// Resolves names in two kinds of share: a folder, where a name is appended to the base, and a
// single file, where nothing but the file's own name resolves.
TEST_F(file_share_test, LocalPathTable)
{
    make_share("folder", shares + "/f", "full", "anon");
    make_share("one", shares + "/o", "full", "anon");
    write(shares + "/o/only.txt", "x");
    // Overwrites the folder recorded a moment ago with one file inside it, which turns "one" into
    // a single-file share while it keeps its id.
    qel_jox::shared_files("one").write_share(0, shares + "/o/only.txt");
    const std::string f = shares + "/f/";
    // One leading slash is dropped and no more, so "//a" becomes the folder plus "/a". The name
    // with a zero byte is built with its length of 6; from a plain literal it would end after "a"
    // and test nothing.
    const struct {
        const char *id;
        std::string name;
        std::string path;
    } rows[] = {
        {"folder", "a/b.txt", f + "a/b.txt"},
        {"folder", "/a/b.txt", f + "a/b.txt"},
        {"folder", "//a", f + "/a"},
        {"folder", "a..b", ""},
        {"folder", "../x", ""},
        {"folder", std::string("a\0/etc", 6), ""},
        {"one", "only.txt", shares + "/o/only.txt"},
        {"one", "other.txt", ""},
    };
    for (const auto &row : rows) {
        qel_jox::shared_files share(row.id);
        // update_info() gets a copy because it takes the name by reference and may change it;
        // local_path() below is asked with the row's own name.
        std::string name = row.name, base;
        const bool usable = share.update_info(name, base);
        // update_info() turns down names containing "..", even the harmless "a..b". It lets the
        // zero byte and "other.txt" pass, and those two are stopped by local_path() returning an
        // empty path.
        EXPECT_EQ(usable, row.name.find("..") == std::string::npos) << row.name;
        if (usable) {
            EXPECT_EQ(share.local_path(row.name), row.path) << row.name;
        }
    }
    // A share path that does not exist writes nothing.
    qel_jox::shared_files("ghost").write_share(0, shares + "/missing");
    EXPECT_FALSE(qel_jox::shared_files("ghost").check());
    EXPECT_EQ(qel_jox::shared_files::desc_disks(), "/");
}

TEST_F(file_share_test, RootShareLivesInMemoryOnTheRuntimeFolder)
{
    qel_jox::shared_files root_share("$");
    EXPECT_EQ(root_share.share_type(), 1);
    EXPECT_EQ(root_share.base(), root + "/Library/QelRuntime/");
    EXPECT_EQ(root_share.desc(), "Qel Ondurix");
    // Using the root share must not leave a record in the store, unlike the shares that
    // write_share() creates.
    EXPECT_FALSE(xstd::exists_config_storage(xstd::system, "Qel Ondurix\\fs_$"));
}

TEST_F(file_share_test, ShareListForAnEmptyAndAClientStream)
{
    make_share("anon1", shares + "/a", "full", "anon");
    make_share("pw1", shares + "/p", "", "");
    make_share("grant1", shares + "/g", "drop", "grant");
    // The keys of the packed list are share tokens, not ids, so each is decoded and its "s" entry
    // taken to compare with the ids given to make_share().
    const auto ids_in = [](const std::string &stream) {
        mirn::netbuf packed = qel_jox::file_shares(stream);
        std::map<std::string, mirn::netbuf> list;
        mirn_packet<std::map<std::string, mirn::netbuf>>::pop(packed, list);
        std::set<std::string> ids;
        for (const auto &entry : list)
            ids.insert(jox::decode_token_data(entry.first)["s"]);
        return ids;
    };
    // With an empty stream name just the root share and the "anon" share are listed. A non-empty
    // name adds the password share (empty auth word) and the "grant" share.
    EXPECT_EQ(ids_in(""), (std::set<std::string>{"$", "anon1"}));
    EXPECT_EQ(ids_in("stream"), (std::set<std::string>{"$", "anon1", "pw1", "grant1"}));
}

TEST_F(file_share_test, LinksAndInvitationsInBothFlagStates)
{
    make_share("s1", shares + "/s", "full", "anon");
    qel_jox::shared_files share("s1");
    // Before a link is configured there is nothing to build from: url_link() is empty, and
    // invitation_info() returns false without adding a "link" entry.
    EXPECT_EQ(share.url_link(), "");
    jox::string_map without;
    EXPECT_FALSE(share.invitation_info(without));
    EXPECT_EQ(without.count("link"), 0u);
    // The values carry stray spaces on purpose: the subject must come back as "Files". The link
    // has a path and a query, so the two ways of building the share link give different results.
    write(install + "/DefaultConfiguration.ini",
          "[QelOndurix]\nlink = https://web.example/start?lang=en\n[FileInvitation]\nsubject =  Files \nbody = Look\n");
    const std::string token = qel_jox::share_token("s1");
    const std::string refactored = share.url_link();
    // The newer code replaces the configured path "/start", keeps lang=en in the query and adds
    // the token as "fid".
    EXPECT_EQ(refactored.find("https://web.example/users/qelondurix/files.html?"), 0u) << refactored;
    EXPECT_NE(refactored.find("lang=en"), std::string::npos);
    EXPECT_EQ(mirn::url(refactored).params["fid"], token);
    jox::string_map custom;
    EXPECT_TRUE(share.invitation_info(custom));
    EXPECT_EQ(custom["subject"], "Files");
    EXPECT_EQ(custom["link"], refactored);
    ondurix_test::set_flag(ondurix_test::k_link_flag, 0);
    ondurix_test::set_flag(ondurix_test::k_invitation_flag, 0);
    // With the flag off the page's path is appended to the whole configured link as text, so it
    // lands behind the existing query and a second "?" follows.
    EXPECT_EQ(share.url_link(), "https://web.example/start?lang=en/users/qelondurix/files.html?fid=" + token);
    jox::string_map plain;
    EXPECT_FALSE(share.invitation_info(plain));
    EXPECT_EQ(plain.count("subject"), 0u);
    // Flags belong to the process, so both go back to their defaults; otherwise later tests in the
    // same run would see the old link code.
    ondurix_test::set_flag(ondurix_test::k_link_flag, -1);
    ondurix_test::set_flag(ondurix_test::k_invitation_flag, -1);
}

// ---- upload items ----

struct chunk {
    // `expected` is the total size the sender claims with this chunk, and `done` is what write()
    // should return for it.
    uint64_t expected, offset;
    bool last;
    std::string data;
    bool done;
};

TEST_F(file_share_test, UploadItemWriteTable)
{
    const std::string a(100, 'a'), b(100, 'b'), c(100, 'c');
    // write() returns true once no byte up to the end is missing. Out of order, the last chunk at
    // 200 comes second and gives false, as 100 to 200 is still open; the chunk at 100 then gives
    // true. A last chunk of 50 bytes at 100 cuts a 300-byte upload to 150, while a non-last chunk
    // claiming 200 stretches a 100-byte one.
    const struct {
        const char *what;
        uint64_t size;
        std::vector<chunk> chunks;
        std::string content;
    } rows[] = {
        {"empty upload completes at once", 0, {{0, 0, true, "", true}}, ""},
        {"out of order", 300, {{300, 0, false, a, false}, {300, 200, true, c, false}, {300, 100, false, b, true}},
         a + b + c},
        {"repeats change nothing", 300,
         {{300, 0, false, a, false}, {300, 0, false, a, false}, {300, 100, false, b, false},
          {300, 200, true, c, true}},
         a + b + c},
        {"a shrinking last chunk", 300, {{300, 0, false, a, false}, {300, 100, true, b.substr(0, 50), true}},
         a + b.substr(0, 50)},
        {"growth by a non-last chunk", 100, {{200, 0, false, a, false}, {200, 100, true, b, true}}, a + b},
    };
    for (const auto &row : rows) {
        const std::string path = shares + "/item";
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        {
            // The item is released at the end of this block, before the content is read. An upload
            // wrongly held to be incomplete would then have deleted its file, and the comparison
            // below would show it.
            mirn::refc_obj<qel_jox::rpc_file_item> item(new qel_jox::rpc_file_item(fd, shares, path, row.size));
            for (const chunk &ch : row.chunks)
                EXPECT_EQ(item->write("t", ch.expected, ch.offset, ch.last, mirn::netbuf::from_string(ch.data)),
                          ch.done)
                    << row.what;
        }
        EXPECT_EQ(read(path), row.content) << row.what;
    }
}

TEST_F(file_share_test, UploadItemRefusesPastTheEndAndDeletesWhenIncomplete)
{
    const std::string path = shares + "/part";
    // For the wrapping case: a 4-byte chunk at k_top - 1 ends at 2^64 + 2, which is 2 in 64 bits
    // and would look like a small, valid end.
    const uint64_t k_top = std::numeric_limits<uint64_t>::max();
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        mirn::refc_obj<qel_jox::rpc_file_item> item(new qel_jox::rpc_file_item(fd, shares, path, 300));
        // 250 bytes are flagged as last although 300 were announced, so the item shrinks to 250
        // and is complete with nothing missing.
        EXPECT_TRUE(item->write("t", 300, 0, true, mirn::netbuf::from_string(std::string(250, 'x'))));
        EXPECT_TRUE(item->missing.empty());
        EXPECT_TRUE(item->complete());
        // Closed: another size is ignored; past the end fails.
        EXPECT_THROW(item->write("t", 400, 250, false, mirn::netbuf::from_string("y")), mirn::exception);
        // An offset whose end would wrap past 2^64 fails instead of landing at the start.
        EXPECT_THROW(item->write("t", 300, k_top - 1, false, mirn::netbuf::from_string("zzzz")), mirn::exception);
    }
    // A completed file outlives its item, and the two refused writes have left no trace in it.
    EXPECT_EQ(read(path), std::string(250, 'x'));
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        mirn::refc_obj<qel_jox::rpc_file_item> item(new qel_jox::rpc_file_item(fd, shares, path, 300));
        // Just 3 of 300 bytes arrive, so releasing the item removes the partial file.
        item->write("t", 300, 0, false, mirn::netbuf::from_string("abc"));
    }
    EXPECT_FALSE(fs::exists(path));
}

// ---- the common steps ----

TEST_F(file_share_test, ShareIdsAndNamesThatNameNoShare)
{
    make_share("good", shares + "/g", "full", "anon");
    const struct {
        std::string id, name;
    } rows[] = {
        {"..\\x", "a"}, {"good\\..", "a"}, {"a/b", "a"}, {"", "a"}, {"good", "../etc"}, {"good", "a..b"},
        {"unknown", "a"},
    };
    // Bad ids, names that climb out and an unknown share all get the same message, so a caller
    // cannot learn from the refusal whether a share exists.
    for (const auto &row : rows)
        EXPECT_EQ(refusal(file_args().head(row.id, "info", row.name), &client),
                  "Invalid file name or share name specified.")
            << row.id << " " << row.name;
    // update_info() accepts a name with a zero byte, so this refusal depends on the empty local
    // path being checked as well. The length of 3 keeps the zero byte in the string.
    EXPECT_EQ(refusal(file_args().head("good", "size", std::string("a\0b", 3)), &client),
              "Invalid file name or share name specified.");
}

TEST_F(file_share_test, AccessRuleTable)
{
    make_share("anon", shares + "/a", "full", "anon");
    make_share("grant", shares + "/g", "full", "grant");
    make_share("pw", shares + "/p", "full", "");
    for (const char *d : {"/a", "/g", "/p"})
        write(shares + d + "/f", "1");
    // Has an address but no username, which makes it count as not authenticated even though a
    // client object is present.
    fake_file_client nobody;
    nobody.opts = {{"address", "1.2.3.4"}};
    fake_file_client consented = client; // authenticated, but not by a password
    consented.auth_scope = "pw";
    fake_file_client other_scope = client;
    // Used a password, but for another share's scope. Together with `consented`, which has the
    // right scope and no password, it shows that a password share needs both at once.
    other_scope.auth_scope = "grant";
    other_scope.by_password = true;
    fake_file_client by_password = client;
    by_password.auth_scope = "pw";
    by_password.by_password = true;
    // An "anon" share needs no client and a "grant" share takes an authenticated one whatever its
    // scope. In the root share "$" the icon name is served without a client, while an ordinary
    // name such as "status" still asks for authentication.
    const struct {
        const char *share;
        const char *name;
        qel_jox::file_client *who;
        std::string outcome;
    } rows[] = {
        {"anon", "f", nullptr, ""},
        {"grant", "f", nullptr, "auth:grant"},
        {"grant", "f", &nobody, "auth:grant"},
        {"grant", "f", &client, ""},
        {"pw", "f", &client, "auth:pw"},
        {"pw", "f", &other_scope, "auth:pw"},
        {"pw", "f", &consented, "auth:pw"},
        {"pw", "f", &by_password, ""},
        {"$", "$$sysicons.png$$", nullptr, ""},
        {"$", "status", &nobody, "auth:$"},
    };
    // The icon is written to the install folder, not to the root share's base, so its row goes
    // through only if that special name is looked up here.
    write(install + "/sysicons.png", "PNG");
    for (const auto &row : rows)
        EXPECT_EQ(refusal(file_args().map({}).head(row.share, "size", row.name), row.who), row.outcome)
            << row.share << " " << (row.who ? row.who->object_id() : "none");
    // "info" needs no authentication; an unknown command fails after the rules.
    EXPECT_EQ(refusal(file_args().head("pw", "info", ""), nullptr), "");
    // The doubled colon comes from refusal() putting "exception:" before a description that itself
    // starts with a colon.
    EXPECT_EQ(refusal(file_args().head("pw", "bogus", "f"), &by_password), "exception::Error in 'unknown file command'");
    EXPECT_EQ(refusal(file_args().head("pw", "bogus", "f"), nullptr), "auth:pw");
}

TEST_F(file_share_test, SharingSwitchAndEmptyNames)
{
    make_share("anon", shares + "/a", "full", "anon");
    EXPECT_EQ(refusal(file_args().u64(0).u64(10).head("anon", "read", ""), &client), "Empty file name specified");
    con.definition.set_jox_client_option("", "file_sharing", "false");
    // None of these requests carries the arguments its command would need. They still get the
    // sharing message, so the switch is looked at before missing arguments can matter.
    for (const char *command : {"info", "size", "list", "write"})
        EXPECT_EQ(refusal(file_args().head("anon", command, "x"), &client), "Sharing is disabled.") << command;
    // The refusal is also written to the session history under the command's own id; the first
    // command in the loop is "info", hence "file-info".
    const std::string history = read(install + "/sessions.xml");
    EXPECT_NE(history.find("<id>file-info</id><reason>Sharing is disabled.</reason>"), std::string::npos) << history;
}

TEST_F(file_share_test, FirstAccessNotifiesOncePerObjectAndOncePerHourPerPerson)
{
    make_share("one", shares + "/1", "full", "anon");
    make_share("two", shares + "/2", "full", "anon");
    int64_t now = 0;
    // The clock hook is a lambda without captures, so it reaches the local `now` through this
    // static pointer.
    static int64_t *clock = nullptr;
    clock = &now;
    qel_jox::file_settings().clock = [] { return *clock; };
    run(file_args().head("one", "info", ""), &client);
    run(file_args().head("two", "info", ""), &client);
    // The second request goes to a different share but comes from the same client object, which
    // already reports notified().
    ASSERT_EQ(client.notifications.size(), 1u);
    EXPECT_EQ(client.notifications[0]["kind"], "file_download");
    EXPECT_EQ(client.notifications[0]["username"], "anna");
    // Same person, new object: the copy keeps username and address, while clearing was_notified
    // removes the per-object stop. What remains is the hourly limit.
    fake_file_client again = client;
    again.was_notified = false;
    again.notifications.clear();
    // Exactly one hour after the notice at 0 is still too early; the gap has to be longer than
    // 3600000 ms.
    now = 3600000;
    run(file_args().head("one", "info", ""), &again);
    EXPECT_TRUE(again.notifications.empty());
    // 7200001 is more than an hour after both the notice at 0 and the silent access at 3600000, so
    // the check holds whichever of them the hour is counted from.
    now = 3600000 * 2 + 1;
    run(file_args().head("one", "info", ""), &again);
    EXPECT_EQ(again.notifications.size(), 1u);
    // The hook must go before the test returns, as it reads through a pointer to this function's
    // local `now`.
    qel_jox::file_settings().clock = nullptr;
}

// ---- reading ----

TEST_F(file_share_test, SizeWithChecksumAndPreviews)
{
    const std::string dir = make_share("s", shares + "/s", "full", "anon");
    const std::string text(200000, 't');
    write(dir + "/big.txt", text);
    write(dir + "/pic.png", std::string(10000, 'p'));
    write(dir + "/raw.bin", "raw bytes");
    fs::create_directories(dir + "/sub");
    struct row {
        const char *name;
        qel_jox::string_map options;
        bool with_results;
        bool directory;
        uint64_t size;
        std::string md5;
        std::string pre_type;
    };
    // The preview form follows the file and the options: text comes as "zip", the picture as
    // "gzip" when pre_gzip is set, and the .bin file gets none. The folder row asks for a checksum
    // and a preview and gets neither.
    const row rows[] = {
        {"raw.bin", {{"md5", ""}, {"preview", ""}}, true, false, 9, mirn::get_md5(std::string("raw bytes")), ""},
        {"big.txt", {{"preview", "32768"}}, true, false, 200000, "", "data:text/plain;zip"},
        {"pic.png", {{"preview", ""}, {"pre_gzip", "true"}}, true, false, 10000, "", "data:image/png;gzip"},
        {"raw.bin", {{"preview", "0"}}, true, false, 9, "", ""},
        {"sub", {{"md5", ""}, {"preview", ""}}, true, true, 0, "", ""},
    };
    for (const row &r : rows) {
        mirn::netbuf reply = run(file_args().map(r.options).head("s", "size", r.name), &client).data;
        bool directory = false;
        uint64_t size = 0;
        qel_jox::string_map results;
        mirn_packet<bool>::pop(reply, directory);
        mirn_packet<uint64_t>::pop(reply, size);
        EXPECT_EQ(directory, r.directory) << r.name;
        // A folder's reported size is not compared, since it depends on the file system; the 0 in
        // that row is just a filler.
        if (!r.directory) {
            EXPECT_EQ(size, r.size) << r.name;
        }
        mirn_packet<qel_jox::string_map>::pop(reply, results);
        EXPECT_EQ(results["md5"], r.md5) << r.name;
        EXPECT_EQ(results["pre_type"], r.pre_type) << r.name;
    }
    // The text preview inflates to the file; no options map: no results.
    mirn::netbuf reply = run(file_args().map({{"preview", "32768"}}).head("s", "size", "big.txt"), &client).data;
    bool d;
    uint64_t s;
    qel_jox::string_map results;
    mirn_packet<bool>::pop(reply, d);
    mirn_packet<uint64_t>::pop(reply, s);
    mirn_packet<qel_jox::string_map>::pop(reply, results);
    // The preview marked "zip" is inflated with `false`, unlike the gzip streams that gunzip()
    // handles.
    mirn::zlib_decompress inflate(false);
    mirn::netbuf out;
    inflate.push(out, results["pre_data"].data(), (unsigned long)results["pre_data"].size());
    // All 200000 bytes come back from a preview requested with 32768, so that number does not cap
    // the length of the text before compression.
    EXPECT_EQ(out.to_string(), text);
    mirn::netbuf short_reply = run(file_args().head("s", "size", "raw.bin"), &client).data;
    mirn_packet<bool>::pop(short_reply, d);
    mirn_packet<uint64_t>::pop(short_reply, s);
    // Without an options map the reply ends after the size. A results map, even an empty one,
    // would be an extra field that the requester did not ask for.
    EXPECT_TRUE(short_reply.empty());
}

TEST_F(file_share_test, PlainAndGzipReads)
{
    const std::string dir = make_share("s", shares + "/s", "read", "anon");
    std::string content;
    // The factor and 26 share no divisor, so the content runs through all 26 letters and a shifted
    // read shows up. The 64-bit cast is needed: 399999 * 7919 is about 3.17 billion, beyond a
    // 32-bit int.
    for (int i = 0; i < 400000; ++i)
        content += char('a' + (uint64_t(i) * 7919 % 26));
    write(dir + "/f.bin", content);
    // The length is pushed before the offset. A million bytes are asked for and 262144 come back;
    // the range would end at 262149, well inside the 400000-byte file, so it is the server's cap
    // that cuts it and not the end of the file.
    mirn::netbuf plain = run(file_args().u64(1000000).u64(5).head("s", "read", "f.bin"), &client).data;
    const std::string got = pop_data(plain);
    EXPECT_EQ(got.size(), 262144u);
    // Compared as a bool so that a failure does not print both quarter-megabyte strings.
    EXPECT_TRUE(got == content.substr(5, 262144));
    // The gzip stream continues at offset plus consumed until the end.
    std::string gz;
    uint64_t offset = 0;
    bool more = true;
    int requests = 0;
    // The limit of 100 requests ends the test if the server never reports the end of the stream;
    // the check on `more` after the loop then fails.
    while (more && requests++ < 100) {
        // The extra id pushed ahead of length and offset is what turns a plain read into a gzip
        // one. The length concerns the compressed side, while the offset counts bytes of the file.
        mirn::netbuf r = run(file_args().text("z1").u64(65536).u64(offset).head("s", "read", "f.bin"), &client).data;
        gz += pop_data(r);
        std::string id;
        uint64_t consumed = 0;
        mirn_packet<std::string>::pop(r, id);
        mirn_packet<bool>::pop(r, more);
        mirn_packet<uint64_t>::pop(r, consumed);
        EXPECT_EQ(id, "z1");
        // `consumed` is the number of file bytes that went into this piece, not the piece's own
        // length. Adding the compressed length would miss the position the server expects next.
        offset += consumed;
    }
    EXPECT_FALSE(more);
    EXPECT_EQ(offset, content.size());
    EXPECT_TRUE(gunzip(gz) == content);
    // A continuation at a wrong offset is a plain read.
    run(file_args().text("z2").u64(10).u64(0).head("s", "read", "f.bin"), &client);
    mirn::netbuf wrong = run(file_args().text("z2").u64(10).u64(3).head("s", "read", "f.bin"), &client).data;
    EXPECT_EQ(pop_data(wrong), content.substr(3, 10));
    // A plain reply has no id, `more` or `consumed` behind the data, which is how a requester
    // notices that its gzip stream was not continued.
    EXPECT_TRUE(wrong.empty());
}

TEST_F(file_share_test, GzipReadStopsAfterTheInputBound)
{
    const std::string dir = make_share("s", shares + "/s", "", "anon");
    write(dir + "/zeros", std::string(3 << 20, '\0'));
    // Three MiB of zeros shrink so far that 262144 bytes of output are not reached. This limit of
    // 1 MiB on the input is what ends the request instead.
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\file_gzip_input_limit", "1048576", xstd::file);
    mirn::netbuf r = run(file_args().text("z").u64(262144).u64(0).head("s", "read", "zeros"), &client).data;
    pop_data(r);
    std::string id;
    bool more = false;
    uint64_t consumed = 0;
    mirn_packet<std::string>::pop(r, id);
    mirn_packet<bool>::pop(r, more);
    mirn_packet<uint64_t>::pop(r, consumed);
    // Two of the three MiB are still unread, so the reply must ask for a continuation at 1048576
    // and not pass for the end of the file.
    EXPECT_TRUE(more);
    EXPECT_EQ(consumed, 1048576u);
}

// Every way to reach outside a share through a link, a special file or an
// offset fails, and leaves the outside untouched.
TEST_F(file_share_test, NoCommandLeavesTheShare)
{
    const std::string dir = make_share("s", shares + "/s", "full", "anon");
    const std::string outside = root + "/outside";
    write(outside + "/secret", "root only");
    write(dir + "/real/file", "in");
    // Three links lead outside: one to a file, one to a folder, and one inside a tree that is
    // deleted later on.
    fs::create_symlink(outside + "/secret", dir + "/file_link");
    fs::create_symlink(outside, dir + "/dir_link");
    fs::create_directories(dir + "/tree");
    fs::create_symlink(outside, dir + "/tree/inner_link");
    // Opening a fifo for reading normally blocks until a writer appears, so a server that opened
    // it carelessly would hang this test and not merely fail it.
    ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
    // For the read at k_top - 10: adding its length of 100 gives 89 in 64 bits, a harmless-looking
    // end far below the start.
    const uint64_t k_top = std::numeric_limits<uint64_t>::max();
    const struct {
        const char *command;
        const char *name;
        file_args args;
    } rows[] = {
        {"read", "file_link", file_args().u64(100).u64(0)},
        {"read", "dir_link/secret", file_args().u64(100).u64(0)},
        {"read", "fifo", file_args().u64(100).u64(0)},
        {"read", "real/file", file_args().u64(100).u64(k_top - 10)},
        {"size", "dir_link/secret", file_args().map({{"md5", ""}})},
    };
    for (const auto &row : rows) {
        // head() is not const and the rows are, so each request is finished on a copy.
        file_args a = row.args;
        EXPECT_NE(refusal(a.head("s", row.command, row.name), &client), "") << row.command << " " << row.name;
    }
    // A link is reported as what it is, its target never read.
    mirn::netbuf size = run(file_args().map({{"md5", ""}}).head("s", "size", "file_link"), &client).data;
    bool directory = true;
    uint64_t bytes = 0;
    qel_jox::string_map results;
    mirn_packet<bool>::pop(size, directory);
    mirn_packet<uint64_t>::pop(size, bytes);
    EXPECT_FALSE(directory);
    EXPECT_EQ(results.count("md5"), 0u);
    // Deleting a link or a tree holding one removes links, never targets;
    // neither "delete" nor "rmdir" of "/" removes the share's folder.
    run(file_args().names({"file_link", "dir_link/secret"}).head("s", "delete", ""), &client);
    // The flag pushed ahead of the names lets "rmdir" take a folder that is not empty. The same
    // list also holds "/" and an empty name, which must not reach the share's own folder.
    run(file_args().flag(true).names({"tree", "/", ""}).head("s", "rmdir", ""), &client);
    run(file_args().names({"/", "."}).head("s", "delete", ""), &client);
    // is_symlink() looks at the link itself; exists() would follow it and answer for the target.
    EXPECT_FALSE(fs::is_symlink(dir + "/file_link"));
    EXPECT_FALSE(fs::exists(dir + "/tree"));
    EXPECT_EQ(read(outside + "/secret"), "root only");
    EXPECT_TRUE(fs::is_directory(dir + "/real"));
    // Writes through a link on the way fail.
    EXPECT_EQ(refusal(file_args().data("x").flag(true).u64(0).u64(1).head("s", "write", "dir_link/new"), &client),
              "Write error occurred.");
    // The message alone would not prove much: a server could create the file first and fail
    // afterwards, so the outside folder is checked too.
    EXPECT_FALSE(fs::exists(outside + "/new"));
}

TEST_F(file_share_test, RootShareServesOnlyFilesEveryUserMayRead)
{
    const std::string runtime = root + "/Library/QelRuntime";
    // The two files differ in mode, not in how they are requested. chmod sets the exact bits
    // whatever the process's umask did when the file was created.
    write(runtime + "/sessions/connect", "session key");
    ::chmod((runtime + "/sessions/connect").c_str(), 0600);
    write(runtime + "/status/tray", "online");
    ::chmod((runtime + "/status/tray").c_str(), 0644);
    EXPECT_NE(refusal(file_args().u64(100).u64(0).head("$", "read", "sessions/connect"), &client), "");
    mirn::netbuf ok = run(file_args().u64(100).u64(0).head("$", "read", "status/tray"), &client).data;
    EXPECT_EQ(pop_data(ok), "online");
    // Being readable by everyone on the machine is not enough: without a client the root share
    // still asks for authentication.
    EXPECT_EQ(refusal(file_args().u64(100).u64(0).head("$", "read", "status/tray"), nullptr), "auth:$");
}

TEST_F(file_share_test, ZipsBelongToTheirClientAndAreBounded)
{
    const std::string dir = make_share("s", shares + "/s", "", "anon");
    write(dir + "/a.txt", "alpha");
    write(dir + "/b/c.txt", "gamma");
    mirn::rpcfile selection;
    selection.children["a.txt"] = mirn::rpcfile(dir + "/a.txt", mirn::rpcfile::entry_file);
    // entry_dir_all takes the folder with its contents, so "b/c.txt" has to turn up in the archive
    // although it is not named in the selection.
    selection.children["b"] = mirn::rpcfile(dir + "/b", mirn::rpcfile::entry_dir_all);
    mirn::netbuf packed;
    mirn::rpcfile::pack_data(packed, selection);
    // Puts the packed selection in place of the arguments and returns the id under which the zip
    // is fetched piece by piece with "read_next".
    const auto start = [&](qel_jox::file_client *who) {
        file_args a;
        a.packet = packed;
        mirn::netbuf r = run(a.head("s", "read_list", ""), who).data;
        std::string id;
        mirn_packet<std::string>::pop(r, id);
        return id;
    };
    const std::string id = start(&client);
    EXPECT_EQ(id.size(), 8u);
    fake_file_client stranger = client;
    // The copy keeps username, address and stream name, so the refusal shows that knowing the
    // zip's id and looking like the same person is not enough.
    stranger.id = "stranger";
    EXPECT_EQ(refusal(file_args().text(id).head("s", "read_next", ""), &stranger),
              "exception::Error in 'file_packet'");
    std::string zip;
    for (int i = 0; i < 1000; ++i) {
        qel_jox::file_reply r = run(file_args().text(id).head("s", "read_next", ""), &client);
        // A piece is not in the reply itself; it arrives through `pending`, which is waited on
        // here.
        ASSERT_TRUE(r.later);
        mirn::netbuf piece = r.pending.sync(10000, true);
        const std::string bytes = pop_data(piece);
        // The end is a reply with empty data and nothing behind it.
        if (bytes.empty() && piece.empty())
            break;
        zip += bytes;
    }
    EXPECT_EQ(zip.compare(0, 2, "PK"), 0);
    // Entry names stand uncompressed in a zip, so the path can be searched for in the raw bytes.
    EXPECT_NE(zip.find("b/c.txt"), std::string::npos);
    // Once the end has been delivered the id is dropped, and asking again fails like an unknown
    // one.
    EXPECT_EQ(refusal(file_args().text(id).head("s", "read_next", ""), &client), "exception::Error in 'file_packet'");
    // The finished zip no longer counts, so two new ones fit under the limit and the third is
    // refused. The stranger can still start one, which shows that the count is kept per client.
    qel_jox::file_settings().zips_per_stream = 2;
    start(&client);
    start(&client);
    file_args third;
    third.packet = packed;
    EXPECT_EQ(refusal(third.head("s", "read_list", ""), &client), "Too many downloads in progress.");
    EXPECT_FALSE(start(&stranger).empty());
    qel_jox::file_settings().zips_per_stream = 8;
    // Another client cannot take over a gzip stream either.
    run(file_args().text("g").u64(2).u64(0).head("s", "read", "a.txt"), &client);
    // The offset of 2 is where the first client's stream would go on. The stranger gets the plain
    // bytes of "alpha" from there, "pha", with no gzip fields behind them.
    mirn::netbuf taken = run(file_args().text("g").u64(10).u64(2).head("s", "read", "a.txt"), &stranger).data;
    EXPECT_EQ(pop_data(taken), "pha");
    EXPECT_TRUE(taken.empty());
}

// ---- writing and changing ----

std::string upload(file_share_test *t, const char *share, const char *name, const std::string &bytes,
                   const std::vector<std::pair<uint64_t, uint64_t>> &chunks, qel_jox::file_client *who,
                   std::string (file_share_test::*refuse)(mirn::netbuf, qel_jox::file_client *))
{
    std::string last;
    for (size_t i = 0; i < chunks.size(); ++i) {
        const auto [offset, length] = chunks[i];
        // The last flag follows from the position, not the sending order: in the shuffled run
        // below the chunk at 200 goes first and already carries it.
        const bool is_last = offset + length == bytes.size();
        // The fields are pushed as data, last flag, offset and total size. refusal() comes in as a
        // member pointer, which the tests can form because the fixture declares it public.
        last = (t->*refuse)(
            file_args().data(bytes.substr(offset, length)).flag(is_last).u64(offset).u64(bytes.size()).head(share, "write", name),
            who);
        if (!last.empty())
            return last;
    }
    return last;
}

TEST_F(file_share_test, UploadsByBothMethods)
{
    const std::string dir = make_share("s", shares + "/s", "full", "anon");
    const std::string bytes(300, 'u');
    const std::vector<std::pair<uint64_t, uint64_t>> in_order = {{0, 100}, {100, 100}, {200, 100}};
    const std::vector<std::pair<uint64_t, uint64_t>> shuffled = {{200, 100}, {0, 100}, {0, 100}, {100, 100}};
    const mode_t expected_mode = qel_jox::file_ops::new_file_mode();
    // With the flag off, uploads are appended and the chunks have to come in order. With it on,
    // they are placed by offset, so a shuffled list with one repeat must give the same file.
    for (const bool offset_method : {false, true}) {
        ondurix_test::set_flag(ondurix_test::k_upload_flag, offset_method ? 1 : 0);
        // Each round starts from an existing file, so the upload has to replace it and not merely
        // create it.
        write(dir + "/out", "old");
        ASSERT_EQ(upload(this, "s", "out", bytes, offset_method ? shuffled : in_order, &client, &file_share_test::refusal),
                  "");
        EXPECT_EQ(read(dir + "/out"), bytes);
        EXPECT_EQ(fs::status(dir + "/out").permissions(), fs::perms(expected_mode));
        std::vector<std::string> left;
        for (const auto &e : fs::directory_iterator(dir))
            left.push_back(e.path().filename());
        // Neither a temporary file nor a backup of the replaced one may remain beside the result.
        EXPECT_EQ(left, std::vector<std::string>{"out"});
    }
    ondurix_test::set_flag(ondurix_test::k_upload_flag, -1);
}

TEST_F(file_share_test, PermissionsAndPlantedTemporaryFiles)
{
    const std::string ro = make_share("ro", shares + "/ro", "", "anon");
    const std::string drop = make_share("drop", shares + "/drop", "drop", "anon");
    const std::string full = make_share("full", shares + "/full", "full", "anon");
    const auto one = [&](const char *share, const char *name, uint64_t offset, bool last) {
        // The total is always offset + 3, so a chunk reaches the announced end even when `last` is
        // false.
        return refusal(file_args().data("abc").flag(last).u64(offset).u64(offset + 3).head(share, "write", name),
                       &client);
    };
    EXPECT_EQ(one("ro", "x", 0, true), "This is read-only share.");
    EXPECT_EQ(one("drop", "x", 0, true), "");
    // A "drop" share takes new files and folders but does not let a client replace or delete what
    // is there.
    EXPECT_EQ(one("drop", "x", 0, true), "File with this name already exists.");
    EXPECT_EQ(refusal(file_args().names({"x"}).head("drop", "delete", ""), &client), "This operation is not permitted.");
    EXPECT_EQ(refusal(file_args().names({"d"}).head("drop", "mkdir", ""), &client), "");
    EXPECT_TRUE(fs::is_directory(drop + "/d"));
    EXPECT_EQ(refusal(file_args().names({"d"}).head("ro", "mkdir", ""), &client), "This is read-only share.");
    // Offsets past 2^64 fail, never wrap.
    EXPECT_EQ(one("full", "x", std::numeric_limits<uint64_t>::max() - 1, false), "Write error occurred.");
    // A file planted under the append method's temporary name is not ours.
    const std::string outside = root + "/victim";
    write(outside, "keep");
    ondurix_test::set_flag(ondurix_test::k_upload_flag, 0);
    // The name is the one the append method uses for an unfinished "y", and the link leads to a
    // file outside the share.
    fs::create_symlink(outside, full + "/y.qeltmp");
    EXPECT_EQ(one("full", "y", 3, false), "Write error occurred.");
    // A chunk at offset 3 would continue what is there and is refused, while offset 0 starts
    // afresh: the link gives way to a new file with mode 0600, and the target keeps its content.
    EXPECT_EQ(one("full", "y", 0, false), "");
    EXPECT_EQ(fs::status(full + "/y.qeltmp").permissions(), fs::perms(0600));
    ondurix_test::set_flag(ondurix_test::k_upload_flag, -1);
    EXPECT_EQ(read(outside), "keep");
}

// The user's own "P.bkp" is a file like any other: an upload to P neither
// deletes it nor fails because of it, with or without a previous P.
TEST_F(file_share_test, AnUploadKeepsAFileNamedLikeItsBackup)
{
    const std::string full = make_share("full", shares + "/full", "full", "anon");
    struct row {
        const char *name;
        bool previous;
    };
    for (const row &k : {row{"no-previous", false}, row{"previous", true}}) {
        SCOPED_TRACE(k.name);
        const std::string path = full + "/" + k.name;
        if (k.previous)
            write(path, "old");
        // Placed before the upload, so a server that used this name for its own backup would
        // overwrite or remove it.
        write(path + ".bkp", "mine");
        EXPECT_EQ(refusal(file_args().data("abc").flag(true).u64(0).u64(3).head("full", "write", k.name), &client),
                  "");
        EXPECT_EQ(read(path), "abc");
        EXPECT_EQ(read(path + ".bkp"), "mine");
    }
    // Nothing but the uploads and the user's files is left behind.
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(full))
        names.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"no-previous", "no-previous.bkp", "previous", "previous.bkp"}));
}

TEST_F(file_share_test, DeleteMkdirRmdirSkipNamesThatLeave)
{
    const std::string dir = make_share("s", shares + "/s", "full", "anon");
    write(dir + "/a", "1");
    write(dir + "/c", "3");
    // Lies right beside the share's folder, so "../b" in the request below would hit it if the
    // name were followed.
    write(root + "/shares/b", "outside");
    fs::create_directories(dir + "/full/sub");
    fs::create_directories(dir + "/empty");
    // An empty name and one that leaves the share stand between two good ones: they are skipped,
    // and "c" behind them is still deleted.
    run(file_args().names({"a", "", "../b", "c"}).head("s", "delete", "a"), &client);
    EXPECT_FALSE(fs::exists(dir + "/a"));
    EXPECT_FALSE(fs::exists(dir + "/c"));
    EXPECT_TRUE(fs::exists(root + "/shares/b"));
    // Without the flag in front of the names a folder that is not empty stays, while the empty one
    // goes. The last name matches nothing and must not make the request fail.
    run(file_args().names({"full", "empty", "new\\deep"}).head("s", "rmdir", ""), &client);
    EXPECT_TRUE(fs::exists(dir + "/full/sub"));
    EXPECT_FALSE(fs::exists(dir + "/empty"));
    // "m" comes first so that the parent exists when "m/n" is made.
    run(file_args().names({"m", "m/n"}).head("s", "mkdir", ""), &client);
    EXPECT_TRUE(fs::is_directory(dir + "/m/n"));
    const std::string history = read(install + "/sessions.xml");
    size_t deletes = 0;
    for (size_t at = history.find("<id>file-delete</id>"); at != std::string::npos;
         at = history.find("<id>file-delete</id>", at + 1))
        ++deletes;
    // Four names were sent and two files deleted; the history counts "a" and "c" and has no entry
    // for the skipped names.
    EXPECT_EQ(deletes, 2u);
}

} // namespace

namespace {

// The hooks of the control connection: refusals become its request
// failures, a zip piece is sent later, and the share list is served.
TEST_F(file_share_test, ConnectionHooksTranslateReplies)
{
    // Fills the process-wide g_request_modules through which the calls below go. It is emptied
    // again at the end so that later tests do not find these hooks installed.
    qel_jox::install_file_module();
    conn c = make(stored_def("gridA"));
    make_share("pw", shares + "/p", "full", "");
    write(shares + "/p/f", "x");
    try {
        qel_jox::control_rpc::g_request_modules.file_packet(*c.rpc, nullptr, file_args().map({}).head("pw", "size", "f"),
                                                            "");
        ADD_FAILURE() << "no refusal";
    } catch (const jox::control_rpc::rpc_request_failure &f) {
        // The scope names the share to authenticate for, and clear_client is expected along with
        // it on an authentication failure.
        EXPECT_EQ(f.scope, "pw");
        EXPECT_TRUE(f.auth_failure);
        EXPECT_TRUE(f.clear_client);
    }
    make_share("anon", shares + "/a", "", "anon");
    write(shares + "/a/f", "hello");
    mirn::netbuf reply = qel_jox::control_rpc::g_request_modules.file_packet(
        *c.rpc, nullptr, file_args().u64(10).u64(0).head("anon", "read", "f"), "");
    // Ten bytes were requested from a file of five; the read ends with the file and is no error.
    EXPECT_EQ(pop_data(reply), "hello");
    mirn::netbuf list = qel_jox::control_rpc::g_request_modules.file_shares("");
    std::map<std::string, mirn::netbuf> shares_seen;
    mirn_packet<std::map<std::string, mirn::netbuf>>::pop(list, shares_seen);
    // The root share and "anon"; the password share made above stays hidden because the stream
    // name is empty.
    EXPECT_EQ(shares_seen.size(), 2u);
    qel_jox::control_rpc::g_request_modules = {};
}

} // namespace

namespace {

std::vector<std::string> listed(mirn::netbuf reply, bool *numbers = nullptr)
{
    mirn::rpcfile tree;
    mirn::rpcfile::unpack_data(reply, tree);
    std::vector<std::string> names;
    // A std::function, so that the lambda can call itself by name. A parent is added before its
    // children, giving "a", "a/b", "a/b/c.txt".
    std::function<void(const mirn::rpcfile &, const std::string &)> walk = [&](const mirn::rpcfile &node,
                                                                                const std::string &prefix) {
        for (const auto &[name, child] : node.children) {
            names.push_back(prefix + name);
            if (numbers && (child.extra1 || child.extra2))
                *numbers = true;
            walk(child, prefix + name + "/");
        }
    };
    walk(tree, "");
    return names;
}

TEST_F(file_share_test, ListingsByDepthWithLinksShownAndNotEntered)
{
    const std::string dir = make_share("s", shares + "/s", "", "anon");
    write(dir + "/a/b/c.txt", "c");
    write(dir + "/top.txt", "t");
    write(root + "/outside/secret", "x");
    fs::create_symlink(root + "/outside", dir + "/link");
    // Depth 0 and a negative depth both give the top level alone, and 2 goes two folders further
    // down. The link shows up as an entry in each row, with nothing beneath it.
    const struct {
        int32_t depth;
        std::vector<std::string> names;
    } rows[] = {
        {0, {"a", "link", "top.txt"}},
        {-5, {"a", "link", "top.txt"}},
        {2, {"a", "a/b", "a/b/c.txt", "link", "top.txt"}},
    };
    for (const auto &row : rows)
        EXPECT_EQ(listed(run(file_args().i32(row.depth).flag(false).head("s", "list", "/"), &client).data), row.names)
            << row.depth;
    // A link as the folder is not entered.
    std::vector<std::string> through;
    // Both a refusal and an empty listing are accepted here; what counts is that "secret" does not
    // appear.
    try {
        through = listed(run(file_args().i32(1).flag(false).head("s", "list", "link"), &client).data);
    } catch (const mirn::exception &) {
    }
    EXPECT_EQ(std::count(through.begin(), through.end(), "secret"), 0);
}

TEST_F(file_share_test, RootShareListsOnlyWhatItWouldServe)
{
    const std::string runtime = root + "/Library/QelRuntime";
    // The folder mode matters as much as the file's: "private/inside" is readable by everyone but
    // lies in a 0700 folder, so the listing from the top leaves out both.
    const struct {
        const char *file;
        mode_t file_mode, folder_mode;
    } entries[] = {
        {"sessions/connect", 0600, 0755},
        {"sessions/shown", 0644, 0755},
        {"private/inside", 0644, 0700},
        {"status/tray", 0644, 0755},
    };
    for (const auto &e : entries) {
        const std::string path = runtime + "/" + e.file;
        write(path, "bytes");
        ::chmod(path.c_str(), e.file_mode);
        ::chmod(path.substr(0, path.rfind('/')).c_str(), e.folder_mode);
    }
    // The link leads to a file that is itself served, and still neither it nor the fifo may appear
    // in the listing: an entry has to be a regular file or a folder.
    fs::create_symlink(runtime + "/status/tray", runtime + "/status/link");
    ASSERT_EQ(::mkfifo((runtime + "/status/fifo").c_str(), 0666), 0);
    EXPECT_EQ(listed(run(file_args().i32(2).flag(false).head("$", "list", "/"), &client).data),
              (std::vector<std::string>{"sessions", "sessions/shown", "status", "status/tray"}));
    // Listed by name, a private folder shows only what "read" serves in it.
    EXPECT_EQ(listed(run(file_args().i32(0).flag(false).head("$", "list", "private"), &client).data),
              (std::vector<std::string>{"inside"}));
    // Other shares list every entry.
    const std::string dir = make_share("s", shares + "/s", "", "anon");
    // Mode 0600 would hide this file in the root share; here it is listed.
    write(dir + "/own", "x");
    ::chmod((dir + "/own").c_str(), 0600);
    EXPECT_EQ(listed(run(file_args().i32(0).flag(false).head("s", "list", "/"), &client).data),
              (std::vector<std::string>{"own"}));
}

TEST_F(file_share_test, ZipsExpireOnlyAtALaterFlush)
{
    const std::string dir = make_share("s", shares + "/s", "", "anon");
    write(dir + "/a.txt", "alpha");
    // Static so that the lambda can read it without a capture. It is set to 0 again below because
    // a static keeps its value when the test is repeated in one process.
    static int64_t now = 0;
    now = 0;
    qel_jox::file_settings().clock = [] { return now; };
    const auto start = [&] {
        mirn::rpcfile selection;
        selection.children["a.txt"] = mirn::rpcfile(dir + "/a.txt", mirn::rpcfile::entry_file);
        file_args a;
        mirn::rpcfile::pack_data(a.packet, selection);
        mirn::netbuf r = run(a.head("s", "read_list", ""), &client).data;
        std::string id;
        mirn_packet<std::string>::pop(r, id);
        return id;
    };
    const std::string kept = start();
    const std::string old = start();
    now = 500000;
    // Waits for the piece, so the use of `kept` is recorded at 500 s before the clock moves on.
    run(file_args().text(kept).head("s", "read_next", ""), &client).pending.sync(10000, true);
    now = 1100000; // old: 1100 s unused, kept: 600 s; nothing flushed yet
    // `old` is past its time but no flush has happened since, so it is still served, and this use
    // counts as a fresh one.
    EXPECT_TRUE(run(file_args().text(old).head("s", "read_next", ""), &client).later);
    now = 1600001; // old refreshed at 1100 s, kept at 500 s: kept goes at this flush
    // Starting another zip triggers the flush. By then `kept` has been idle for 1100001 ms and is
    // dropped, while `old`, idle for 500001 ms, stays.
    start();
    EXPECT_EQ(refusal(file_args().text(kept).head("s", "read_next", ""), &client), "exception::Error in 'file_packet'");
    EXPECT_EQ(refusal(file_args().text(old).head("s", "read_next", ""), &client), "");
    qel_jox::file_settings().clock = nullptr;
}

// Two connections of one grid serve file requests at once, as an old one
// still does while its broken relay is replaced: the grid's own state is
// filled in and read by one request at a time.
TEST_F(file_share_test, TwoConnectionsOfOneGridServeAtOnce)
{
    // Both connections come from the same definition, which is what makes them share one grid's
    // state.
    conn old_one = make(con.definition), new_one = make(con.definition);
    {
        std::lock_guard<mirn::rec_mutex> l(new_one.rpc->mutex);
        new_one.rpc->module_protocol = "1-30";
    }
    // Both threads count into it, so it has to be atomic.
    std::atomic<int> refused{0};
    const auto serve = [&](conn &c) {
        for (int i = 0; i < 200; ++i) {
            try {
                // The share does not exist, so each request ends in a refusal, but not before it
                // has gone through the shared grid state that this test is about.
                qel_jox::run_file_packet(*c.rpc, nullptr, file_args().head("nope", "info", ""), "");
            } catch (const jox::control_rpc::rpc_request_failure &) {
                ++refused;
            }
        }
    };
    std::thread other([&] { serve(old_one); });
    serve(new_one);
    other.join();
    // 200 requests on each of two connections. Read after the join, when the other thread can no
    // longer add to it.
    EXPECT_EQ(refused.load(), 400);
}

} // namespace
