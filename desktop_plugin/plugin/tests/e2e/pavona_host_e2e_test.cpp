// End to end over a real screen: Pavona.so in pavona_host as the shared
// computer (the client side of the connection) on a private X server, the
// viewer simulator as the operator's desktop plug-in on its socket.
#include "screen_peer_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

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
    bool host(const std::vector<std::string> &options)
    {
        m_socket = root + "/desktop.sock";
        // A host started before left its "listening" here: waiting on it
        // would let the peer connect before this host listens.
        std::filesystem::remove(root + "/host.jsonl");
        std::vector<std::string> argv = {PAVONA_HOST, std::string("--plugin=") + PAVONA_SO, "--socket=" + m_socket,
                                         "--events=" + root + "/host.jsonl", "--log=" + root + "/host.log"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_host = std::make_unique<child>(argv, root + "/host.out");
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

    std::unique_ptr<child> m_host;
    std::string m_socket;
};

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

} // namespace
