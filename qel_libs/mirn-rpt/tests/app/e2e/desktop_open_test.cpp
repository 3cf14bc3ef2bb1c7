#include "../../e2e/e2e_support.h"

#include <mirn-rpt/app/desktop_links.h>

#include <unistd.h>

namespace {

using DesktopOpen = e2e::root_test;

TEST_F(DesktopOpen, LinksAndMailGoToTheOpenToolAfterDoubleDash)
{
    ASSERT_EQ(symlink(MIRN_FAKE_OPEN, (root + "/usr/bin/open").c_str()), 0);
    const std::string args = root + "/var/log/open.args";
    mirn::open_link("-n http://example.invalid/a b", true);
    ASSERT_TRUE(e2e::wait_for_file(root + "/var/log", "open.args", 10000));
    EXPECT_EQ(e2e::read_all(args), "--\n-n http://example.invalid/a b\n");
    ASSERT_EQ(::unlink(args.c_str()), 0);
    mirn::send_email("a@b.c", "two words", "x&y", "ignored");
    ASSERT_TRUE(e2e::wait_for_file(root + "/var/log", "open.args", 10000));
    EXPECT_EQ(e2e::read_all(args), "--\nmailto:a@b.c?subject=two%20words&body=x%26y\n");
}

} // namespace
