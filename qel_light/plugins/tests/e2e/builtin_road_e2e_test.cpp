// The whole road with the built-in plug-ins: QelLightFast with the real
// Pavona.so shares this computer through the stand-in relay to the operator
// simulator, whose bridges let the viewer simulator play the desktop plug-in
// and builtin_peer play chat and recording; the session records from the
// command line, the recording is read back with tvq_dump and its screen
// stream replayed to the viewer simulator.
#include <desktop_plugin/plugin/tests/e2e/screen_peer_fixture.h>

#include <relay/e2e/relay_sim_support.h>

#include <qel_light/plugins/tests/tcp_client.h>

#include <qel_light/session/peer_transport.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/net/mbedtls_engine.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using kvsc_test::child;
using kvsc_test::read_file;
using relay_e2e::line_child;
using relay_e2e::relay_sim;

const std::string k_code = "424242";

bool has(const std::vector<std::string> &lines, const std::string &part)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) { return l.find(part) != std::string::npos; });
}

class BuiltinRoad : public pavona_e2e::screen_peer_test {
protected:
    void SetUp() override
    {
        signal(SIGPIPE, SIG_IGN);
        start(nullptr, 320, 240);
        for (const char *d : {"/dev", "/etc", "/app", "/operator", "/rec", "/Library/QelRuntime/sessions"})
            fs::create_directories(root + d);
        fs::permissions(root + "/Library/QelRuntime/sessions", fs::perms(01777));
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        std::ofstream(root + "/dev/console");
        fs::copy_file(PAVONA_SO, root + "/app/Pavona.so");
        // Each shared screen's encoder runs in the streamer beside the plug-in.
        fs::copy_file(fs::path(PAVONA_SO).parent_path() / "kvsc_stream", root + "/app/kvsc_stream");
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        xstd::init_storage();
        xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, read_file(root + "/peer-ca.pem"), xstd::file);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::file);
    }
    void TearDown() override
    {
        peer.reset();
        desk.reset();
        if (host) {
            host->kill(9);
            long long code = 0;
            host->wait(10, &code);
            host.reset();
        }
        relay.reset();
        driver_test::TearDown();
    }

    // `program` is the session host to run, `record` the value of the
    // command line's "record".
    void start_session(const std::string &username, const std::string &program = QEL_LIGHT_FAST,
                       const std::string &record = "silent", const std::vector<std::string> &more = {})
    {
        fs::remove(root + "/app/QelLightFast");
        fs::copy_file(program, root + "/app/QelLightFast");
        const std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
            "sessions": {"table": [{"code": ")" + k_code + R"(", "username": ")" + username + R"("}],
                         "after_resolve": [{"features": {"desktop": {"stream_control": "true"})" + more_features +
                                     R"(}}]}})";
        relay = std::make_unique<relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        const std::string port = std::to_string(relay->port);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::address", "127.0.0.1:" + port, xstd::file);
        xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", port, xstd::file);
        std::vector<std::string> desk_args{"--port=" + port, "--code=" + k_code, "--certs=" + root,
                                           "--root=" + root + "/operator",
                                           std::string("--plugins=desktop:10,recording:10,chat:1") +
                                               (sysinfo ? ",sysinfo:" + std::to_string(sysinfo) : "") + more_plugins,
                                           "--bridge=" + root + "/desktop.sock",
                                           "--bridge-plugin=chat:" + root + "/chat.sock",
                                           "--bridge-plugin=recording:" + root + "/recording.sock"};
        std::vector<std::string> peer_args{PYTHON3, BUILTIN_PEER, "--connect=chat:" + root + "/chat.sock",
                                           "--connect=recording:" + root + "/recording.sock"};
        if (sysinfo) {
            desk_args.push_back("--bridge-plugin=sysinfo:" + root + "/sysinfo.sock");
            peer_args.push_back("--connect=sysinfo:" + root + "/sysinfo.sock");
            peer_args.push_back("--sysinfo-host=peer-mac-42");
            peer_args.push_back("--sysinfo-level=" + std::to_string(sysinfo));
        }
        desk_args.insert(desk_args.end(), more_operator.begin(), more_operator.end());
        peer_args.insert(peer_args.end(), more_peer.begin(), more_peer.end());
        desk = std::make_unique<line_child>(QEL_OPERATOR_SIM, desk_args);
        const std::string listening = R"({"event":"bridge","state":"listening","name":"recording"})";
        ASSERT_TRUE(desk_has(listening, 10)) << dump();
        peer = std::make_unique<child>(peer_args, root + "/peer.jsonl", true);
        std::vector<std::string> args{"--grid-conf",      "g",
                                      "--connect",        k_code,
                                      "--force-transport", "direct",
                                      "--on-connect",     "desktop?show=1&control=1",
                                      "--on-connect",     "recording?record=" + record + "&location=" + root + "/rec"};
        args.insert(args.end(), more.begin(), more.end());
        host = std::make_unique<mirn::process>(root + "/app/QelLightFast", args);
        host->close_write();
    }
    bool desk_has(const std::string &part, int seconds = 60)
    {
        return desk->wait([&](const std::vector<std::string> &all) { return has(all, part); }, seconds);
    }
    bool desk_count(const std::string &part, size_t n, int seconds = 60)
    {
        return desk->wait(
            [&](const std::vector<std::string> &all) {
                return size_t(std::count_if(all.begin(), all.end(), [&](const std::string &l) {
                           return l.find(part) != std::string::npos;
                       })) >= n;
            },
            seconds);
    }
    bool peer_has(const std::string &text, int ms = 60000)
    {
        return eventually([&] { return read_file(root + "/peer.jsonl").find(text) != std::string::npos; }, ms);
    }
    bool trace_has(const std::string &text, int ms = 60000)
    {
        return eventually(
            [&] {
                return read_file(root + "/Library/QelRuntime/sessions/1/trace.out").find(text) != std::string::npos;
            },
            ms);
    }
    std::vector<std::string> recordings()
    {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(root + "/rec"))
            if (e.is_regular_file())
                out.push_back(e.path().string());
        return out;
    }
    std::string dump_file(const std::string &file, const std::string &stream, std::string &payloads)
    {
        const std::string out = root + "/extract.bin";
        child d({PYTHON3, TVQ_DUMP, file, "--extract=" + stream, "--out=" + out}, root + "/dump.json");
        EXPECT_EQ(d.wait(20000), 0);
        payloads = read_file(out);
        return read_file(root + "/dump.json");
    }
    // The screen streams of a file in the order they were announced: their
    // names as tvq_dump's --extract takes them.
    std::vector<std::string> screen_streams(const std::string &file)
    {
        std::string ignored;
        const std::string doc = dump_file(file, "chat/QelLight/desk", ignored);
        static const std::regex channel(R"re("source": "([^"]*)", "module": "([^"]*)", "stream": "([^"]*)")re");
        std::vector<std::string> out;
        for (auto it = std::sregex_iterator(doc.begin(), doc.end(), channel); it != std::sregex_iterator(); ++it)
            if ((*it)[1] != "chat")
                out.push_back((*it)[1].str() + "/" + (*it)[2].str() + "/" + (*it)[3].str());
        return out;
    }
    // Replays the server's side of a recorded stream to the viewer
    // simulator; what the viewer printed.
    std::string replay(const std::string &payloads)
    {
        const std::string stream = root + "/replay.bin", script = root + "/replay.json",
                          socket = root + "/replay.sock";
        std::ofstream(stream, std::ios::binary) << payloads;
        std::ofstream(script) << R"({"replay": ")" << stream << R"(", "linger": 20})";
        child server({PYTHON3, KVSC_VIEWER, "--serve", script, "--unix", socket, "--events", root + "/replay.jsonl"},
                     root + "/replay-server.out");
        EXPECT_TRUE(eventually([&] { return fs::exists(socket); }, 20000));
        child viewer({PYTHON3, KVSC_VIEWER, "--unix", socket, "--reference", root + "/ref.png", "--ignore",
                      "296,216,24,24", "--quiet-ms", "1500", "--png", root + "/replayed.png"},
                     root + "/replay-viewer.out");
        EXPECT_EQ(viewer.wait(60000), 0) << read_file(root + "/replay-viewer.out");
        return read_file(root + "/replay-viewer.out");
    }
    std::string dump()
    {
        std::string out = "desk:";
        if (desk)
            for (const std::string &l : desk->lines())
                out += "\n  " + l.substr(0, 300);
        out += "\npeer:\n" + read_file(root + "/peer.jsonl").substr(0, 4000);
        std::vector<std::string> picked;
        std::istringstream log(read_file(root + "/Library/QelRuntime/sessions/1/trace.out"));
        for (std::string l; std::getline(log, l);)
            if (l.find("record") != std::string::npos || l.find("chat") != std::string::npos ||
                l.find("plugin") != std::string::npos || l.find("cmd") != std::string::npos ||
                l.find("stream") != std::string::npos || l.find("restart") != std::string::npos ||
                l.find("desk") != std::string::npos || l.find("ft_") != std::string::npos ||
                l.find("transfer") != std::string::npos)
                picked.push_back(l.substr(0, 300));
        out += "\nhost trace:";
        for (size_t i = picked.size() > 150 ? picked.size() - 150 : 0; i < picked.size(); ++i)
            out += "\n  " + picked[i];
        return out;
    }

    // Further plug-ins on the road: their levels, operator_sim bridges and
    // builtin_peer connections.
    std::string more_plugins;
    std::vector<std::string> more_operator, more_peer;
    // Further plug-ins' features the relay grants, as `, "name": {...}`.
    std::string more_features;
    std::unique_ptr<relay_sim> relay;
    std::unique_ptr<line_child> desk;
    std::unique_ptr<child> peer;
    std::unique_ptr<mirn::process> host;
    // The level at which the peer plays "sysinfo" too; 0: it does not.
    int sysinfo = 0;
};

// System information on the whole road: each side's summary reaches the
// other, the recording is named after the peer's host from its summary, and
// the peer's report, log and push tracking requests are answered.
TEST_F(BuiltinRoad, SysinfoSummariesNameTheRecordingAndRequestsAreAnswered)
{
    for (const char *d : {"/usr/sbin", "/usr/bin", "/fake", "/var/log", "/fixtures/system_profiler",
                          "/System/Library/CoreServices"})
        fs::create_directories(root + d);
    fs::create_symlink(FAKE_SYSTEM_PROFILER, root + "/usr/sbin/system_profiler");
    fs::copy_file(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/mini.xml", root + "/fixtures/system_profiler/mini.xml");
    std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductName</key><string>Mac OS X</string>"
           "<key>ProductVersion</key><string>10.14.6</string></dict></plist>";
    sysinfo = 11;
    start_session("op", QEL_LIGHT_FAST, "silent", {"--on-connect", "recording?name=$[REMOTE_HOST]-session"});
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"sysinfo")")) << dump();
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    const std::string host_name = std::string(name).substr(0, std::string(name).find('.'));
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_summary\", \"host\": \"" + host_name + "\"")) << dump();
    EXPECT_TRUE(peer_has("\"version\": \"10.14.6\"")) << dump();
    ASSERT_TRUE(eventually([&] { return recordings().size() == 1; })) << dump();
    EXPECT_EQ(fs::path(recordings()[0]).filename().string().rfind("peer-mac-42-session", 0), 0u) << recordings()[0];

    peer->input("sysinfo report 4");
    ASSERT_TRUE(peer_has("\"id\": 4, \"status\": \"delete\"")) << dump();
    EXPECT_TRUE(peer_has("MacBookPro16,1")) << dump();
    peer->input("sysinfo log");
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_log\"")) << dump();
    EXPECT_TRUE(peer_has("\"crlf\": true")) << dump();
    peer->input("sysinfo track request");
    for (int g = 0; g < 3; ++g)
        ASSERT_TRUE(peer_has("\"event\": \"sysinfo_tracking\", \"group\": " + std::to_string(g))) << dump();
    peer->input("sysinfo track stop");
}

