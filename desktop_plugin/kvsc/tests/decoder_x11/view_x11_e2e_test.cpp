// End to end over a real screen: kvsc_view (the decoder) against kvsc_serve
// --driver x11 on a private X server, with xscene drawing, probing input and
// holding the clipboard. kvsc_view's frames are compared with the X
// server's own picture by the viewer simulator.
#include "../../mac/tests/driver_fixture.h"
#include "../support/child_process.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

class ViewX11 : public kvsc::mac::testing::driver_test {
protected:
    void SetUp() override { start(nullptr, 320, 240); }
    bool serve(const std::vector<std::string> &options, int connections)
    {
        // A unix socket in the test's folder: a loopback port is open to every
        // process on the machine, and a stray connect would take a served
        // connection and write its picture.
        std::vector<std::string> argv = {KVSC_SERVE, "--driver", "x11", "--connections", std::to_string(connections),
                                         "--transport", "unix", "--socket", root + "/serve.sock", "--events",
                                         root + "/events", "--png", root + "/ref.png", "--log", root + "/serve.log"};
        argv.insert(argv.end(), options.begin(), options.end());
        m_serve = std::make_unique<child>(argv, root + "/serve.out");
        bool listening = false;
        return eventually([&] {
            const std::string ev = read_file(root + "/events");
            const size_t at = ev.find("\"listening\"");
            if (at == std::string::npos || ev.find('}', at) == std::string::npos)
                return m_serve->wait(0) >= 0;
            listening = true;
            return true;
        }) && listening;
    }
    // kvsc_view to its end; `connected` runs once the driver is up. The
    // pointer waits in a corner the comparison leaves out.
    int view(const std::vector<std::string> &options, std::string &summary,
             const std::function<void()> &connected = nullptr)
    {
        x->fake_motion(312, 232);
        x->sync();
        std::filesystem::remove(root + "/ref.png");
        const size_t ups = count_of(read_file(root + "/events"), "\"driver_up\"");
        std::vector<std::string> argv = {KVSC_VIEW, "--unix", root + "/serve.sock", "--log", root + "/view.log"};
        argv.insert(argv.end(), options.begin(), options.end());
        child viewer(argv, root + "/view.out");
        if (connected) {
            EXPECT_TRUE(eventually([&] { return count_of(read_file(root + "/events"), "\"driver_up\"") > ups; }, 20000));
            connected();
        }
        const int status = viewer.wait(60000);
        summary = read_file(root + "/view.out");
        return status;
    }
    int compare(const std::string &max_differing, const std::string &max_mean, std::string &out)
    {
        eventually([&] { return std::filesystem::exists(root + "/ref.png"); }, 10000);
        child c({PYTHON3, KVSC_VIEWER, "--compare", root + "/ref.png", root + "/view.png", "--ignore", "296,216,24,24",
                 "--max-differing", max_differing, "--max-mean", max_mean},
                root + "/compare.out");
        const int status = c.wait(30000);
        out = read_file(root + "/compare.out");
        return status;
    }
    std::unique_ptr<child> xscene(const std::vector<std::string> &args, const std::string &name)
    {
        std::vector<std::string> argv = {PYTHON3, QEL_XSCENE};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<child>(argv, root + "/" + name);
        EXPECT_TRUE(eventually([&] { return read_file(root + "/" + name).find("\"ready\"") != std::string::npos; }))
            << name;
        return c;
    }
    static size_t count_of(const std::string &text, const std::string &fragment)
    {
        size_t n = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            ++n;
        return n;
    }
    void TearDown() override
    {
        m_serve.reset();
        driver_test::TearDown();
    }

    std::unique_ptr<child> m_serve;
};

