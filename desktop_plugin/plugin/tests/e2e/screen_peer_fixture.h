#pragma once
// What the desktop plug-in's end-to-end tests share: a private X server,
// the X server's own picture of its screen, xscene's windows on it, and
// the viewer simulator playing the operator's desktop plug-in on a local
// socket (pavona_host's or the operator simulator's bridge).
#include "../../../kvsc/mac/tests/driver_fixture.h"
#include "../../../kvsc/tests/support/child_process.h"

#include <kvsc/synthetic/png_writer.h>

#include <memory>
#include <string>
#include <vector>

namespace pavona_e2e {

class screen_peer_test : public kvsc::mac::testing::driver_test {
protected:
    // The X server's picture of the screen as ref.png, with the pointer
    // parked in a corner the comparison leaves out.
    void reference()
    {
        x->fake_motion(312, 232);
        x->sync();
        std::vector<uint32_t> pixels(320 * 240);
        ASSERT_TRUE(x->capture({0, 0, 320, 240}, reinterpret_cast<uint8_t *>(pixels.data()), 320 * 4));
        ASSERT_TRUE(kvsc::synthetic::write_png(root + "/ref.png", pixels.data(), 320, 240, 320));
    }
    // Runs the viewer simulator on `socket` to its end; `summary` is what
    // it printed.
    int view_on(const std::string &socket, const std::vector<std::string> &options, std::string &summary,
                int timeout_ms)
    {
        std::vector<std::string> argv = {PYTHON3, KVSC_VIEWER, "--plugin-peer", socket, "--trace",
                                         root + "/viewer.jsonl"};
        argv.insert(argv.end(), options.begin(), options.end());
        kvsc_test::child viewer(argv, root + "/viewer.out");
        const int status = viewer.wait(timeout_ms);
        summary = kvsc_test::read_file(root + "/viewer.out");
        return status;
    }
    // An xscene command (a scene, or the key probe) once it says "ready".
    std::unique_ptr<kvsc_test::child> xscene(const std::vector<std::string> &args, const std::string &name)
    {
        std::vector<std::string> argv = {PYTHON3, QEL_XSCENE};
        argv.insert(argv.end(), args.begin(), args.end());
        auto c = std::make_unique<kvsc_test::child>(argv, root + "/" + name);
        EXPECT_TRUE(eventually(
            [&] { return kvsc_test::read_file(root + "/" + name).find("\"ready\"") != std::string::npos; }))
            << name;
        return c;
    }
};

} // namespace pavona_e2e