// A legacy peer (level 9) is not negotiated: its text binds the host's
// socket, and its "get" is answered with "msinfo32" on the main stream.
TEST_F(BuiltinRoad, LegacySysinfoPeerGetsMsinfo32)
{
    for (const char *d : {"/usr/sbin", "/fake", "/fixtures/system_profiler"})
        fs::create_directories(root + d);
    fs::create_symlink(FAKE_SYSTEM_PROFILER, root + "/usr/sbin/system_profiler");
    fs::copy_file(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/mini.txt", root + "/fixtures/system_profiler/mini.txt");
    sysinfo = 9;
    start_session("op");
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_init\"")) << dump();
    peer->input("sysinfo report 3");
    ASSERT_TRUE(peer_has("\"event\": \"sysinfo_report\", \"id\": 3, \"type\": \"win32\"")) << dump();
    EXPECT_TRUE(peer_has("Model Name: MacBook Pro\\r\\n")) << dump();
    EXPECT_TRUE(peer_has("\"id\": 3, \"status\": \"delete\"")) << dump();
}

// Silent recording from the command line: the peer's chat line and the
// shared screen's stream reach the file, ours the peer; the header carries the
// session's variables; a relay username that climbs keeps the file in the
// chosen folder; after the operator's reconnect the same file goes on.
TEST_F(BuiltinRoad, SilentRecordingKeepsScreenAndChatAndResumesAfterAReconnect)
{
    auto window = xscene({"probe"}, "probe.out");
    reference();
    start_session("../x");
    ASSERT_TRUE(desk_has(R"({"event":"linked","name":"desktop")")) << dump();
    ASSERT_TRUE(peer_has("started recording.")) << dump();
    // The operator watches the screen the recording keeps; the desktop
    // plug-in starts its stream over for the recording, and the viewer
    // follows.
    std::string summary;
    ASSERT_EQ(view_on(root + "/desktop.sock",
                      {"--peer-request", "none", "--follow-restart", "--reference", root + "/ref.png", "--ignore",
                       "296,216,24,24", "--quiet-ms", "1500"},
                      summary, 90000),
              0)
        << summary << dump();
    EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos) << summary;
    peer->input("chat hello from the operator");
    ASSERT_TRUE(eventually([&] { return recordings().size() == 1; })) << dump();
    const std::string file = recordings()[0];
    EXPECT_EQ(file.rfind(root + "/rec/", 0), 0u) << file;
    EXPECT_EQ(fs::path(file).parent_path().string(), root + "/rec") << file;
    ASSERT_TRUE(eventually([&] { return read_file(file).find("hello from the operator") != std::string::npos; }))
        << dump();

    std::string chat;
    const std::string doc = dump_file(file, "chat/QelLight/desk", chat);
    EXPECT_NE(doc.find("\"QELUSER\": \"../x\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"MODULE\": \"QelLight\""), std::string::npos) << doc;
    EXPECT_NE(chat.find("hello from the operator"), std::string::npos) << doc;
    // Besides chat, the screen stream that "show" shares at once is
    // recorded (its bytes reach the bridge whether a viewer reads or not).
    ASSERT_TRUE(eventually([&] {
        std::string ignored;
        const std::string d = dump_file(file, "chat/QelLight/desk", ignored);
        size_t channels = 0;
        for (size_t at = d.find("\"source\": \""); at != std::string::npos; at = d.find("\"source\": \"", at + 1))
            ++channels;
        return channels >= 2;
    })) << dump_file(file, "chat/QelLight/desk", chat);

    // The screen stream the operator watched, replayed from the file,
    // decodes into frames equal to this screen.
    const std::vector<std::string> screens = screen_streams(file);
    ASSERT_FALSE(screens.empty()) << dump_file(file, "chat/QelLight/desk", chat);
    std::string screen;
    dump_file(file, screens.back(), screen);
    const std::string replayed = replay(screen);
    EXPECT_NE(replayed.find("\"result\": \"ok\""), std::string::npos) << replayed << screens.back();

    const size_t before = read_file(file).size();
    // The restart: "version" again, a new request and new channels; the new
    // recording session finds the file of the old one.
    ASSERT_TRUE(desk->say("my_intern_reconnect"));
    ASSERT_TRUE(desk_count(R"({"event":"version","version":"4.4.0"})", 2)) << dump();
    ASSERT_TRUE(desk->say("version"));
    ASSERT_TRUE(desk_count(R"({"event":"linked","name":"recording")", 2)) << dump();
    peer->input("chat after the reconnect");
    ASSERT_TRUE(eventually([&] { return read_file(file).find("after the reconnect") != std::string::npos; }, 60000))
        << dump();
    const std::string whole = read_file(file);
    EXPECT_EQ(whole.find("QEL_SR", 1), std::string::npos);
    EXPECT_GT(whole.size(), before);
    EXPECT_EQ(recordings().size(), 1u);
    std::string again;
    const std::string redoc = dump_file(file, "chat/QelLight/desk", again);
    EXPECT_NE(again.find("after the reconnect"), std::string::npos) << redoc;
}

