// End to end over a real screen: Pavona.so in pavona_host as the shared
// computer (the client side of the connection) on a private X server, the
// viewer simulator as the operator's desktop plug-in on its socket.
#include "screen_peer_fixture.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <string>
#include <vector>

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

class PavonaHost : public pavona_e2e::screen_peer_test {
protected:
    void SetUp() override { start(nullptr, 320, 240); }
    void TearDown() override
    {
        m_host.reset();
        driver_test::TearDown();
    }
    // Starts pavona_host and waits until it listens.
    bool host(const std::vector<std::string> &options, bool with_input = false)
    {
        m_socket = root + "/desktop.sock";
        // A host started before left its "listening" here: waiting on it
        // would let the peer connect before this host listens.
        std::filesystem::remove(root + "/host.jsonl");
        std::vector<std::string> argv = {PAVONA_HOST, std::string("--plugin=") + PAVONA_SO, "--socket=" + m_socket,
                                         "--events=" + root + "/host.jsonl", "--log=" + root + "/host.log"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_host = std::make_unique<child>(argv, root + "/host.out", with_input);
        return eventually([&] { return read_file(root + "/host.jsonl").find("\"listening\"") != std::string::npos; });
    }
    int view(const std::vector<std::string> &options, std::string &summary)
    {
        return view_on(m_socket, options, summary, 60000);
    }
    // The host's end: its exit status, once the channel has closed.
    int finish() { return m_host->wait(20000); }
    std::string events() { return read_file(root + "/host.jsonl"); }
    // Every plug-in counter of the host's last report that is not 0.
    std::string live_counters()
    {
        const std::string ev = events();
        const size_t at = ev.find("\"counters\":{");
        if (at == std::string::npos)
            return "no counters";
        std::string out;
        for (const char *name : {"desktop_socket_count", "desktop_kvsc_trans_count", "desktop_socket_options_count",
                                 "desktop_session_count", "desktop_kvsc_sink_count"}) {
            const size_t n = ev.find(std::string("\"") + name + "\":", at);
            if (n == std::string::npos || ev.compare(n + std::strlen(name) + 3, 1, "0") != 0)
                out += std::string(name) + " ";
        }
        return out;
    }

    // kvsc_serve on a loopback port for one connection, its last frame as
    // served.png; the port, or 0.
    int serve(std::unique_ptr<child> &server, const std::vector<std::string> &options)
    {
        std::filesystem::remove(root + "/serve.jsonl");
        std::vector<std::string> argv = {KVSC_SERVE, "--connections", "1", "--png", root + "/served.png",
                                         "--events", root + "/serve.jsonl", "--log", root + "/serve.log"};
        argv.insert(argv.end(), options.begin(), options.end());
        server = std::make_unique<child>(argv, root + "/serve.out");
        int port = 0;
        eventually([&] {
            const std::string ev = read_file(root + "/serve.jsonl");
            const size_t at = ev.find("\"port\":");
            if (at == std::string::npos)
                return false;
            port = std::atoi(ev.c_str() + at + 7);
            return port > 0;
        });
        return port;
    }
    // Two PNG files through the viewer simulator's comparison.
    int compare(const std::string &a, const std::string &b, const std::string &max_mean, std::string &out)
    {
        child c({PYTHON3, KVSC_VIEWER, "--compare", a, b, "--max-differing", max_mean == "0" ? "0" : "100000",
                 "--max-mean", max_mean},
                root + "/compare.out");
        const int status = c.wait(20000);
        out = read_file(root + "/compare.out");
        return status;
    }
    void write(const std::string &name, const std::string &text) { std::ofstream(root + "/" + name) << text; }

    std::unique_ptr<child> m_host;
    std::string m_socket;
};

std::string hex_of(const std::string &bytes)
{
    static const char *d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}
std::string unspace(std::string s)
{
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
}

// "show_desktop_control" from the peer, consent by the host's null answer:
// stream 2 and frames that match the screen; closing the channel ends the
// stream and every counted object.
TEST_F(PavonaHost, PeerRequestGivesStream2AndTheScreen)
{
    auto drawing = xscene({"scene", "text scroll", "6"}, "scene.out");
    EXPECT_EQ(drawing->wait(10000), 0);
    reference();
    ASSERT_TRUE(host({"--side=client", "--consent=null", "--permission=desktop.leave_background=true"}));
    std::string summary;
    EXPECT_EQ(view({"--reference", root + "/ref.png", "--ignore", "296,216,24,24", "--quiet-ms", "1200"}, summary), 0)
        << summary << read_file(root + "/host.log");
    EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"display\": {\"quality\": 0, \"stream\": 2}"), std::string::npos) << summary;
    EXPECT_NE(summary.find("\"my_monitors\""), std::string::npos) << summary;
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(events().find("\"consent\",\"request\":\"show_desktop_control\""), std::string::npos) << events();
    EXPECT_EQ(live_counters(), "") << events();
}

