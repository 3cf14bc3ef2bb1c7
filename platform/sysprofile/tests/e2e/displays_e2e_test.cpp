// The report's displays come from the X server of $DISPLAY through RandR:
// a private Xvfb stands in for the machine's screen.
#include <platform/sysprofile/system_profile.h>

#include <platform/display/testing/xvfb.h>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

namespace sp = platform::sysprofile;

TEST(SystemProfileDisplays, TheServersOutputIsTheReportsDisplay)
{
    // The value is copied at once because a later setenv or unsetenv may overwrite the memory
    // getenv points into. After that `old` is used just for its null test, which tells an unset
    // variable from an empty one.
    const char *old = std::getenv("DISPLAY");
    const std::string saved = old ? old : "";
    const char *old_authority = std::getenv("XAUTHORITY");
    const std::string saved_authority = old_authority ? old_authority : "";
    ::unsetenv("DISPLAY");
    EXPECT_TRUE(sp::displays(sp::machine_sources()).items.empty()) << "no X server, no displays";

    platform::testing::xvfb server;
    XVFB_START_OR_SKIP(server, 1280, 800);
    server.export_display();
    // The report is taken while the server is still running. Both variables are put back before
    // the first ASSERT, since a failing ASSERT returns from the test and would skip any restore
    // placed after it.
    const sp::data_type displays = sp::displays(sp::machine_sources());
    if (old)
        ::setenv("DISPLAY", saved.c_str(), 1);
    else
        ::unsetenv("DISPLAY");
    if (old_authority)
        ::setenv("XAUTHORITY", saved_authority.c_str(), 1);
    else
        ::unsetenv("XAUTHORITY");
    ASSERT_EQ(displays.items.size(), 1u);
    ASSERT_EQ(displays.items[0].children.size(), 1u);
    const sp::node &display = displays.items[0].children[0];
    std::string resolution, main;
    for (const sp::node &value : display.children) {
        if (value.key == "_spdisplays_resolution")
            resolution = value.value;
        if (value.key == "spdisplays_main")
            main = value.value;
    }
    // rfind with position 0 is a prefix test. A refresh rate such as " @ 59.97Hz" may follow the
    // size, which is also why the XML check below stops before the closing tag.
    EXPECT_EQ(resolution.rfind("1280 x 800", 0), 0u) << resolution;
    EXPECT_EQ(main, "spdisplays_yes");
    EXPECT_NE(sp::to_xml({displays}).find("<key>_spdisplays_resolution</key><string>1280 x 800"), std::string::npos);
}

} // namespace