// Asking the peer on the whole road: the recording starts only on its
// "true"; on its "false" no file is made.
TEST_F(BuiltinRoad, RecordingAsksThePeerAndARefusalStartsNoFile)
{
    for (const bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\flags\\2017_11_20_support_for_recording_consent",
                                   "true", xstd::file);
        start_session("operator", QEL_LIGHT_FAST_TEST, "ask",
                      {"--test-state=customization.ask_for_recording_consent=true"});
        ASSERT_TRUE(peer_has("\"command\": \"request\", \"what\": \"permission\"")) << dump();
        peer->input(allowed ? "permit true" : "permit false");
        ASSERT_TRUE(trace_has(std::string("remote permission: ") + (allowed ? "true" : "false"))) << dump();
        if (allowed) {
            ASSERT_TRUE(peer_has("started recording.")) << dump();
            EXPECT_EQ(recordings().size(), 1u) << dump();
        } else {
            // The session handles the peer's messages one at a time: once the
            // next one is handled, what the answer started has run.
            peer->input("toggle true");
            ASSERT_TRUE(trace_has("remote toggled: true")) << dump();
            EXPECT_TRUE(recordings().empty()) << dump();
            EXPECT_EQ(read_file(root + "/peer.jsonl").find("started recording."), std::string::npos) << dump();
        }
        TearDown();
        SetUp();
    }
}

