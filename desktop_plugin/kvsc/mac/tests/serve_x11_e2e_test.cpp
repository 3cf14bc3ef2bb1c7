// End to end over a real screen: kvsc_serve --driver x11 on a private X
// server against the Python viewer simulator, with xscene drawing, holding
// the clipboard and probing input. The reference frame is the X server's own
// picture of the root, read by kvsc_serve after each connection.
#include "../../tests/support/child_process.h"
#include "driver_fixture.h"

#include <gtest/gtest.h>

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
    int view(const std::vector<std::string> &options, std::string &summary)
    {
        std::filesystem::remove(root + "/ref.png");
        std::vector<std::string> argv = {PYTHON3, KVSC_VIEWER, "--connect", "127.0.0.1:" + m_port, "--reference",
                                         root + "/ref.png"};
        argv.insert(argv.end(), options.begin(), options.end());
        child viewer(argv, root + "/viewer.out");
        const int status = viewer.wait(60000);
        summary = read_file(root + "/viewer.out");
        return status;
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
};

const char *const presets[] = {"ZRLE_24", "ZRLE_16", "KVSC_24_low"};

} // namespace

TEST_F(ServeX11, FramesMatchTheScreenPerSceneAndPreset)
{
    const char *const scenes[] = {"moving window", "text scroll", "noise"};
    ASSERT_TRUE(serve({}, int(std::size(scenes) * std::size(presets))));
    // The frame carries the pointer and the X server's picture does not: the
    // pointer waits in a corner the comparison leaves out.
    x->fake_motion(312, 232);
    x->sync();
    for (const char *scene : scenes)
        for (const char *preset : presets) {
            // The scene draws while the viewer watches; the frame is compared
            // once the screen has stood still.
            auto drawing = xscene({"scene", scene, "12"}, "scene.out");
            const bool jpeg = std::string(preset).rfind("KVSC", 0) == 0;
            std::string summary;
            EXPECT_EQ(view({"--preset", preset, "--quiet-ms", jpeg ? "2500" : "1200", "--ignore", "296,216,24,24"}, summary), 0)
                << scene << " / " << preset << ": " << summary;
            EXPECT_NE(summary.find("\"result\": \"ok\""), std::string::npos)
                << scene << " / " << preset << ": " << summary;
            EXPECT_EQ(drawing->wait(10000), 0) << scene;
        }
    EXPECT_EQ(finish(), 0);
}