// The connection's "show" option shares at once, without a request.
TEST_F(PavonaHost, ShowOptionSharesWithoutARequest)
{
    reference();
    ASSERT_TRUE(host({"--side=client", "--consent=none", "--app-on=show=1",
                      "--permission=desktop.leave_background=true"}));
    std::string summary;
    EXPECT_EQ(view({"--peer-request", "none", "--reference", root + "/ref.png", "--ignore", "296,216,24,24"}, summary),
              0)
        << summary;
    EXPECT_NE(summary.find("\"stream\": 2}"), std::string::npos) << summary;
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(events().find("\"consent\""), std::string::npos);
}

TEST_F(PavonaHost, KeysReachTheScreenOnlyWithStreamControl)
{
    const std::vector<std::string> keys = {"--key", "1,0,0x61", "--key", "0,0,0x61", "--quiet-ms", "1000"};
    for (const bool control : {true, false}) {
        SCOPED_TRACE(control);
        auto probe = xscene({"probe"}, control ? "probe.out" : "quiet.out");
        ASSERT_TRUE(host({"--side=client", std::string("--permission=desktop.stream_control=") +
                                               (control ? "true" : "false")}));
        std::string summary;
        EXPECT_EQ(view(keys, summary), 0) << summary;
        EXPECT_EQ(finish(), 0);
        const std::string name = control ? "probe.out" : "quiet.out";
        if (control) {
            EXPECT_TRUE(eventually([&] {
                return read_file(root + "/" + name).find("\"keysym\": 97") != std::string::npos;
            })) << read_file(root + "/" + name);
            EXPECT_NE(summary.find("remote_control_enable"), std::string::npos) << summary;
        } else {
            poll(nullptr, 0, 300);
            EXPECT_EQ(read_file(root + "/" + name).find("\"key\""), std::string::npos) << read_file(root + "/" + name);
            EXPECT_NE(summary.find("remote_control_disable"), std::string::npos) << summary;
        }
        probe.reset();
    }
}

// The peer's "req_control" during a view shared without control: the local
// user's answer grants control; an answer that never comes leaves the view
// as it is and does not hold the host's receiving thread, which still sees
// the channel close.
TEST_F(PavonaHost, ControlRequestWaitsForTheLocalAnswerWithoutHoldingTheChannel)
{
    for (const std::string answer : {"ok", "never"}) {
        SCOPED_TRACE(answer);
        ASSERT_TRUE(host({"--side=client", "--consent=continue", "--control=" + answer,
                          "--permission=desktop.stream_control=true"}));
        std::string summary;
        EXPECT_EQ(view({"--peer-request", "show_desktop", "--peer-cmd", "req_control", "--quiet-ms", "1500"}, summary),
                  0)
            << summary;
        EXPECT_NE(summary.find("\"stream\": 2}"), std::string::npos) << summary;
        EXPECT_EQ(finish(), 0) << events();
        EXPECT_NE(events().find("\"control_request\""), std::string::npos) << events();
        EXPECT_EQ(summary.find("remote_control_enable") != std::string::npos, answer == "ok") << summary;
        EXPECT_EQ(live_counters(), "") << events();
    }
}

// The peer switches the clipboard of the stream off: the plug-in empties the
// system clipboard through the clipboard driver it installed at load, so
// the program that held a copied text loses the selection.
TEST_F(PavonaHost, SwitchingTheClipboardOffEmptiesTheSystemClipboard)
{
    auto holder = xscene({"hold", "copied before"}, "hold.out");
    ASSERT_TRUE(host({"--side=client", "--consent=null"}));
    std::string summary;
    EXPECT_EQ(view({"--peer-cmd", "clipboard:1:0", "--quiet-ms", "1000"}, summary), 0) << summary;
    EXPECT_EQ(holder->wait(20000), 0) << "the copied text still owns the clipboard\n" << read_file(root + "/host.log");
    EXPECT_EQ(finish(), 0);
}

TEST_F(PavonaHost, StreamingDisabledSendsNoDisplayDesktop)
{
    ASSERT_TRUE(host({"--side=client", "--permission=desktop.stream=false"}));
    std::string summary;
    EXPECT_EQ(view({"--peer-wait", "2"}, summary), 1) << summary;
    EXPECT_NE(summary.find("no display_desktop"), std::string::npos) << summary;
    EXPECT_EQ(summary.find("\"display_desktop\""), std::string::npos) << summary;
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(read_file(root + "/host.log").find("streaming is disabled"), std::string::npos);
    EXPECT_EQ(live_counters(), "") << events();
}