// File transfer on the road: the peer's tree lands in the drop location the
// command line names, byte-identical and without part files; the command
// line's synchronising "transfer" and the files named on the host's IPC
// "file_transfer.send" reach the peer.
TEST_F(BuiltinRoad, FileTransferTreeFromThePeerCommandLineSyncAndIpcSendToIt)
{
    xstd::set_config_string_ex(
        xstd::system, "Qel Ondurix\\flags\\2017_12_11_fix_file_transfer_command_line_arguments_not_working", "true",
        xstd::file);
    for (const char *d : {"/drop", "/ftpeer", "/src/tree [1] \xc3\xa9/many"})
        fs::create_directories(root + d);
    std::map<std::string, std::string> files;
    for (size_t n : {0u, 1u, 1023u, 1024u, 16385u}) {
        std::string bytes(n, '\0');
        for (size_t i = 0; i < n; ++i)
            bytes[i] = char((i * 131 + n) & 0xff);
        files["f" + std::to_string(n) + ".bin"] = bytes;
    }
    std::string big(5u << 20, '\0');
    uint64_t x = 88172645463325252ull;
    for (char &c : big) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        c = char(x);
    }
    files["random 5MiB.bin"] = big;
    for (int i = 0; i < 200; ++i)
        files["many/" + std::to_string(i) + ".txt"] = "small " + std::to_string(i);
    const std::string top = root + "/src/tree [1] \xc3\xa9";
    for (const auto &[name, bytes] : files)
        std::ofstream(top + "/" + name, std::ios::binary) << bytes;
    std::ofstream(root + "/src/cmdline.txt") << "from the command line";

    more_plugins = ",file_transfer:10";
    more_operator = {"--bridge-plugin=file_transfer:" + root + "/ft.sock"};
    more_peer = {"--connect=file_transfer:" + root + "/ft.sock", "--ft-recv=" + root + "/ftpeer"};
    start_session("operator", QEL_LIGHT_FAST, "silent",
                  {"--on-connect", "file_transfer?location=" + root + "/drop&transfer=" + root +
                                       "/src/cmdline.txt&sync=true"});
    ASSERT_TRUE(peer_has("\"name\": \"pre_shutdown\"")) << dump();
    ASSERT_TRUE(peer_has("\"role\": \"recv\", \"code\": 3, \"files\": 1")) << dump();
    EXPECT_EQ(read_file(root + "/ftpeer/cmdline.txt"), "from the command line");

    peer->input("ft-send {\"paths\":[\"" + top + "\"],\"sync\":false}");
    ASSERT_TRUE(peer_has("\"role\": \"send\", \"code\": 3")) << dump();
    const std::string landed = root + "/drop/tree [1] \xc3\xa9";
    ASSERT_TRUE(eventually([&] { return read_file(landed + "/f16385.bin").size() == 16385; })) << [&] {
        std::string picked;
        std::istringstream log(read_file(root + "/Library/QelRuntime/sessions/1/trace.out"));
        for (std::string l; std::getline(log, l);)
            if (l.find("ft_") != std::string::npos && l.find("removing") == std::string::npos &&
                l.find("Recv file") == std::string::npos && l.find("CloseRecvFile") == std::string::npos)
                picked += l.substr(0, 300) + "\n";
        return picked.substr(0, 12000);
    }();
    ASSERT_TRUE(eventually([&] { return !fs::exists(root + "/drop/0.file_part"); })) << dump();
    for (const auto &[name, bytes] : files)
        EXPECT_TRUE(read_file(landed + "/" + name) == bytes) << name;
    for (const auto &e : fs::recursive_directory_iterator(root + "/drop"))
        EXPECT_EQ(e.path().string().find(".file_part"), std::string::npos) << e.path();

    // Files named on the host's IPC reach the peer.
    std::ofstream(root + "/src/by ipc.bin", std::ios::binary) << big.substr(0, 300000);
    std::string request;
    mirn_packet<std::vector<std::string>>::push(request, std::vector<std::string>{root + "/src/by ipc.bin"});
    mirn_packet<std::string>::push(request, std::string("ss.1_c"));
    mirn_packet<std::string>::push(request, std::string("file_transfer.send"));
    std::string reply;
    ASSERT_TRUE(mirn::ipc::sendCommandEx("qellightfast_" + std::to_string(host->pid()), request, mirn::ipc::none,
                                         &reply))
        << dump();
    ASSERT_TRUE(peer_has("\"path\": \"by ipc.bin\", \"size\": 300000")) << dump();
    EXPECT_TRUE(read_file(root + "/ftpeer/by ipc.bin") == big.substr(0, 300000));
}

