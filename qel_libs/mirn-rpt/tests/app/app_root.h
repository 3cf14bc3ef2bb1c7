#pragma once
// A fresh folder per test as the system root, home and temporary folder of
// the application additions' tests, removed afterwards.
#include <gtest/gtest.h>

#include "../support/temp_dir.h"
#include "../support/test_helpers.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>

#include <cstdlib>
#include <string>

namespace app_test {

class root_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("mirn-app");
        ASSERT_FALSE(root.empty());
        for (const char *d : {"/tmp", "/home", "/home/user", "/etc", "/var", "/var/log", "/usr", "/usr/bin"})
            ASSERT_EQ(::mkdir((root + d).c_str(), 0755), 0) << d;
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("TMPDIR", mirn_test::temp_base().c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }

    // Names in a folder, "." and ".." left out.
    static int count_entries(const std::string &dir);

    std::string root;
};

inline int root_test::count_entries(const std::string &dir)
{
    int n = 0;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (const dirent *e = ::readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                ++n;
        ::closedir(d);
    }
    return n;
}

inline void write_file(const std::string &path, const std::string &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

} // namespace app_test