// What the operator types and copies reaches the streamer, whose log lines
// the host relays into its own log: neither the keys nor the clipboard's
// text show there.
TEST_F(PavonaHost, RelayedStreamerLinesCarryNoKeysOrClipboardText)
{
    auto probe = xscene({"probe"}, "probe.out");
    ASSERT_TRUE(host({"--side=client", "--permission=desktop.stream_control=true", "--permission=desktop.clipboard=true"}));
    std::string summary;
    EXPECT_EQ(view({"--type", "qzxwvj", "--cut-bytes", "40", "--quiet-ms", "1500"}, summary), 0) << summary;
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(eventually([&] { return read_file(root + "/probe.out").find("\"keysym\": 113") != std::string::npos; }))
        << "the keys never arrived\n" << read_file(root + "/probe.out");
    const std::string log = read_file(root + "/host.log");
    EXPECT_NE(log.find(" +kvsc_encoder: handshake successful"), std::string::npos) << "no relayed streamer lines";
    EXPECT_EQ(log.find("qzxwvj"), std::string::npos);
    EXPECT_EQ(log.find("vvvvvvvvvv"), std::string::npos);
    probe.reset();
}

// The peer shares its screen (kvsc_serve's, relayed by the viewer
// simulator): this side's view runner decodes it into pavona_host's frames,
// and the first frame's last picture is what the server last sent, for a
// lossless and a lossy-capable preset.
TEST_F(PavonaHost, ViewFramesAreWhatThePeerServed)
{
    struct row {
        const char *preset;
        const char *max_mean;
    };
    for (const row r : {row{"ZRLE_24", "0"}, row{"KVSC_24_low", "0"}}) {
        SCOPED_TRACE(r.preset);
        std::filesystem::remove_all(root + "/frames");
        std::filesystem::create_directories(root + "/frames");
        std::unique_ptr<child> server;
        const int port = serve(server, {"--scene", "static", "--size", "160x120"});
        ASSERT_GT(port, 0) << read_file(root + "/serve.out");
        ASSERT_TRUE(host({"--side=desk", "--permission=desktop.view=true",
                          std::string("--permission=desktop.view_quality=") + r.preset, "--frames=" + root + "/frames"}));
        std::string summary;
        EXPECT_EQ(view({"--share-connect", "127.0.0.1:" + std::to_string(port), "--max-seconds", "3"}, summary), 0)
            << summary;
        EXPECT_EQ(finish(), 0) << events();
        EXPECT_EQ(server->wait(20000), 0) << read_file(root + "/serve.log");
        const std::string ev = events();
        EXPECT_NE(ev.find("\"key\":\"desktop.view.id_1.quality\",\"value\":\"" + std::string(r.preset) + "\""),
                  std::string::npos)
            << ev;
        EXPECT_NE(ev.find("\"key\":\"desktop.view.id_1.image\""), std::string::npos) << ev;
        EXPECT_NE(ev.find("\"presented\",\"path\":\"1_0_1\""), std::string::npos) << ev;
        std::string out;
        EXPECT_EQ(compare(root + "/served.png", root + "/frames/1_0_1.png", r.max_mean, out), 0)
            << out << ev << read_file(root + "/viewer.out");
        EXPECT_EQ(live_counters(), "") << ev;
    }
}

// "64k" as the view's quality is the best quality preset, which the peer
// gets as ZRLE unless it announced the high-colour request: the decoder's
// first requests are that preset's bytes.
TEST_F(PavonaHost, SixtyFourKAsksForZrleUnlessThePeerAnnouncesHighColour)
{
    const std::string head = "02 00 00 0d ffffff11 ffffff21 ffffff31 ffffff51 ffffff71 ffffff72 ffffff75 ffffff74 "
                             "0000007b ffffff61 00000001 ";
    const std::string rgb16 = "10 10 00 01 001f 003f 001f 0b 05 00";
    struct row {
        bool announce;
        const char *tail;
        const char *request;
    };
    write("script.json", R"({"width": 64, "height": 48, "messages": [{"wait_request": true},
        {"update": []}, {"wait_request": true}], "linger": 1})");
    for (const row r : {row{false, "00000010 00000013", "03 40 0000 0000 0040 0030"},
                        row{true, "00000013 00000010", "03 44 0000 0000 0040 0030"}}) {
        SCOPED_TRACE(r.announce);
        std::filesystem::remove(root + "/requests.bin");
        ASSERT_TRUE(host({"--side=desk", "--permission=desktop.view=true", "--permission=desktop.view_quality=64k"}));
        std::vector<std::string> args = {"--share", root + "/script.json", "--record", root + "/requests.bin",
                                         "--max-seconds", "3"};
        if (r.announce)
            args.insert(args.end(), {"--announce", "req_show_hi_color"});
        std::string summary;
        EXPECT_EQ(view(args, summary), 0) << summary;
        EXPECT_EQ(finish(), 0) << events();
        const std::string golden = hex_of("RFB 003.008\n") + unspace("01 01 00 000000" + rgb16 + "000000" + head +
                                                                      r.tail + r.request);
        const std::string got = hex_of(read_file(root + "/requests.bin"));
        EXPECT_EQ(got.substr(0, golden.size()), golden);
        EXPECT_NE(events().find(r.announce ? "\"value\":\"best_quality\"" : "\"value\":\"best_quality_ZRLE\""),
                  std::string::npos)
            << events();
    }
}