// Port forwarding on the road: the operator's side offers port_forward
// (the session host asks only for what its command line names), the peer
// starts an ssh rule, the stand-in open tool is started with the tunnel's
// URL, and a megabyte comes back byte-exact through the peer's target.
TEST_F(BuiltinRoad, PeersSshRuleTunnelsToItsTargetOverTheRelay)
{
    fs::create_directories(root + "/usr/bin");
    fs::create_directories(root + "/var/log");
    fs::copy_file(FAKE_OPEN, root + "/usr/bin/open");
    setenv("FAKE_OPEN_WAIT_MS", "500", 1);
    child echo({TCP_PEER, "-p", "echo", "127.0.0.1"}, root + "/echo.out", true);
    ASSERT_TRUE(eventually([&] { return read_file(root + "/echo.out").find('\n') != std::string::npos; }, 20000));
    const std::string echo_port = read_file(root + "/echo.out").substr(5, read_file(root + "/echo.out").find('\n') - 5);
    more_plugins = ",port_forward:2";
    more_operator = {"--bridge-plugin=port_forward:" + root + "/pf.sock"};
    more_peer = {"--connect=port_forward:" + root + "/pf.sock"};
    start_session("operator");
    ASSERT_TRUE(peer_has("\"pf-linked\"")) << dump();
    peer->input("pf start-url ssh://alice@localhost:" + echo_port);
    std::string args;
    ASSERT_TRUE(eventually([&] {
        args = read_file(root + "/var/log/open.args");
        return !args.empty();
    }, 60000)) << dump();
    static const std::regex url("^-W\n-n\nssh://alice@localhost:([0-9]+)\n$");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(args, m, url)) << args;
    const int port = std::stoi(m[1]);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = char((i * 131) % 251);
    std::thread writer([&] {
        for (size_t d = 0; d < data.size();) {
            const ssize_t w = ::send(fd, data.data() + d, data.size() - d, MSG_NOSIGNAL);
            if (w <= 0)
                return;
            d += size_t(w);
        }
    });
    std::string back;
    char buf[65536];
    while (back.size() < data.size()) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        back.append(buf, size_t(n));
    }
    writer.join();
    ::close(fd);
    EXPECT_TRUE(back == data) << back.size() << "\n" << dump();
}

