// End to end over a real screen: kvsc_serve --driver x11 on a private X
// server against the Python viewer simulator, with xscene drawing, holding
// the clipboard and probing input. The reference frame is the X server's own
// picture of the root, read by kvsc_serve after each connection.
#include "../../tests/support/child_process.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

class ServeX11 : public kvsc::mac::testing::driver_test {
protected:
    void SetUp() override { start(nullptr, 320, 240); }
    // Starts kvsc_serve for `connections` viewers; false when it named no port.
    bool serve(const std::vector<std::string> &options, int connections)
    {
        std::vector<std::string> argv = {KVSC_SERVE, "--driver", "x11", "--connections",
                                         std::to_string(connections), "--events", root + "/events",
                                         "--png", root + "/ref.png", "--log", root + "/log"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_serve.reset();
        m_port.clear();
        std::filesystem::remove(root + "/events");
        m_serve = std::make_unique<child>(argv, root + "/serve.out");
        return eventually([&] {
            const std::string ev = read_file(root + "/events");
            const size_t at = ev.find("\"port\":");
            if (at == std::string::npos || ev.find('}', at) == std::string::npos)
                return m_serve->wait(0) >= 0;
            m_port = ev.substr(at + 7, ev.find('}', at) - at - 7);
            return true;
        }) && !m_port.empty();
    }
    // Runs the viewer to its end; `connected` runs once the driver is up.
    // The frame carries the pointer and the X server's picture does not: the
    // pointer waits in a corner the comparison leaves out.
    int view(const std::vector<std::string> &options, std::string &summary,
             const std::function<void()> &connected = nullptr)
    {
        x->fake_motion(312, 232);
        x->sync();
        std::filesystem::remove(root + "/ref.png");
        std::vector<std::string> argv = {PYTHON3, KVSC_VIEWER, "--connect", "127.0.0.1:" + m_port};
        if (m_compare)
            argv.insert(argv.end(), {"--reference", root + "/ref.png", "--ignore", "296,216,24,24"});
        argv.insert(argv.end(), options.begin(), options.end());
        const size_t ups = count_of(read_file(root + "/events"), "\"driver_up\"");
        child viewer(argv, root + "/viewer.out");
        if (connected) {
            EXPECT_TRUE(eventually(
                [&] { return count_of(read_file(root + "/events"), "\"driver_up\"") > ups; }, 20000));
            connected();
        }
        const int status = viewer.wait(60000);
        summary = read_file(root + "/viewer.out");
        return status;
    }
    static size_t count_of(const std::string &text, const std::string &fragment)
    {
        size_t n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            ++n;
        return n;
    }
    int finish() { return m_serve->wait(20000); }
    // An xscene mode, its output in `name`; waits for its ready line.
    std::unique_ptr<child> xscene(const std::vector<std::string> &args, const std::string &name)
    {
        std::vector<std::string> argv = {PYTHON3, QEL_XSCENE};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<child>(argv, root + "/" + name);
        EXPECT_TRUE(eventually([&] { return read_file(root + "/" + name).find("\"ready\"") != std::string::npos; }))
            << name;
        return c;
    }
    void TearDown() override
    {
        m_serve.reset();
        driver_test::TearDown();
    }

    std::unique_ptr<child> m_serve;
    std::string m_port;
    // Input and clipboard runs leave the frame uncompared.
    bool m_compare = true;
};

const char *const presets[] = {"ZRLE_24", "ZRLE_16", "KVSC_24_low"};

} // namespace

TEST_F(ServeX11, FramesMatchTheScreenPerSceneAndPreset)
{
    const char *const scenes[] = {"moving window", "text scroll", "noise"};
    ASSERT_TRUE(serve({}, int(std::size(scenes) * std::size(presets))));
    for (const char *scene : scenes)
        for (const char *preset : presets) {
            // The scene draws while the viewer watches; the frame is compared
            // once the screen has stood still.
            auto drawing = xscene({"scene", scene, "12"}, "scene.out");
            const bool jpeg = std::string(preset).rfind("KVSC", 0) == 0;
            std::string summary;
            EXPECT_EQ(view({"--preset", preset, "--quiet-ms", jpeg ? "2500" : "1200"}, summary), 0)
                << scene << " / " << preset << ": " << summary;
            EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos)
                << scene << " / " << preset << ": " << summary;
            EXPECT_EQ(drawing->wait(10000), 0) << scene;
        }
    EXPECT_EQ(finish(), 0);
}

