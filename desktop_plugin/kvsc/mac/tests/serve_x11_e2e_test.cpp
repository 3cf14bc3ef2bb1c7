// End to end over a real screen: kvsc_serve --driver x11 on a private X
// server against the Python viewer simulator, with xscene drawing, holding
// the clipboard and probing input. The reference frame is the X server's own
// picture of the root, read by kvsc_serve after each connection. Server and
// viewer meet on a unix socket in the test's folder: a loopback port is open
// to every process, and a stray connect would take a served connection.
#include "../../tests/support/child_process.h"
#include "driver_fixture.h"

#include <kvsc/mac/mac_driver.h>
#include <kvsc/mouse_tracker.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

class ServeX11 : public kvsc::mac::testing::driver_test {
protected:
    void SetUp() override { start(nullptr, 320, 240); }
    // Starts kvsc_serve for `connections` viewers; false when it did not
    // come to listen.
    bool serve(const std::vector<std::string> &options, int connections)
    {
        std::vector<std::string> argv = {KVSC_SERVE, "--driver", "x11", "--connections",
                                         std::to_string(connections), "--transport", "unix", "--socket",
                                         root + "/sock", "--events", root + "/events",
                                         "--png", root + "/ref.png", "--log", root + "/log"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_serve.reset();
        m_listening = false;
        std::filesystem::remove(root + "/events");
        m_serve = std::make_unique<child>(argv, root + "/serve.out");
        return eventually([&] {
            m_listening = read_file(root + "/events").find("\"listening\"") != std::string::npos;
            return m_listening || m_serve->wait(0) >= 0;
        }) && m_listening;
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
        std::vector<std::string> argv = {PYTHON3, KVSC_VIEWER, "--unix", root + "/sock"};
        if (m_compare)
            argv.insert(argv.end(), {"--reference", root + "/ref.png", "--ignore", m_ignore});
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
    bool m_listening = false;
    // Input and clipboard runs leave the frame uncompared.
    bool m_compare = true;
    // Where the parked pointer is, in the frame's coordinates.
    std::string m_ignore = "296,216,24,24";
    uint32_t pixel(int32_t px, int32_t py)
    {
        uint32_t p = 0;
        x->capture({px, py, 1, 1}, reinterpret_cast<uint8_t *>(&p), 4);
        return p & 0xFFFFFF;
    }
    // A number the viewer's summary gives, -1 without it.
    static long summary_number(const std::string &summary, const std::string &key)
    {
        const size_t at = summary.find("\"" + key + "\": ");
        return at == std::string::npos ? -1 : std::strtol(summary.c_str() + at + key.size() + 4, nullptr, 10);
    }
};

const char *const presets[] = {"ZRLE_24", "ZRLE_16", "KVSC_24_low", "high_speed", "KVSC_24_low_lossy"};

// One preset per case, so that each stays well inside the test time-out.
class ServeX11Frames : public ServeX11, public ::testing::WithParamInterface<const char *> {};

TEST_P(ServeX11Frames, MatchTheScreenPerScene)
{
    const char *const preset = GetParam();
    const char *const scenes[] = {"moving window", "text scroll", "noise"};
    ASSERT_TRUE(serve({}, int(std::size(scenes))));
    for (const char *scene : scenes) {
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

INSTANTIATE_TEST_SUITE_P(Presets, ServeX11Frames, ::testing::ValuesIn(presets),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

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

TEST_F(ServeX11, SelectMonitorOneShowsTheSecondMonitor)
{
    // Two halves beside the server's whole-screen monitor, the primary.
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "A", "160/40x240/60+160+0", "none"}), 0);
    ASSERT_EQ(server.run({"xrandr", "--setmonitor", "B", "160/40x240/60+0+0", "none"}), 0);
    kvsc::Rect bounds;
    std::vector<kvsc::mac::screen_info> screens;
    kvsc::mac::fill_screens(bounds, screens);
    ASSERT_EQ(screens.size(), 3u);
    const kvsc::mac::screen_info second = screens[1];
    ASSERT_EQ(second.width, 160);
    ASSERT_TRUE(serve({"--set", "select_monitor=1"}, 1));
    auto drawing = xscene({"scene", "noise", "12"}, "scene.out");
    m_ignore = std::to_string(296 - second.root_x) + "," + std::to_string(216 - second.root_y) + ",24,24";
    std::string summary;
    // The reference is the X server's picture of that monitor alone; the
    // region is the monitor's place on the desktop, from the primary's corner.
    EXPECT_EQ(view({"--quiet-ms", "1200"}, summary), 0) << summary;
    EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos) << summary;
    EXPECT_EQ(drawing->wait(10000), 0);
    EXPECT_EQ(finish(), 0);
    const std::string region = "{\"event\":\"region\",\"x\":" + std::to_string(second.x) + ",\"y\":" +
                               std::to_string(second.y) + ",\"w\":160,\"h\":240}";
    EXPECT_NE(read_file(root + "/events").find(region), std::string::npos) << read_file(root + "/events");
}

TEST_F(ServeX11, AnAnnotationDragShowsRedInTheFrameAndNoButtonAtTheProbe)
{
    m_compare = false;
    ASSERT_TRUE(serve({"--set", "control_mouse=1", "--set", "accept_whiteboard=1"}, 1));
    auto probe = xscene({"probe"}, "probe.out");
    std::string summary;
    // Bit 5 marks the annotation pointer: a drag from (40, 60) to (120, 60).
    EXPECT_EQ(view({"--pointer", "33,40,60", "--pointer", "33,120,60", "--pointer", "32,120,60", "--count-colour",
                    "ff0000", "--quiet-ms", "1500"},
                   summary),
              0)
        << summary;
    EXPECT_EQ(finish(), 0);
    // A line 80 pixels long and 3 wide.
    EXPECT_GE(summary_number(summary, "colour_pixels"), 200) << summary;
    EXPECT_EQ(read_file(root + "/probe.out").find("\"button\""), std::string::npos) << read_file(root + "/probe.out");
}

TEST_F(ServeX11, TheCursorRectangleIsTheNormalisedXFixesImage)
{
    m_compare = false;
    ASSERT_TRUE(serve({}, 1));
    std::string summary;
    EXPECT_EQ(view({"--quiet-ms", "800"}, summary), 0) << summary;
    EXPECT_EQ(finish(), 0);
    platform::display::cursor_image image;
    ASSERT_TRUE(x->cursor(image));
    kvsc::cursor_shape c;
    c.width = image.width;
    c.height = image.height;
    c.hotspot_x = image.xhot;
    c.hotspot_y = image.yhot;
    c.pixels.resize(image.argb.size() * 4);
    std::memcpy(c.pixels.data(), image.argb.data(), image.argb.size() * 4);  // little-endian: B, G, R, A
    kvsc::normalise_cursor(c, false);
    const std::string rect = "[" + std::to_string(c.hotspot_x) + ", " + std::to_string(c.hotspot_y) + ", " +
                             std::to_string(c.width) + ", " + std::to_string(c.height) + "]";
    EXPECT_NE(summary.find("\"cursors\": [" + rect + "]"), std::string::npos) << rect << " " << summary;
}

TEST_F(ServeX11, DisableBackgroundTurnsTheRootGrayForTheConnectionOnly)
{
    constexpr uint32_t gray = 0x404040;
    m_compare = false;
    for (const bool disable : {false, true}) {
        ASSERT_TRUE(serve({"--set", std::string("disable_background=") + (disable ? "1" : "0")}, 1));
        std::string summary;
        bool gray_while_connected = false;
        EXPECT_EQ(view({"--quiet-ms", "1500"}, summary,
                       [&] { gray_while_connected = eventually([&] { return pixel(2, 2) == gray; }, 1000); }),
                  0)
            << summary;
        EXPECT_EQ(gray_while_connected, disable);
        EXPECT_EQ(finish(), 0);
        EXPECT_NE(pixel(2, 2), gray);
    }
}

} // namespace