// Port forwarding's refusals, times and knobs on the road. Each stage is a
// session with the peer's and this computer's permissions of one kind; every
// refused connect is answered with its reason, and each knob ends only its
// connection or rule while a kept tunnel and the session run on.
struct pf_road_stage {
    const char *name;
    std::vector<std::string> peer;
    std::string features; // the relay's grant of port_forward permissions
    bool kept;            // a tunnel of the peer's listener lives through the stage
    // "pf connect ID ADDRESS PORT" lines ($ECHO, $FAR: those servers' ports)
    // and the reason of the "close" each gets.
    std::vector<std::pair<std::string, std::string>> refused;
    bool knobs; // the ssh rule with times 1, the hostile user, a flood, 1000 connects
    bool listens; // only connects are off: a rule of the peer still starts
};

TEST_F(BuiltinRoad, PortForwardRefusalsTimesAndKnobsEndOnlyTheirConnectionOrRule)
{
    const std::vector<pf_road_stage> stages = {
        {"this computer's filter denies port 22 and 127.0.0.2",
         {},
         "",
         true,
         {{"pf connect 102 localhost 22", "connect filter error"},
          {"pf connect 104 127.0.0.2 $FAR", "connect filter error"},
          {"pf connect 106 far.test $FAR", "connect filter error"},
          {"pf connect 101 localhost $ECHO", "invalid connection id"},
          {"pf connect 108 localhost 70000", "invalid port"}},
         true,
         false},
        {"this computer allows only local targets",
         {},
         R"("allow_remote_address": "false")",
         true,
         {{"pf connect 100 192.0.2.1 80", "only localhost address is allowed"},
          {"pf connect 102 far.test $FAR", "only localhost address is allowed"}},
         false,
         false},
        {"the peer allows only local targets and says ready twice",
         {"--pf-ready=1,1,0", "--pf-ready-twice"},
         "",
         true,
         {{"pf connect 100 192.0.2.1 80", "only localhost address is allowed"}},
         false,
         false},
        {"the peer never says ready",
         {"--pf-ready=never"},
         "",
         false,
         {{"pf connect 100 localhost $ECHO", "connect is disabled"},
          {"pf connect 102 localhost $ECHO", "connect is disabled"}},
         false,
         false},
        {"this computer does not allow connects",
         {},
         R"("connect": "false")",
         false,
         {{"pf connect 100 localhost $ECHO", "connect is disabled"},
          {"pf connect 102 localhost $ECHO", "connect is disabled"}},
         false,
         true},
    };
    const auto port_of = [&](const std::string &file) {
        EXPECT_TRUE(eventually([&] { return read_file(file).find('\n') != std::string::npos; }, 20000)) << file;
        const std::string out = read_file(file);
        return out.substr(5, out.find('\n') - 5);
    };
    const auto count_of = [&](const std::string &text) {
        const std::string out = read_file(root + "/peer.jsonl");
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1))
            ++n;
        return n;
    };
    for (const pf_road_stage &stage : stages) {
        SCOPED_TRACE(stage.name);
        for (const char *d : {"/usr/bin", "/var/log"})
            fs::create_directories(root + d);
        fs::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        setenv("FAKE_OPEN_WAIT_MS", "500", 1);
        std::ofstream(root + "/etc/hosts") << "127.0.0.1 localhost\n127.0.0.2 far.test\n";
        xstd::set_config_string_ex(xstd::system, "Qel Light\\port_forward\\connect_filter",
                                   "deny_port 22; allow_all AND deny_ip 127.0.0.2; allow_all", xstd::file);
        child echo({TCP_PEER, "-p", "echo", "127.0.0.1"}, root + "/echo.out", true);
        child far({TCP_PEER, "echo", "127.0.0.2"}, root + "/far.out", true);
        const std::string echo_port = port_of(root + "/echo.out"), far_port = port_of(root + "/far.out");
        more_plugins = ",port_forward:2";
        more_operator = {"--bridge-plugin=port_forward:" + root + "/pf.sock"};
        more_peer = {"--connect=port_forward:" + root + "/pf.sock"};
        more_peer.insert(more_peer.end(), stage.peer.begin(), stage.peer.end());
        more_features = stage.features.empty() ? "" : R"(, "port_forward": {)" + stage.features + "}";
        start_session("operator");
        ASSERT_TRUE(peer_has("\"pf-linked\"")) << dump();

        std::unique_ptr<pf_test::client_socket> kept;
        if (stage.kept) {
            peer->input("pf listen " + echo_port);
            std::smatch m;
            std::string out;
            ASSERT_TRUE(eventually([&] {
                out = read_file(root + "/peer.jsonl");
                static const std::regex listening("\"pf-listening\", \"port\": ([0-9]+)");
                return std::regex_search(out, m, listening);
            })) << dump();
            kept = std::make_unique<pf_test::client_socket>(std::stoi(m[1]));
            ASSERT_TRUE(kept->send_all("kept"));
            ASSERT_EQ(kept->read(4), "kept") << dump();
        }
        for (const auto &[line, reason] : stage.refused) {
            std::string l = std::regex_replace(std::regex_replace(line, std::regex("\\$ECHO"), echo_port),
                                               std::regex("\\$FAR"), far_port);
            peer->input(l);
            const std::string id = l.substr(11, l.find(' ', 11) - 11);
            EXPECT_TRUE(peer_has("\"pf-close\", \"id\": " + id + ", \"reason\": \"" + reason + "\"")) << l << dump();
        }
        if (stage.knobs) {
            // A hostile user name fails its rule only; "alice" gets hers,
            // which admits one connection ("times" 1) and then stops.
            peer->input("pf start-url ssh://-oProxyCommand=x@localhost:" + echo_port);
            peer->input("pf start-url ssh://alice@localhost:" + echo_port);
            std::string args;
            ASSERT_TRUE(eventually([&] {
                args = read_file(root + "/var/log/open.args");
                return !args.empty();
            })) << dump();
            static const std::regex url("^-W\n-n\nssh://alice@localhost:([0-9]+)\n$");
            std::smatch m;
            ASSERT_TRUE(std::regex_match(args, m, url)) << args;
            EXPECT_TRUE(trace_has("invalid user name")) << dump();
            const int rule_port = std::stoi(m[1]);
            pf_test::client_socket idle(rule_port);
            ASSERT_TRUE(idle.send_all("i"));
            ASSERT_EQ(idle.read(1), "i") << dump();
            ASSERT_TRUE(trace_has("reason: times is zero")) << dump();
            EXPECT_TRUE(eventually([&] { return !pf_test::client_socket(rule_port).connected; })) << dump();
            // This side's first accepted connection is 3: a flood the idle
            // reader never takes ends it alone.
            ASSERT_TRUE(peer_has("\"pf-connected\", \"id\": 3")) << dump();
            peer->input("pf flood 3 32000000");
            EXPECT_TRUE(peer_has("\"pf-close\", \"id\": 3, \"reason\": \"relay limit exceeded\"", 90000)) << dump();
            peer->input("pf unknown");
            // The kept tunnel and 255 of the requests fill the 256 a socket
            // carries; the other 745 are refused.
            peer->input("pf connect-many 1000 " + echo_port);
            EXPECT_TRUE(eventually([&] { return count_of("\"reason\": \"too many connections\"") >= 745; }, 60000))
                << dump();
            EXPECT_EQ(count_of("\"reason\": \"too many connections\""), 745u);
        }
        if (kept) {
            ASSERT_TRUE(kept->send_all("still"));
            EXPECT_EQ(kept->read(5), "still") << dump();
        }
        if (stage.listens) {
            peer->input("pf start-url ssh://alice@localhost:" + echo_port);
            EXPECT_TRUE(eventually([&] { return !read_file(root + "/var/log/open.args").empty(); })) << dump();
        }
        kept.reset();
        TearDown();
        SetUp();
    }
}

} // namespace
