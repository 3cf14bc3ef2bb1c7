#pragma once
// A fresh system root and home per test, so the configuration store, the
// keychain stand-in and the system version file of one test are its own.
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace ondurix_test {

class store_root_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("ondurix-store");
        ASSERT_FALSE(root.empty());
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/home");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }

    std::string root;
};

} // namespace ondurix_test
