// End to end without a relay: the built-in file_transfer plug-in in
// pavona_host on its own socket, facing builtin_peer's file transfer halves;
// the local user's questions are answered with --answer.
#include "host_peer_test.h"

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

namespace {

using plugin_e2e::child;
using plugin_e2e::read_file;
namespace fs = std::filesystem;

// Transfers under load take longer than the other plug-ins' exchanges.
template <class Pred>
bool eventually(Pred p, int ms = 30000)
{
    // The qualified name matters: an unqualified call would pick this template again and never
    // end.
    return plugin_e2e::eventually(p, ms);
}

// The temporary stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before the function returns and a transfer reads it. An existing file is
// replaced, which the synchronisation test uses to change its sources.
void write_file(const std::string &path, const std::string &bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The same size and seed give the same bytes on each run, so a failure can be repeated; another
// seed gives a file other content, as with big.bin in the synchronisation test.
std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = char(g());
    return s;
}

// Folders are listed as well as files, so a caller comparing counts has to add them. A root that
// does not exist gives an empty list, because the error_code overloads turn a failure into the end
// iterator instead of throwing.
std::vector<std::string> tree(const std::string &root)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().lexically_relative(root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// Each test gets its own root with src, dest and peer folders. The host and the peer are separate
// processes driven by text commands on their input; the tests learn what happened by polling
// host.jsonl, host.log and peer.jsonl and by looking at the files that landed.
class FileTransferE2e : public plugin_e2e::host_peer_test {
protected:
    void SetUp() override
    {
        make_root("ft-e2e");
        // A fatal assertion inside make_root only returns from make_root, so it has to be looked
        // for here before the folders are created.
        if (HasFatalFailure())
            return;
        for (const char *d : {"/src", "/dest", "/peer"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0700), 0);
    }
    // The order counts: the peer closes the session and its input, the host gets up to 20 seconds
    // to end, and only then are the handles dropped and the root removed. The null checks cover a
    // test that never got to start() or has already reset both.
    void TearDown() override
    {
        if (peer) {
            peer->input("close file_transfer");
            peer->close_input();
        }
        if (host)
            host->wait(20000);
        peer.reset();
        host.reset();
        drop_root();
    }
    // Extra options follow the defaults on each command line. The assertions in here only leave
    // this method, not the calling test.
    void start(const std::vector<std::string> &host_options = {}, const std::vector<std::string> &peer_options = {})
    {
        std::vector<std::string> argv = {PAVONA_HOST,
                                         "--builtin=file_transfer:" + root + "/ft.sock",
                                         "--events=" + root + "/host.jsonl",
                                         "--log=" + root + "/host.log",
                                         "--instance=" + root,
                                         "--state=file_transfer.drop_location_utf8=" + root + "/dest"};
        argv.insert(argv.end(), host_options.begin(), host_options.end());
        host = std::make_unique<child>(argv, root + "/host.out", true);
        // The peer is given this socket path to connect to, so it is launched only once the host
        // has created it.
        ASSERT_TRUE(eventually([&] { return fs::exists(root + "/ft.sock"); })) << log();
        std::vector<std::string> p = {"/usr/bin/python3", BUILTIN_PEER, "--connect=file_transfer:" + root + "/ft.sock",
                                      "--ft-recv=" + root + "/peer"};
        p.insert(p.end(), peer_options.begin(), peer_options.end());
        peer = std::make_unique<child>(p, root + "/peer.jsonl", true);
        // No test sends a command until the peer has reported this line.
        ASSERT_TRUE(peer_has("\"name\": \"pre_shutdown\"")) << log();
    }
    // Naming the base class keeps the call from coming back to this method, which stands in for it
    // with a default of 30 seconds.
    bool peer_has(const std::string &text, int ms = 30000) { return host_peer_test::peer_has(text, ms); }
    // Sends from the peer; the "ft-end" line of that transfer.
    std::string peer_send(const std::vector<std::string> &paths, bool sync, long cancel_after = -1)
    {
        // The JSON list is put together by hand and nothing is escaped, so the paths must hold no
        // quotes or backslashes.
        std::string list;
        for (const auto &p : paths)
            list += (list.empty() ? "\"" : ",\"") + p + "\"";
        // peer.jsonl keeps the lines of earlier transfers, so the count is taken before the
        // command is sent; otherwise the wait below could be met by an old end line.
        const size_t ends = peer_count("\"ft-end\"");
        peer->input("ft-send {\"paths\":[" + list + "],\"sync\":" + (sync ? "true" : "false") +
                    (cancel_after >= 0 ? ",\"cancel_after\":" + std::to_string(cancel_after) : std::string()) + "}");
        EXPECT_TRUE(eventually([&] { return peer_count("\"ft-end\"") > ends; }, 60000)) << log();
        const std::string all = read_file(root + "/peer.jsonl");
        size_t at = all.size();
        // Steps back from the end of the file, one match for each new end line. With 2 lines
        // before and 3 now there is one step, to the third. After a timeout there is no step, and
        // the result is an empty string, in which the callers' searches find nothing. The result
        // begins at the marker, not at the start of its line.
        for (size_t n = peer_count("\"ft-end\""); n > ends; --n)
            at = all.rfind("\"ft-end\"", at - 1);
        return all.substr(at, all.find('\n', at) - at);
    }
    // The host has finished its receiving side of every transfer so far.
    bool host_done(size_t n)
    {
        // The count runs over the host's whole life, so n is cumulative: a test's second transfer
        // needs host_done(2). Only threads named recv_ count. The tests wait for this before they
        // look into dest, as the peer's end line comes from the other process.
        return eventually([&] {
            const std::string all = read_file(root + "/host.log");
            size_t k = 0;
            for (size_t at = all.find("ending packet thread for recv_"); at != std::string::npos;
                 at = all.find("ending packet thread for recv_", at + 1))
                ++k;
            return k >= n;
        });
    }
    std::string log()
    {
        // Used as the message of failing checks; only the first 20000 bytes of the host's log are
        // shown.
        return "peer:\n" + read_file(root + "/peer.jsonl") + "\nlog:\n" + read_file(root + "/host.log").substr(0, 20000);
    }
    // The peer's tree: files of every edge size, 5 MiB of random data, a
    // folder of 200 small files, names with blanks, "[1]" and non-ASCII.
    std::map<std::string, std::string> make_tree(const std::string &top)
    {
        // Maps each path below top to its bytes: 5 edge sizes, 3 special names and 200 small files
        // make 208 entries.
        std::map<std::string, std::string> files;
        // Creates top as well; write_file makes no folders itself.
        fs::create_directories(top + "/many");
        // Empty, a single byte, one below and exactly 1024, and one above 16384. Seeding with size
        // + 1 gives each file its own sequence.
        for (size_t s : {0u, 1u, 1023u, 1024u, 16385u})
            files["f" + std::to_string(s) + ".bin"] = random_bytes(s, unsigned(s) + 1);
        files["random 5MiB.bin"] = random_bytes(5u << 20, 77);
        files["report[1].pdf"] = "bracketed";
        files["na\xc3\xafve \xe6\x96\x87.txt"] = "non-ASCII";
        for (int i = 0; i < 200; ++i)
            files["many/" + std::to_string(i) + ".txt"] = "small " + std::to_string(i);
        for (const auto &[name, bytes] : files)
            write_file(top + "/" + name, bytes);
        return files;
    }
    void expect_tree(const std::string &at, const std::map<std::string, std::string> &files)
    {
        // Compared inside EXPECT_TRUE so that a mismatch names the file instead of printing
        // megabytes of binary data.
        for (const auto &[name, bytes] : files)
            EXPECT_TRUE(read_file(at + "/" + name) == bytes) << name;
        // A finished transfer must leave no part files behind. Other surplus files pass here; the
        // caller's count of entries catches those.
        for (const std::string &p : tree(at))
            EXPECT_EQ(p.find(".file_part"), std::string::npos) << p;
    }

    // The first line of a file holding every one of the texts, empty when
    // none does within the time.
    std::string line_with(const std::string &file, const std::vector<std::string> &texts, int ms = 30000)
    {
        // The file is read anew on each poll and searched from the top, so an older line that fits
        // wins over a newer one. Callers need texts that no earlier line holds together.
        std::string found;
        eventually(
            [&] {
                std::istringstream in(read_file(file));
                for (std::string line; std::getline(in, line);) {
                    bool all = true;
                    for (const std::string &t : texts)
                        all = all && line.find(t) != std::string::npos;
                    if (all) {
                        found = line;
                        return true;
                    }
                }
                return false;
            },
            ms);
        return found;
    }
    // The text value of a JSON field of a line ("name": "value" or "name":"value").
    static std::string field(const std::string &line, const std::string &name)
    {
        // The peer's lines have a blank after the colon and the host's have none, so both forms
        // are tried. The value runs to the next quote; numbers are not found, and a missing field
        // gives an empty string.
        for (const std::string sep : {"\": \"", "\":\""}) {
            const size_t at = line.find("\"" + name + sep);
            if (at != std::string::npos) {
                // Skips the opening quote, the name and the separator: for "id" found at 10 in the
                // peer's form, 10 + 2 + 1 + 4 = 17, the first character of the value.
                const size_t from = at + name.size() + 1 + sep.size();
                return line.substr(from, line.find('"', from) - from);
            }
        }
        return std::string();
    }

};

TEST_F(FileTransferE2e, PeerTreeLandsByteIdenticalWithAndWithoutCompression)
{
    for (bool zip : {true, false}) {
        SCOPED_TRACE(zip ? "compressed" : "plain");
        fs::remove_all(root + "/dest");
        fs::create_directories(root + "/dest");
        if (!zip)
            fs::remove_all(root + "/src/tree");
        const auto files = make_tree(root + "/src/tree");
        start({}, zip ? std::vector<std::string>{} : std::vector<std::string>{"--ft-zip=off"});
        EXPECT_NE(peer_send({root + "/src/tree"}, false).find("\"code\": 3"), std::string::npos) << log();
        ASSERT_TRUE(host_done(1)) << log();
        expect_tree(root + "/dest/tree", files);
        // The 208 files plus the folders tree and tree/many make 210 entries, so anything extra in
        // dest fails here.
        EXPECT_EQ(tree(root + "/dest").size(), files.size() + 2);
        // The second round needs a host and a peer with other options, so the fixture is taken
        // down and set up by hand. The SetUp at the end of the last round leaves a fresh root for
        // the framework's own TearDown.
        TearDown();
        ASSERT_FALSE(HasFailure());
        SetUp();
    }
}

TEST_F(FileTransferE2e, HostSelectionReachesThePeer)
{
    write_file(root + "/src/a.bin", random_bytes(300000, 5));
    write_file(root + "/src/b c.txt", "b and c");
    // The answer is fixed at launch, before the peer asks for files; it names both paths, the
    // second with a blank in its name.
    start({"--answer=file_transfer.select_file_multi={\"_1\":\"" + root + "/src/a.bin\",\"_2\":\"" + root +
           "/src/b c.txt\",\"checkbox\":\"false\"}"});
    peer->input("ft-request");
    ASSERT_TRUE(peer_has("\"role\": \"recv\", \"code\": 3, \"files\": 2")) << log();
    EXPECT_TRUE(read_file(root + "/peer/a.bin") == read_file(root + "/src/a.bin"));
    EXPECT_EQ(read_file(root + "/peer/b c.txt"), "b and c");
}

TEST_F(FileTransferE2e, SynchronisationSkipsKeepsChangedFilesAsideAndResumes)
{
    start({"--answer=file_transfer.change_destination_sync=\"" + root + "/dest\""});
    write_file(root + "/src/one.txt", "one");
    write_file(root + "/src/two.txt", "two");
    write_file(root + "/src/big.bin", random_bytes(400000, 8));
    const std::vector<std::string> all = {root + "/src/one.txt", root + "/src/two.txt", root + "/src/big.bin"};
    EXPECT_NE(peer_send(all, true).find("\"skipped\": 0"), std::string::npos);
    ASSERT_TRUE(host_done(1)) << log();
    EXPECT_TRUE(fs::exists(root + "/dest/.file.sync.dat"));
    // Again: every file is answered with code 20.
    EXPECT_NE(peer_send(all, true).find("\"skipped\": 3"), std::string::npos) << log();
    ASSERT_TRUE(host_done(2)) << log();
    // A changed file: the local copy is kept as two(1).txt.
    write_file(root + "/src/two.txt", "two, changed");
    // Moves the modification time 100 seconds ahead, so it differs from the first version's even
    // when both writes fall within the same second.
    struct utimbuf later{std::time(nullptr) + 100, std::time(nullptr) + 100};
    ASSERT_EQ(::utime((root + "/src/two.txt").c_str(), &later), 0);
    // A file cancelled midway keeps its part file, and the next run resumes
    // from the part file's size.
    write_file(root + "/src/big.bin", random_bytes(450000, 9));
    EXPECT_NE(peer_send({root + "/src/big.bin"}, true, 150000).find("\"code\": 2"), std::string::npos);
    ASSERT_TRUE(host_done(3)) << log();
    // Where the cancel takes effect is not fixed, so the size is read from the part file, after
    // host_done(3) has seen the receiving thread end, and then looked for in the next run's
    // report.
    const size_t part = read_file(root + "/dest/big.bin.file_part").size();
    ASSERT_GT(part, 0u);
    const std::string third = peer_send(all, true);
    // The closing bracket makes this a list of one: big.bin is the only file resumed.
    EXPECT_NE(third.find("\"resumed\": [" + std::to_string(part) + "]"), std::string::npos) << third;
    ASSERT_TRUE(host_done(4)) << log();
    // Here the new content takes the name and the old copy moves to two(1).txt, the reverse of the
    // "save" answer in the conflict test below.
    EXPECT_EQ(read_file(root + "/dest/two.txt"), "two, changed");
    EXPECT_EQ(read_file(root + "/dest/two(1).txt"), "two");
    EXPECT_TRUE(read_file(root + "/dest/big.bin") == read_file(root + "/src/big.bin"));
    EXPECT_FALSE(fs::exists(root + "/dest/big.bin.file_part"));
}

TEST_F(FileTransferE2e, ConflictsSaveForAll)
{
    start({"--answer=file_transfer.retry_file_move={\"action\":\"save\",\"checkbox\":\"true\"}"});
    for (const char *n : {"a.txt", "b.txt"}) {
        write_file(root + "/dest/" + n, std::string("old ") + n);
        write_file(root + "/src/" + n, std::string("new ") + n);
    }
    peer_send({root + "/src/a.txt", root + "/src/b.txt"}, false);
    ASSERT_TRUE(host_done(1)) << log();
    EXPECT_EQ(read_file(root + "/dest/a.txt"), "old a.txt");
    EXPECT_EQ(read_file(root + "/dest/a(1).txt"), "new a.txt");
    EXPECT_EQ(read_file(root + "/dest/b(1).txt"), "new b.txt");
    // The first and the last match are at the same place, so two conflicts led to no more than one
    // answer: the ticked checkbox covered b.txt too.
    EXPECT_EQ(read_file(root + "/host.jsonl").find("\"answered\",\"name\":\"file_transfer.retry_file_move\""),
              read_file(root + "/host.jsonl").rfind("\"answered\",\"name\":\"file_transfer.retry_file_move\""));
}

TEST_F(FileTransferE2e, HostileKnobsEndTheirTransferAndTheSessionGoesOn)
{
    start();
    struct row {
        std::string input;
        long code;
    };
    const row table[] = {
        {"ft-evil \"..\\\\..\\\\x\"", 1},   {"ft-evil \"\\\\etc\\\\x\"", 1}, {"ft-evil \"a\\\\..\\\\..\\\\b\"", 1},
        {"ft-evil \"a\\u0000b\"", 1},        {"ft-bomb", 10},                  {"ft-badseq", 11},
        {"ft-badcrc", 11},
    };
    for (const row &r : table) {
        // As in peer_send, counting first ties the line found below to this row's command.
        const size_t starts = peer_count("\"ft-start\"");
        peer->input(r.input);
        ASSERT_TRUE(eventually([&] { return peer_count("\"ft-start\"") > starts; })) << r.input;
        const std::string all = read_file(root + "/peer.jsonl");
        size_t at = all.size();
        for (size_t n = peer_count("\"ft-start\""); n > starts; --n)
            at = all.rfind("\"ft-start\"", at - 1);
        const std::string line = all.substr(at, all.find('\n', at) - at);
        const size_t id_at = line.find("\"id\": \"");
        ASSERT_NE(id_at, std::string::npos) << r.input;
        // The 7 is the length of the marker searched for above, up to and including the quote that
        // opens the value. The id goes into the expected answer, so one given to an earlier row
        // cannot match.
        const std::string id = line.substr(id_at + 7, line.find('"', id_at + 7) - id_at - 7);
        ASSERT_FALSE(id.empty()) << r.input;
        const std::string want = "{\"event\": \"ft-ack\", \"id\": \"" + id + "\", \"code\": " + std::to_string(r.code);
        EXPECT_TRUE(peer_has(want)) << r.input << "\n" << log();
    }
    peer->input("ft-unknown");
    EXPECT_TRUE(peer_has("{\"event\": \"ft-ack\", \"id\": \"123456\", \"code\": 1}"));
    EXPECT_TRUE(peer_has("{\"event\": \"ft-ack\", \"id\": \"123457\", \"code\": 1}"));
    // Nothing was written outside the destination.
    EXPECT_FALSE(fs::exists(root + "/x"));
    EXPECT_FALSE(fs::exists(root + "/b"));
    EXPECT_FALSE(fs::exists("/etc/x"));
    // 10,000 starts: 64 at most are taken, the rest answered "allfull".
    peer->input("ft-flood 10000");
    // The count has to be met exactly: 10000 - 64 = 9936 refusals, so one too many fails just as
    // one too few does.
    EXPECT_TRUE(eventually([&] { return peer_count("\"code\": 9}") == 10000 - 64; }, 60000))
        << peer_count("\"code\": 9}");
    // The session still answers.
    peer->input("ft-unknown");
    // The first answer for this id is already in the file from the earlier ft-unknown, so a second
    // one is needed to show that the session is alive after the flood.
    EXPECT_TRUE(eventually([&] { return peer_count("\"id\": \"123456\", \"code\": 1}") == 2; }));
}

// A receiver that never acknowledges holds our sending transfer at its
// start, where the peer's pause and limit options still reach it; a start
// then silence holds one receiving transfer. The user's cancel ends the
// first with code 2, the session's end the second, nothing lands anywhere,
// and the session answers throughout.
TEST_F(FileTransferE2e, SilentAndNeverAcknowledgingPeersHoldOnlyTheirOwnTransfer)
{
    write_file(root + "/src/a.bin", random_bytes(300000, 6));
    start({"--answer=file_transfer.select_file_multi={\"_1\":\"" + root + "/src/a.bin\",\"checkbox\":\"false\"}"},
          {"--ft-ack=never"});
    const std::string events = root + "/host.jsonl";
    peer->input("ft-request");
    const std::string incoming = line_with(root + "/peer.jsonl", {"\"ft-incoming\""});
    ASSERT_FALSE(incoming.empty()) << log();
    const std::string id = field(incoming, "id");
    ASSERT_FALSE(id.empty()) << incoming;

    struct row {
        std::string input;
        std::vector<std::string> options; // the host's options afterwards
    };
    // The options add up: the limit set by the second row still stands after the third lifts the
    // pause. Each row expects a combination no earlier row produced, which line_with needs as it
    // returns the first match in the file.
    const row rows[] = {
        {"ft-pause " + id + " 1", {"\"pause\":1", "\"limit_bps\":0", "\"cancel\":0"}},
        {"ft-limit " + id + " 5", {"\"pause\":1", "\"limit_bps\":5", "\"cancel\":0"}},
        {"ft-pause " + id + " 0", {"\"pause\":0", "\"limit_bps\":5", "\"cancel\":0"}},
    };
    std::string node;
    for (const row &r : rows) {
        peer->input(r.input);
        std::vector<std::string> want = {"\"event\":\"state\"", ".options\""};
        want.insert(want.end(), r.options.begin(), r.options.end());
        const std::string line = line_with(events, want);
        ASSERT_FALSE(line.empty()) << r.input << "\n" << read_file(events);
        const std::string key = field(line, "key");
        // Cutting the suffix off the key leaves the transfer's own node, under which its status is
        // looked up and its cancel is called below.
        node = key.substr(0, key.rfind(".options"));
    }
    ASSERT_EQ(node.rfind("file_transfer.run.id_", 0), 0u) << node;
    EXPECT_FALSE(line_with(events, {"\"key\":\"" + node + ".status\"", "\"value\":\"running\""}).empty());

    // A start, then silence: answered, and the session goes on.
    peer->input("ft-silent");
    const std::string silent = line_with(root + "/peer.jsonl", {"\"ft-start\"", "\"items\": 0"});
    ASSERT_FALSE(silent.empty()) << log();
    EXPECT_TRUE(peer_has("{\"event\": \"ft-ack\", \"id\": \"" + field(silent, "id") + "\", \"code\": 0}")) << log();
    peer->input("ft-unknown");
    EXPECT_TRUE(peer_has("{\"event\": \"ft-ack\", \"id\": \"123456\", \"code\": 1}")) << log();

    // The user's cancel ends the held sending transfer with code 2.
    ASSERT_TRUE(host->input("call " + node + " cancel 1"));
    EXPECT_TRUE(peer_has("{\"event\": \"ft-end\", \"id\": \"" + id + "\", \"role\": \"recv\", \"code\": 2")) << log();
    EXPECT_FALSE(line_with(events, {"\"key\":\"" + node + ".options\"", "\"cancel\":1"}).empty());

    // The session's end takes the silent transfer with it.
    peer->input("close file_transfer");
    peer->close_input();
    // The counters and the files are checked once the host has ended, so it is waited for here and
    // not left to TearDown.
    ASSERT_NE(host->wait(20000), -1) << log();
    const std::string counters = line_with(events, {"\"event\":\"counters\""}, 0);
    EXPECT_NE(counters.find("\"transfer_impl_count\":0"), std::string::npos) << counters;
    EXPECT_TRUE(tree(root + "/dest").empty()) << ::testing::PrintToString(tree(root + "/dest"));
    // Without acknowledgements the sender stopped once its first window
    // (16384 bytes) was spent: at most one block of 1024 beyond it reached
    // the peer's part file, and the file never landed.
    EXPECT_FALSE(fs::exists(root + "/peer/a.bin"));
    // The part file may not exist at all; file_size then sets ec instead of throwing, and the size
    // counts as 0. The upper bound is 16384 + 1024 = 17408 bytes.
    std::error_code ec;
    const auto part = fs::file_size(root + "/peer/a.bin.file_part", ec);
    EXPECT_LE(ec ? 0 : part, 16384u + 1024u) << ::testing::PrintToString(tree(root + "/peer"));
    // With both handles empty, TearDown sends no second close and does not wait again; it only
    // removes the root.
    peer.reset();
    host.reset();
}

} // namespace
