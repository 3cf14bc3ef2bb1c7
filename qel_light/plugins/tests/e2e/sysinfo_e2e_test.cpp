// End to end without a relay: the built-in "sysinfo" in pavona_host on its
// own socket, asking and answering builtin_peer at levels 11, 10 and 9, with
// system_profiler and open stood in under the system root.
#include "host_peer_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

namespace {

using plugin_e2e::child;
using plugin_e2e::eventually;
using plugin_e2e::read_file;

// Gives the machine's name up to its first dot, so "box.local" becomes "box". Without a dot find()
// returns npos and substr() keeps the whole name.
std::string hostname()
{
    // Zeroed, and passed one byte short below, so the string ends in a NUL even where
    // gethostname() cuts a long name without writing one.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    std::string h = name;
    return h.substr(0, h.find('.'));
}

// Runs one host and one peer per test at a chosen protocol level. A test calls start() once,
// drives the host through invoke() and the peer through its standard input, reads the results from
// the files under the root, and ends with finish().
class SysinfoE2E : public plugin_e2e::host_peer_test {
protected:
    void SetUp() override
    {
        make_root("sysinfo-e2e");
        // An ASSERT in make_root() returns from make_root() alone, so without this check the
        // set-up would go on with an empty root and work on real paths such as "/usr".
        if (HasFatalFailure())
            return;
        // mkdir() makes one level at a time, hence each parent stands before its children. The
        // root is fresh, so a directory that already exists counts as a failure.
        for (const char *d : {"/usr", "/usr/sbin", "/usr/bin", "/fake", "/var", "/var/log", "/fixtures",
                              "/fixtures/system_profiler", "/System", "/System/Library",
                              "/System/Library/CoreServices", "/instance"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0700), 0) << d;
        ASSERT_EQ(::symlink(FAKE_SYSTEM_PROFILER, (root + "/usr/sbin/system_profiler").c_str()), 0);
        ASSERT_EQ(::symlink(FAKE_OPEN, (root + "/usr/bin/open").c_str()), 0);
        for (const char *f : {"mini.xml", "mini.txt"})
            std::filesystem::copy_file(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/" + f,
                                       root + "/fixtures/system_profiler/" + f);
        // The temporary stream closes at the end of the statement, so the file is complete before
        // start() runs the host. The first test looks for this 10.14.6 in the summary the peer
        // receives.
        std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductName</key><string>Mac OS X</string>"
               "<key>ProductVersion</key><string>10.14.6</string><key>ProductBuildVersion</key>"
               "<string>18G103</string></dict></plist>";
    }
    // Also runs when a test stopped early, so either pointer may still be null. The root goes
    // last, since both programs write into it.
    void TearDown() override
    {
        if (peer)
            peer->input("close sysinfo");
        if (host)
            host->wait(20000);
        peer.reset();
        host.reset();
        drop_root();
    }
    void start(int level, const std::vector<std::string> &peer_options = {})
    {
        // Events go to host.jsonl, which host_has() searches; the program's own output is kept
        // apart in host.out.
        host = std::make_unique<child>(
            std::vector<std::string>{PAVONA_HOST, "--builtin=sysinfo:" + root + "/si.sock",
                                     "--events=" + root + "/host.jsonl", "--log=" + root + "/host.log",
                                     "--instance=" + root + "/instance", "--level=" + std::to_string(level),
                                     "--state=platform_info.os=mac"},
            root + "/host.out", true);
        // The host creates this socket, and the peer is started only once there is something to
        // connect to.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root + "/si.sock"); })) << log();
        std::vector<std::string> p = {"/usr/bin/python3", BUILTIN_PEER, "--connect=sysinfo:" + root + "/si.sock",
                                      "--sysinfo-level=" + std::to_string(level)};
        p.insert(p.end(), peer_options.begin(), peer_options.end());
        peer = std::make_unique<child>(p, root + "/peer.jsonl", true);
        ASSERT_TRUE(host_has("\"event\":\"connected\",\"name\":\"sysinfo\"")) << log();
    }
    // The peer closes the channel, which lets the host end; the peer's own input stays open until
    // then. Returns the host's exit code, and the events written at exit can be checked
    // afterwards.
    int finish()
    {
        peer->input("close sysinfo");
        const int rc = host->wait(30000);
        peer->close_input();
        peer->wait(10000);
        return rc;
    }
    // `json` goes into the command line as it stands, so a string argument brings its own quotes:
    // "\"enable\"" sends `call sysinfo tracking "enable"`.
    void invoke(const std::string &name, const std::string &json)
    {
        ASSERT_TRUE(host->input("call sysinfo " + name + " " + json));
    }
};

TEST_F(SysinfoE2E, CurrentProtocolSummariesReportsLogAndPollTracking)
{
    start(11);
    // Each side's summary reaches the other.
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_summary\", \"host\": \"" + hostname() + "\"")) << log();
    EXPECT_TRUE(peer_has("\"version\": \"10.14.6\"")) << log();
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.simple\",\"value\":{")) << log();
    EXPECT_TRUE(host_has("\"host\":\"peer-mac\"")) << log();
    EXPECT_TRUE(peer_has("\"text\": \"remote_info : os=mac\"")) << log();

    // The peer asks for our report: the fixture's XML through gzip, with
    // the status sequence.
    peer->input("sysinfo report 5");
    // "delete" is the last status awaited, so one reading of the output afterwards holds the
    // earlier lines too, and their offsets give their order.
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_status\", \"id\": 5, \"status\": \"delete\"")) << log();
    const std::string peer_out = read_file(root + "/peer.jsonl");
    const size_t start = peer_out.find("\"id\": 5, \"status\": \"start\"");
    const size_t report = peer_out.find("\"event\": \"sysinfo_report\", \"id\": 5, \"type\": \"mac\"");
    const size_t done = peer_out.find("\"id\": 5, \"status\": \"done\"");
    ASSERT_NE(report, std::string::npos) << log();
    // A missing "start" would be npos, the largest size_t, and fail here as well.
    EXPECT_LT(start, report);
    EXPECT_LT(report, done);
    EXPECT_NE(peer_out.find("MacBookPro16,1"), std::string::npos) << "the fixture's XML";

    // The peer asks for our log: this host's log, every line ended by CR LF.
    peer->input("sysinfo log");
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_log\"")) << log();
    EXPECT_TRUE(peer_has("\"crlf\": true")) << log();
    EXPECT_TRUE(peer_has("generating init packet")) << log();

    // We ask for the peer's report: written as remote_info.spx and opened.
    invoke("detailed_report", "null");
    // The result 1 is the request's id, which returns in the key sysinfo.remote.1.type.
    ASSERT_TRUE(host_has("\"event\":\"called\",\"path\":\"sysinfo\",\"name\":\"detailed_report\",\"result\":1")) << log();
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.remote.1.type\",\"value\":\"mac\"")) << log();
    const std::string spx = root + "/instance/remote_info.spx";
    // Read once, without polling: the test relies on the report being written before the type key
    // appears.
    EXPECT_NE(read_file(spx).find("SPHardwareDataType"), std::string::npos) << log();
    ASSERT_TRUE(eventually([&] { return !read_file(root + "/var/log/open.args").empty(); })) << log();
    EXPECT_EQ(read_file(root + "/var/log/open.args"), "--\n" + spx + "\n");

    // Poll tracking writes the three keys in order.
    invoke("tracking", "\"enable\"");
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.tracking_data.high\"")) << log();
    const std::string out = read_file(root + "/host.jsonl");
    const size_t low = out.find("\"key\":\"sysinfo.tracking_data.low\"");
    const size_t medium = out.find("\"key\":\"sysinfo.tracking_data.medium\"");
    const size_t high = out.find("\"key\":\"sysinfo.tracking_data.high\"");
    ASSERT_NE(low, std::string::npos);
    // "high" was awaited and "low" is asserted, so a missing "medium" shows up as npos in the
    // second comparison.
    EXPECT_LT(low, medium);
    EXPECT_LT(medium, high);
    invoke("tracking", "\"disable\"");
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.tracking.status\",\"value\":\"false\"")) << log();
    EXPECT_EQ(finish(), 0) << log();
    EXPECT_TRUE(host_has("\"sysinfo_socket_count\":0")) << log();
}

