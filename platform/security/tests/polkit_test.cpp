// Authorization on a real machine goes through the product's own polkit
// action, asked for this process, against the polkit stand-in on a private
// bus: granted, refused and an authority that is not there each give their
// status, and the privileged run asks for the action pkexec will run.
#include <platform/logind/testing/private_logind.h>
#include <platform/security/authorization.h>
#include <platform/security/polkit.h>
#include <platform/security/session_info.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

namespace {

using platform::logind::testing::private_logind;

uid_t ordinary_user()
{
    return 4242;
}

// A real machine: no system root for the length of a test.
class Polkit : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const char *r = std::getenv("QEL_SYSTEM_ROOT"))
            saved_root = r;
        if (!bus.start())
            GTEST_SKIP() << bus.error();
        ::unsetenv("QEL_SYSTEM_ROOT");
    }
    void TearDown() override
    {
        if (!saved_root.empty())
            ::setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
    }
    std::string check_line(const char *action) const
    {
        return std::string("check ") + action + " 1 unix-process " + std::to_string(::getpid()) + " " +
               std::to_string(::getuid());
    }

    std::string saved_root;
    private_logind bus{FAKE_POLKIT};
};

TEST_F(Polkit, AnAuthorizationIsTheProductsActionForThisProcess)
{
    const struct {
        const char *answer;
        int status;
    } rows[] = {{"yes", 0}, {"no", platform::security::authorization_denied},
                {"challenge", platform::security::authorization_denied}};
    for (const auto &r : rows) {
        ASSERT_TRUE(bus.command(std::string("answer ") + r.answer));
        EXPECT_EQ(platform::security::create_authorization("com.apple.ServiceManagement.blesshelper", "Installing."),
                  r.status)
            << r.answer;
        std::string line;
        ASSERT_TRUE(bus.wait_for("check ", 5000, &line)) << r.answer;
        EXPECT_EQ(line, check_line(platform::security::polkit_admin_action)) << r.answer;
    }
}

TEST_F(Polkit, WithoutAnAuthorityNoInteractionIsPossible)
{
    bus.stop_logind();
    EXPECT_FALSE(platform::security::polkit_available());
    EXPECT_EQ(platform::security::create_authorization("right", "prompt"),
              platform::security::authorization_interaction_not_allowed);
}

TEST_F(Polkit, TheAdministratorRightIsTheActionPkexecRuns)
{
    const platform::security::uid_source previous = platform::security::set_effective_uid_source(&ordinary_user);
    // Any program stands in for pkexec: only the check is looked at here.
    const std::string before = platform::security::set_pkexec_program("/bin/true");
    ASSERT_TRUE(bus.command("answer no"));
    EXPECT_EQ(platform::security::copy_admin_rights(), platform::security::authorization_denied);
    ASSERT_TRUE(bus.command("answer yes"));
    EXPECT_EQ(platform::security::copy_admin_rights(), platform::security::authorization_success);
    for (int i = 0; i < 2; ++i) {
        std::string line;
        ASSERT_TRUE(bus.wait_for("check ", 5000, &line)) << i;
        EXPECT_EQ(line, check_line(platform::security::polkit_run_action)) << i;
    }
    platform::security::set_pkexec_program(before);
    platform::security::set_effective_uid_source(previous);
}

} // namespace
