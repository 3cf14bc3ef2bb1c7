#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/platform.h>

#include <gtest/gtest.h>

#include "../support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace {

class PlatformTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_root = mirn_test::make_temp_dir("platform-test");
        ASSERT_FALSE(m_root.empty());
        setenv("QEL_SYSTEM_ROOT", m_root.c_str(), 1);
        mirn::create_directory_tree(m_root + "/System/Library/CoreServices", m_root.size(), nullptr);
    }
    void TearDown() override
    {
        unsetenv("QEL_SYSTEM_ROOT");
        ASSERT_TRUE(mirn_test::remove_temp_dir(m_root));
    }
    void write_plist(const std::string &body)
    {
        mirn::put_file(m_root + "/System/Library/CoreServices/SystemVersion.plist",
                       std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                                   "<plist version=\"1.0\">\n") +
                           body + "\n</plist>\n");
    }
    std::string m_root;
};

TEST_F(PlatformTest, VersionFromTheSystemVersionFile)
{
    struct row {
        std::string body;
        int major, minor, patch;
        std::string text;
    } rows[] = {
        {"<dict><key>ProductName</key><string>macOS</string><key>ProductVersion</key><string>11.2</string></dict>",
         11, 2, 0, "0xb0200"},
        {"<dict><key>ProductVersion</key><string>10.15.7</string></dict>", 10, 15, 7, "0xa0f07"},
        {"<dict><key>X</key><dict><key>ProductVersion</key><string>9.9.9</string></dict>"
         "<key>ProductVersion</key><string>10.9..x</string></dict>",
         10, 9, 0, "0xa0900"},
        {"<dict><key>ProductVersion</key><integer>12</integer></dict>", 10, 4, 0, "0xa0400"},
        {"<dict><key>ProductVersion</key><string>12.1", 10, 4, 0, "0xa0400"}, // not well formed
    };
    for (const row &r : rows) {
        write_plist(r.body);
        int major = -1, minor = -1;
        EXPECT_EQ(mirn::os_version_osx(major, minor), r.patch) << r.body;
        EXPECT_EQ(major, r.major) << r.body;
        EXPECT_EQ(minor, r.minor) << r.body;
        EXPECT_EQ(mirn::os_version_osx(), r.text) << r.body;
    }
    EXPECT_EQ(mirn::platform(), "mac");
}

TEST_F(PlatformTest, VersionWithoutAFileIsTheNewestKnownRelease)
{
    const std::string file = m_root + "/System/Library/CoreServices/SystemVersion.plist";
    enum kind { fixture, no_file, unreadable };
    struct row {
        kind what;
        std::string body;
        int major, minor, patch;
        std::string text;
    } rows[] = {
        {fixture, "<dict><key>ProductVersion</key><string>10.9.5</string></dict>", 10, 9, 5, "0xa0905"},
        {fixture, "<dict><key>ProductVersion</key><string>10.15.7</string></dict>", 10, 15, 7, "0xa0f07"},
        {no_file, "", 10, 15, 7, "0xa0f07"},
        {unreadable, "<dict><key>ProductVersion</key><string>11.0</string></dict>", 10, 4, 0, "0xa0400"},
        {fixture, "<dict><key>ProductName</key><string>macOS</string></dict>", 10, 4, 0, "0xa0400"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what == no_file ? "no file" : r.what == unreadable ? "unreadable: " + r.body : r.body);
        unlink(file.c_str());
        if (r.what != no_file)
            write_plist(r.body);
        if (r.what == unreadable) {
            // Root reads any mode, so as root the unreadable file is a directory.
            if (geteuid() == 0) {
                unlink(file.c_str());
                ASSERT_EQ(mkdir(file.c_str(), 0755), 0);
            } else {
                ASSERT_EQ(chmod(file.c_str(), 0), 0);
            }
        }
        int major = -1, minor = -1;
        EXPECT_EQ(mirn::os_version_osx(major, minor), r.patch);
        EXPECT_EQ(major, r.major);
        EXPECT_EQ(minor, r.minor);
        EXPECT_EQ(mirn::os_version_osx(), r.text);
        if (r.what == unreadable)
            rmdir(file.c_str());
    }
}

TEST(PlatformHelpersTest, HostNameAndLibraries)
{
    std::string host, domain;
    xstd::get_hostname(host, domain);
    char name[512] = {};
    gethostname(name, sizeof name - 1);
    EXPECT_EQ(domain.empty() ? host : host + "." + domain, std::string(name));
    EXPECT_EQ(host.find('.'), std::string::npos);

    xstd::auto_lib lib("libm.so.6", false);
    EXPECT_NE(lib.handle(), nullptr);
    std::string before = mirn::get_current_dir();
    try {
        xstd::auto_lib missing("/nonexistent/libnothing.so", true);
        ADD_FAILURE();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(std::string(e.what()), ":Error in 'auto_lib'");
    }
    EXPECT_EQ(mirn::get_current_dir(), before);
}

} // namespace