TEST_F(SysinfoE2E, PushTrackingSendsAllGroupsUntilStop)
{
    start(10);
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_summary\"")) << log();
    peer->input("sysinfo track request");
    // Each wait searches the whole output, so the groups may arrive in any order.
    for (int g = 0; g < 3; ++g)
        ASSERT_TRUE(peer_has("\"event\": \"sysinfo_tracking\", \"group\": " + std::to_string(g))) << log();
    peer->input("sysinfo track stop");
    // Our switch at level 10 asks the peer to push.
    invoke("tracking", "\"enable\"");
    ASSERT_TRUE(peer_has("\"what\": \"tracking request\"")) << log();
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.tracking_data.low\"")) << log();
    // The peer's pushes of its first group, 200 ms apart, measure the
    // time: after "stop" our pushes end, so over a span longer than our
    // shortest period (2 s) after a first such span, in which anything
    // already on its way arrives, not one more comes.
    const auto peers_pushes = [&] { return host_count("sysinfo.tracking_data.high"); };
    const auto ours = [&] { return peer_count("\"event\": \"sysinfo_tracking\""); };
    // Twelve more pushes at 200 ms span 11 to 12 intervals, about 2.2 to 2.4 s, just over the 2 s
    // period. The start count is read anew on each call, so the second span begins where the first
    // ended.
    const auto span = [&] {
        const size_t from = peers_pushes();
        return eventually([&] { return peers_pushes() >= from + 12; }, 30000);
    };
    ASSERT_TRUE(span()) << log();
    // Taken between the spans: late arrivals are already counted, and one more push during the
    // second span breaks the equality.
    const size_t settled = ours();
    ASSERT_TRUE(span()) << log();
    EXPECT_EQ(ours(), settled) << log();
    EXPECT_EQ(finish(), 0) << log();
}

