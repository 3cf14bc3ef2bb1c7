#pragma once
// A private X server, a fresh system root (with a chosen system version) and
// a fresh HOME for one desktop-driver test.
#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_display.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <string>

#include "../../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

namespace kvsc::mac::testing {

class driver_test : public ::testing::Test {
protected:
    void start(const char *version = nullptr, int width = 640, int height = 480)
    {
        root = mirn_test::make_temp_dir("kvsc-driver");
        ASSERT_FALSE(root.empty());
        std::filesystem::create_directories(root + "/tmp");
        std::filesystem::create_directories(root + "/home");
        std::filesystem::create_directories(root + "/Library/Preferences");
        if (version) {
            std::filesystem::create_directories(root + "/System/Library/CoreServices");
            std::ofstream(root + "/System/Library/CoreServices/SystemVersion.plist")
                << "<dict><key>ProductVersion</key><string>" << version << "</string></dict>";
        }
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        XVFB_START_OR_SKIP(server, width, height);
        server.export_display();
        x = std::make_unique<platform::display::connection>(server.display().c_str());
    }
    void TearDown() override
    {
        x.reset();
        server.stop();
        mirn_test::remove_temp_dir(root);
    }
    // For outcomes in the X server, which has no event to wait on here:
    // re-checks every 10 ms up to the deadline.
    static bool eventually(const std::function<bool()> &done, int timeout_ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            poll(nullptr, 0, 10);
        }
        return true;
    }

    std::string root;
    platform::testing::xvfb server;
    std::unique_ptr<platform::display::connection> x;
};

} // namespace kvsc::mac::testing
