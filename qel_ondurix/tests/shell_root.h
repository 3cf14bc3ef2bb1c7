#pragma once
// A fresh system root, home and temporary folder per test of the
// application shell, removed afterwards; the installation directory points
// into it.
#include <qel_ondurix/shell/jox_utils.h>

#include <net/net_test_support.h>
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace ondurix_test {

class shell_root : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("jox-shell");
        ASSERT_FALSE(root.empty());
        for (const char *d : {"/etc/tevrin", "/home/user", "/tmp", "/fake", "/usr/bin", "/Library/QelRuntime/status",
                              "/install/Qel Ondurix/translations"})
            std::filesystem::create_directories(root + d);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        install = root + "/install/Qel Ondurix";
        jox_utils::set_path_install(install);
    }
    void TearDown() override
    {
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("TMPDIR", mirn_test::temp_base().c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }

    static void write(const std::string &path, const std::string &bytes)
    {
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string root;
    std::string install;
};

} // namespace ondurix_test