TEST_F(ViewX11, FramesEqualTheScreenOrStayWithinTheLoss)
{
    struct preset_case {
        const char *preset, *quiet_ms, *max_differing, *max_mean;
    };
    const preset_case cases[] = {
        {"ZRLE_24", "1200", "0", "0"},
        {"KVSC_24_low", "2500", "0", "0"},
        {"KVSC_24_low_lossy", "1500", "76800", "6"},
    };
    ASSERT_TRUE(serve({}, int(std::size(cases))));
    for (const auto &c : cases) {
        auto drawing = xscene({"scene", "moving window", "12"}, "scene.out");
        std::string summary, compared;
        EXPECT_EQ(view({"--preset", c.preset, "--quiet-ms", c.quiet_ms, "--png", root + "/view.png"}, summary), 0)
            << c.preset << ": " << summary;
        EXPECT_EQ(drawing->wait(10000), 0);
        EXPECT_EQ(compare(c.max_differing, c.max_mean, compared), 0) << c.preset << ": " << compared;
    }
    EXPECT_EQ(m_serve->wait(20000), 0);
}

TEST_F(ViewX11, ScriptedQtKeysTypeAtTheProbe)
{
    ASSERT_TRUE(serve({"--set", "control_keyboard=1", "--set", "control_mouse=1"}, 2));
    std::ofstream(root + "/shift-a") << "key 6 0x01000020 0x02000000 0\n"
                                        "key 6 0x41 0x02000000 0x41\n"
                                        "key 7 0x41 0x02000000 0x41\n"
                                        "key 7 0x01000020 0 0\n"
                                        "wait 500\n";
    auto probe = xscene({"probe"}, "probe.out");
    std::string summary;
    EXPECT_EQ(view({"--script", root + "/shift-a", "--quiet-ms", "1000"}, summary), 0) << summary;
    EXPECT_TRUE(eventually([&] { return read_file(root + "/probe.out").find("\"text\": \"A\"") != std::string::npos; }))
        << read_file(root + "/probe.out");

    // A German layout: ü goes as a Unicode key and is typed there.
    ASSERT_EQ(server.run({"setxkbmap", "de"}), 0);
    std::ofstream(root + "/u-umlaut") << "key 6 0xDC 0 0xFC\nkey 7 0xDC 0 0xFC\nwait 500\n";
    EXPECT_EQ(view({"--script", root + "/u-umlaut", "--quiet-ms", "1000"}, summary), 0) << summary;
    EXPECT_TRUE(eventually([&] {
        return read_file(root + "/probe.out").find("\"text\": \"\\u00fc\"") != std::string::npos;
    })) << read_file(root + "/probe.out");
    EXPECT_EQ(m_serve->wait(20000), 0);
}

TEST_F(ViewX11, ClipboardBothWays)
{
    ASSERT_TRUE(serve({"--set", "control_clipboard=1", "--set", "clipboard_accept=1", "--set", "clipboard_notify=1"},
                      2));
    // The desktop's CLIPBOARD reaches the viewer. The viewer ends on quiet
    // frames alone, so the quiet spell leaves the holder time to start.
    std::unique_ptr<child> holder;
    std::string summary;
    EXPECT_EQ(view({"--quiet-ms", "5000"}, summary,
                   [&] { holder = xscene({"hold", "held on the desktop"}, "hold.out"); }),
              0)
        << summary;
    EXPECT_NE(summary.find("\"clipboard\": [\"held on the desktop\"]"), std::string::npos) << summary;
    holder.reset();
    // The viewer's text becomes the desktop's CLIPBOARD while it is connected.
    std::ofstream(root + "/clip") << "clipboard from the viewer\nwait 300\n";
    bool read_back = false;
    EXPECT_EQ(view({"--script", root + "/clip", "--quiet-ms", "3000"}, summary,
                   [&] {
                       read_back = eventually([&] {
                           child reader({PYTHON3, QEL_XSCENE, "read", "1"}, root + "/read.out");
                           return reader.wait(5000) == 0 &&
                                  read_file(root + "/read.out").find("\"from the viewer\"") != std::string::npos;
                       });
                   }),
              0)
        << summary;
    EXPECT_TRUE(read_back) << read_file(root + "/read.out");
    EXPECT_EQ(m_serve->wait(20000), 0);
}

} // namespace