// The server's clipboard text reaches the X CLIPBOARD through the plug-in's
// clipboard driver; typing the local clipboard into the remote desktop
// ("type_clipboard" from the viewer GUI) reads it but never logs it; the
// options the GUI calls reach the peer as its commands.
TEST_F(PavonaHost, ViewSharesTheClipboardAndOptionsReachThePeer)
{
    write("script.json", R"({"width": 64, "height": 48, "messages": [{"wait_request": true},
        {"update": [{"header": [1, 0, 0, 0, -159]}]}, {"cut": 12},
        {"wait_request": true}, {"wait_request": true}], "linger": 6})");
    ASSERT_TRUE(host({"--side=desk", "--permission=desktop.view=true", "--permission=desktop.view_control=true",
                      "--permission=desktop.clipboard=true", "--frames=" + root,
                      // The host's default applies a server's text when the
                      // view loses the focus, which no window here does.
                      "--flag=2018-03-12 switch clipboard on focus switch=off"},
                     true));
    std::string summary;
    std::thread peer([&] {
        view({"--share", root + "/script.json", "--record", root + "/requests.bin", "--announce", "desktop_driver",
              "--max-seconds", "10"},
             summary);
    });
    // The server's text, then a secret of this computer's clipboard.
    EXPECT_TRUE(eventually([&] { return read_file(root + "/host.log").find("set clipboard: 12") != std::string::npos; }))
        << read_file(root + "/host.log");
    auto reader = xscene({"read"}, "read.out");
    EXPECT_TRUE(eventually([&] { return read_file(root + "/read.out").find("cccccccccccc") != std::string::npos; }))
        << read_file(root + "/read.out");
    reader.reset();
    auto holder = xscene({"hold", "secret-words-41"}, "hold.out");
    // Typed only once the holder owns the clipboard, which it says.
    EXPECT_TRUE(eventually([&] { return read_file(root + "/hold.out").find("\"ready\"") != std::string::npos; }))
        << read_file(root + "/hold.out");
    for (const char *call : {"call desktop.view.id_1 type_clipboard null", "call desktop.view.id_1 monitor 1",
                             "call desktop.view.id_1 desktop_driver 1", "call desktop.view.id_1 request_control \"x\"",
                             "call desktop.view.id_1 clipboard \"false\""})
        EXPECT_TRUE(m_host->input(call));
    EXPECT_TRUE(eventually([&] {
        const std::string ev = events();
        size_t n = 0;
        for (size_t at = ev.find("\"called\""); at != std::string::npos; at = ev.find("\"called\"", at + 1))
            ++n;
        return n == 5;
    })) << events();
    peer.join();
    EXPECT_EQ(finish(), 0) << events();
    const std::string log = read_file(root + "/host.log");
    EXPECT_NE(log.find("got clipboard: 15"), std::string::npos) << log;
    EXPECT_EQ(log.find("secret-words"), std::string::npos) << "the clipboard's text reached the log";
    EXPECT_EQ(log.find("cccccccccccc"), std::string::npos) << "the server's text reached the log";
    for (const char *command : {"{\"msg\": \"plugin_cmd\", \"word\": \"select_monitor\", \"monitor\": 1}",
                                "{\"msg\": \"plugin_cmd\", \"word\": \"desktop_driver\", \"driver\": 1}",
                                "{\"msg\": \"plugin_cmd\", \"word\": \"req_control\"}",
                                "{\"msg\": \"plugin_cmd\", \"word\": \"clipboard\", \"to_sharing\": true, "
                                "\"enabled\": false}"})
        EXPECT_NE(summary.find(command), std::string::npos) << command << "\n" << summary;
    holder.reset();
}

} // namespace