TEST_F(SysinfoE2E, LegacyPeerGetsMsinfo32AndAnswersGet)
{
    start(9);
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.compatibility.simple\"")) << log();
    EXPECT_TRUE(host_has("\"host\":\"peer-mac\"")) << log();
    peer->input("sysinfo report 3");
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_report\", \"id\": 3, \"type\": \"win32\"")) << log();
    // The doubled backslashes match the escapes as the peer prints them in JSON, not real line
    // ends.
    EXPECT_TRUE(peer_has("Model Name: MacBook Pro\\r\\n")) << log();
    invoke("detailed_report", "null");
    ASSERT_TRUE(peer_has("\"what\": \"get\"")) << log();
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.remote.1.type\",\"value\":\"win32\"")) << log();
    // At this level the peer's report is stored as text in remote_info.txt, where level 11 writes
    // remote_info.spx.
    EXPECT_NE(read_file(root + "/instance/remote_info.txt").find("SPHardwareDataType"), std::string::npos);
    EXPECT_EQ(finish(), 0) << log();
}

TEST_F(SysinfoE2E, EachKnobEndsThatMessageOnly)
{
    start(11);
    ASSERT_TRUE(host_has("\"host\":\"peer-mac\"")) << log();
    int marker = 0;
    for (const char *knob : {"status 77 done", "bomb 0", "big-summary", "nested", "malformed", "detail 9"}) {
        peer->input(std::string("sysinfo ") + knob);
        // A request after it is answered: the host read on.
        peer->input("sysinfo items low");
        ++marker;
        // The output grows over the whole loop and each request adds one "low" answer, so after
        // the third knob the count must be exactly 3.
        ASSERT_TRUE(eventually([&] {
            const std::string out = read_file(root + "/peer.jsonl");
            size_t n = 0;
            for (size_t at = out.find("\"level\": \"low\""); at != std::string::npos; at = out.find("\"level\": \"low\"", at + 1))
                ++n;
            return n == size_t(marker);
        })) << knob << "\n" << log();
    }
    // One reading is enough for the checks of absence, because the host has by now answered a
    // request sent after the last knob.
    const std::string out = read_file(root + "/host.jsonl");
    EXPECT_EQ(out.find("sysinfo.remote.77"), std::string::npos) << "an id never asked";
    EXPECT_EQ(out.find("sysinfo.remote.9"), std::string::npos) << "a report never asked";
    EXPECT_EQ(out.find("sysinfo.remote.0"), std::string::npos) << "the gzip bomb";
    EXPECT_EQ(out.find("\"host\":\"deep\""), std::string::npos) << "nesting of 100";
    EXPECT_EQ(out.find("\"(long)\""), std::string::npos) << "the 2 MiB summary";
    EXPECT_FALSE(std::filesystem::exists(root + "/instance/remote_info.spx"));
    EXPECT_EQ(finish(), 0) << log();
}

TEST_F(SysinfoE2E, LevelZeroPeerIsLegacy)
{
    start(0);
    ASSERT_TRUE(host_has("\"key\":\"sysinfo.compatibility_mode\",\"value\":1")) << log();
    peer->input("sysinfo log");
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_log\"")) << log();
    EXPECT_EQ(finish(), 0) << log();
}

} // namespace
