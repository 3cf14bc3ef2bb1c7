// End to end: kvsc_serve (the encoder over the synthetic screen) against the
// Python viewer simulator, over a unix socket in the test's own folder. A
// loopback port is open to every process on the machine: one stray connect
// (another program probing a port it just closed, say) takes one of the
// served connections, writes its reference picture and leaves the last
// viewer refused.
#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"
#include "../support/child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

size_t count_of(const std::string &text, const std::string &fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

// One kvsc_serve in its own folder, and viewer runs against it.
class served {
public:
    served(const std::string &name, std::vector<std::string> options, int connections)
        : m_dir(mirn_test::make_temp_dir("kvsc-e2e-" + name))
    {
        std::vector<std::string> argv = {KVSC_SERVE, "--connections", std::to_string(connections), "--size", "96x64",
                                         "--transport", "unix", "--socket", m_dir + "/sock", "--events",
                                         m_dir + "/events", "--png", m_dir + "/ref.png", "--log", m_dir + "/log"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_serve = std::make_unique<child>(argv, m_dir + "/serve.out");
        // The first event names the socket; it is written once the socket
        // listens, before accepting.
        for (int i = 0; i < 400 && !m_listening; ++i) {
            m_listening = read_file(m_dir + "/events").find("\"listening\"") != std::string::npos;
            if (!m_listening && m_serve->wait(25) >= 0)
                break;
        }
    }
    ~served()
    {
        m_serve.reset();
        mirn_test::remove_temp_dir(m_dir);
    }
    bool ready() const { return m_listening; }
    // Runs the viewer to its end; its summary line and exit status.
    int view(const std::vector<std::string> &options, std::string &summary)
    {
        // The server finishes a connection, and writes its picture, after
        // its viewer has gone: a viewer that compared nothing may leave
        // before that. The earlier connections are waited for, so the
        // picture this viewer is compared with is its own connection's.
        for (int i = 0; i < 800 && count_of(events(), "{\"event\":\"closed\"") < m_views; ++i) {
            if (m_serve->wait(25) >= 0)
                break;
        }
        ++m_views;
        std::filesystem::remove(m_dir + "/ref.png");
        std::vector<std::string> argv = {PYTHON3, KVSC_VIEWER, "--unix", m_dir + "/sock", "--reference",
                                         m_dir + "/ref.png"};
        argv.insert(argv.end(), options.begin(), options.end());
        child viewer(argv, m_dir + "/viewer.out");
        const int status = viewer.wait(60000);
        summary = read_file(m_dir + "/viewer.out");
        return status;
    }
    // Waits for the server to finish its connections.
    int finish() { return m_serve->wait(20000); }
    std::string events() const { return read_file(m_dir + "/events"); }
    std::string log() const { return read_file(m_dir + "/log"); }

private:
    std::string m_dir;
    std::unique_ptr<child> m_serve;
    bool m_listening = false;
    size_t m_views = 0;
};

const char *const presets[] = {"ZRLE_24", "ZRLE_16", "high_speed", "KVSC_24_low", "KVSC_24_low_lossy"};

class KvscScene : public testing::TestWithParam<const char *> {};

TEST_P(KvscScene, FramesMatchForEveryPreset)
{
    served s(std::to_string(getpid()), {"--scene", GetParam(), "--frames", "4"}, int(std::size(presets)));
    ASSERT_TRUE(s.ready());
    for (const char *preset : presets) {
        const bool jpeg = std::string(preset).rfind("KVSC", 0) == 0;
        std::string summary;
        // JPG presets wait out the idle refresh of a still screen.
        EXPECT_EQ(s.view({"--preset", preset, "--quiet-ms", jpeg ? "2000" : "700"}, summary), 0)
            << preset << ": " << summary;
        EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos) << preset << ": " << summary;
        // A lossy screen that stood still was refreshed without loss.
        if (std::string(preset) == "KVSC_24_low" && summary.find("\"jpg_rects\": 0") == std::string::npos)
            ADD_FAILURE() << "JPG pixels left after the refresh: " << summary;
        // That refresh reached the picture through a BackBuffer copy-back
        // whose items the strict viewer read as the protocol writes them
        // (text scroll has nothing lossy to refresh: ZRLE wins every JPEG
        // trial there).
        if (std::string(preset) == "KVSC_24_low" && std::string(GetParam()) != "text scroll") {
            EXPECT_EQ(summary.find("\"backbuffer_refreshes\": 0"), std::string::npos) << summary;
        }
    }
    EXPECT_EQ(s.finish(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scenes, KvscScene, testing::Values("static", "moving window", "text scroll", "video"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             std::string name = info.param;
                             for (char &c : name)
                                 if (c == ' ')
                                     c = '_';
                             return name;
                         });

// A viewer of the field that lists only what it decodes gets nothing else,
// and its pictures are the screen's. The moving window is the scene with
// moves, so a viewer without CopyRect gets them as pixels. One that does not
// take cursor shapes has the cursor (the built-in arrow at the corner, where
// the screen's pointer rests) painted in: the comparison leaves that out.
TEST(KvscEndToEnd, AViewerGetsOnlyTheEncodingsItListed)
{
    const struct {
        const char *list;
        const char *preset;
        const char *seen;  // the summary's encodings
    } cases[] = {
        {"0", "ZRLE_24", "\"encodings\": [0]"},
        {"0", "ZRLE_16", "\"encodings\": [0]"},
        {"0,1", "ZRLE_24", "\"encodings\": [0, 1]"},
        {"16,-223", "ZRLE_24", "\"encodings\": [-223, 16]"},
        {"5,-239", "ZRLE_24", "\"encodings\": [-239, 0]"},
    };
    served s(std::to_string(getpid()), {"--scene", "moving window", "--frames", "4"}, int(std::size(cases)));
    ASSERT_TRUE(s.ready());
    for (const auto &c : cases) {
        std::vector<std::string> options = {"--preset",           c.preset,     "--encodings", c.list,
                                            "--strict-encodings", "--quiet-ms", "700"};
        if (std::string(c.list).find("-239") == std::string::npos) {
            options.push_back("--ignore");
            options.push_back("0,0,12,19");
        }
        std::string summary;
        EXPECT_EQ(s.view(options, summary), 0) << c.list << ": " << summary;
        EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos) << c.list << ": " << summary;
        EXPECT_NE(summary.find(c.seen), std::string::npos) << c.list << ": " << summary;
    }
    EXPECT_EQ(s.finish(), 0);
}

TEST(KvscEndToEnd, InputInOrderAndClipboardBothWays)
{
    served s("input", {"--scene", "static", "--set", "control_keyboard=1", "--set", "control_mouse=1", "--set",
                       "control_clipboard=1", "--set", "clipboard_accept=1", "--set", "clipboard_notify=1",
                       "--local-clipboard", "2000000"},
             1);
    ASSERT_TRUE(s.ready());
    std::string summary;
    EXPECT_EQ(s.view({"--preset", "ZRLE_24", "--key", "1,0,0x61", "--key", "0,0,0x61", "--key", "1,1,0xE9",
                      "--pointer", "1,10,20", "--pointer", "0,11,21", "--pointer", "32,5,5", "--cut-bytes", "2000000",
                      "--quiet-ms", "1500", "--expect-cut", "1"},
                     summary),
              0)
        << summary;
    // 2,000,000 bytes locally: the first 1,047,552 reach the viewer.
    EXPECT_NE(summary.find("\"cut_texts\": [1047552]"), std::string::npos) << summary;
    EXPECT_EQ(s.finish(), 0);
    const std::string ev = s.events();
    const size_t k1 = ev.find("{\"event\":\"key\",\"down\":1,\"method\":0,\"key\":97}");
    const size_t k2 = ev.find("{\"event\":\"key\",\"down\":0,\"method\":0,\"key\":97}");
    const size_t k3 = ev.find("{\"event\":\"key\",\"down\":1,\"method\":1,\"key\":233}");
    const size_t p1 = ev.find("{\"event\":\"pointer\",\"mask\":1,\"x\":10,\"y\":20}");
    const size_t p2 = ev.find("{\"event\":\"pointer\",\"mask\":0,\"x\":11,\"y\":21}");
    ASSERT_NE(k1, std::string::npos) << ev;
    EXPECT_LT(k1, k2);
    EXPECT_LT(k2, k3);
    EXPECT_LT(k3, p1);
    EXPECT_LT(p1, p2);
    // The annotation-only event never reaches the desktop.
    EXPECT_EQ(ev.find("\"mask\":32"), std::string::npos);
    EXPECT_NE(ev.find("{\"event\":\"clipboard\",\"length\":2000000"), std::string::npos) << ev;
    EXPECT_EQ(count_of(ev, "Text is too large to be copied to clipboard"), 1u);
}

TEST(KvscEndToEnd, ControlOffKeepsInputAway)
{
    served s("control-off", {"--scene", "static"}, 1);
    ASSERT_TRUE(s.ready());
    std::string summary;
    EXPECT_EQ(s.view({"--key", "1,0,0x61", "--pointer", "1,3,3", "--cut-bytes", "5"}, summary), 0) << summary;
    EXPECT_EQ(s.finish(), 0);
    const std::string ev = s.events();
    EXPECT_EQ(ev.find("\"event\":\"key\""), std::string::npos) << ev;
    EXPECT_EQ(ev.find("\"event\":\"pointer\""), std::string::npos) << ev;
    EXPECT_EQ(ev.find("\"event\":\"clipboard\""), std::string::npos) << ev;
}

TEST(KvscEndToEnd, FaultsEndTheirMessageOrConnectionAndTheNextIsServed)
{
    struct fault {
        const char *knob;
        const char *closed_by;
        const char *logged;
    };
    const fault faults[] = {
        {"unknown-type", "server", "error:unsupported message type"},
        {"cut-huge", "server", "error:cut text too long"},
        {"zip-bomb", "viewer", "inflates past 1047552 bytes"},
        {"bpp24", "server", "error bpp out not 8, 16 or 32"},
        {"close-mid", "viewer", "stopping encoder"},
    };
    served s("faults",
             {"--scene", "text scroll", "--frames", "3", "--set", "control_clipboard=1", "--set", "clipboard_accept=1"},
             int(std::size(faults)) + 1);
    ASSERT_TRUE(s.ready());
    for (const fault &f : faults) {
        std::string summary;
        EXPECT_EQ(s.view({"--knob", f.knob, "--quiet-ms", "500"}, summary), 0) << f.knob << ": " << summary;
        EXPECT_NE(summary.find(std::string("\"closed_by\": \"") + f.closed_by + "\""), std::string::npos)
            << f.knob << ": " << summary;
    }
    // One byte a write changes nothing. The viewer ends after a quiet
    // spell: a long one, as one byte a write makes every answer slow.
    std::string summary;
    EXPECT_EQ(s.view({"--preset", "ZRLE_16", "--one-byte", "--quiet-ms", "3000"}, summary), 0) << summary;
    EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos) << summary;
    EXPECT_EQ(s.finish(), 0);
    const std::string log = s.log();
    for (const fault &f : faults)
        EXPECT_NE(log.find(f.logged), std::string::npos) << f.knob;
}

} // namespace