TEST_F(ServeX11, TypedKeysClicksAndWheelReachTheProbeOnlyWithControlOn)
{
    const std::vector<std::string> input = {"--key", "1,0,0x61", "--key", "0,0,0x61", "--pointer", "1,40,50",
                                            "--pointer", "0,40,50", "--pointer", "8,40,50", "--pointer", "0,40,50"};
    m_compare = false;
    ASSERT_TRUE(serve({"--set", "control_keyboard=1", "--set", "control_mouse=1"}, 1));
    auto probe = xscene({"probe"}, "probe.out");
    std::string summary;
    std::vector<std::string> options = input;
    options.insert(options.end(), {"--quiet-ms", "1000"});
    EXPECT_EQ(view(options, summary), 0) << summary;
    EXPECT_EQ(finish(), 0);
    EXPECT_TRUE(eventually([&] {
        const std::string log = read_file(root + "/probe.out");
        return log.find("\"button\": 4") != std::string::npos;
    })) << read_file(root + "/probe.out");
    const std::string log = read_file(root + "/probe.out");
    const size_t key_down = log.find("{\"down\": true, \"keysym\": 97, \"text\": \"a\", \"event\": \"key\"}");
    const size_t key_up = log.find("{\"down\": false, \"keysym\": 97, \"text\": \"a\", \"event\": \"key\"}");
    const size_t click = log.find("{\"down\": true, \"button\": 1, \"x\": 40, \"y\": 50, \"event\": \"button\"}");
    const size_t wheel = log.find("{\"down\": true, \"button\": 4, \"x\": 40, \"y\": 50, \"event\": \"button\"}");
    ASSERT_NE(key_down, std::string::npos) << log;
    EXPECT_LT(key_down, key_up) << log;
    EXPECT_LT(key_up, click) << log;
    EXPECT_LT(click, wheel) << log;

    // The same input with control off leaves the probe quiet.
    probe.reset();
    m_serve.reset();
    ASSERT_TRUE(serve({}, 1));
    auto quiet = xscene({"probe"}, "quiet.out");
    EXPECT_EQ(view(options, summary), 0) << summary;
    EXPECT_EQ(finish(), 0);
    const std::string none = read_file(root + "/quiet.out");
    EXPECT_EQ(none.find("\"key\""), std::string::npos) << none;
    EXPECT_EQ(none.find("\"button\""), std::string::npos) << none;
}

TEST_F(ServeX11, ClipboardBothWays)
{
    m_compare = false;
    ASSERT_TRUE(serve({"--set", "control_clipboard=1", "--set", "clipboard_accept=1", "--set", "clipboard_notify=1"},
                      2));
    // The desktop's CLIPBOARD reaches the viewer.
    std::unique_ptr<child> holder;
    std::string summary;
    EXPECT_EQ(view({"--quiet-ms", "1500", "--expect-cut", "1"}, summary,
                   [&] { holder = xscene({"hold", "held on the desktop"}, "hold.out"); }),
              0)
        << summary;
    EXPECT_NE(summary.find("\"cut_texts\": [19]"), std::string::npos) << summary;
    holder.reset();
    // The viewer's cut text becomes the desktop's CLIPBOARD while it is connected.
    bool read_back = false;
    EXPECT_EQ(view({"--cut-bytes", "7", "--quiet-ms", "3000"}, summary,
                   [&] {
                       read_back = eventually([&] {
                           child reader({PYTHON3, QEL_XSCENE, "read", "1"}, root + "/read.out");
                           return reader.wait(5000) == 0 &&
                                  read_file(root + "/read.out").find("\"text\": \"vvvvvvv\"") != std::string::npos;
                       });
                   }),
              0)
        << summary;
    EXPECT_TRUE(read_back) << read_file(root + "/read.out");
    EXPECT_EQ(finish(), 0);
}
