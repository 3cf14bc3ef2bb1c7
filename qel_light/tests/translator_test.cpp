// The process translator before the session layer has started.
#include <qel_light/session/session.h>

#include <gtest/gtest.h>

TEST(Translator, BeforeStartupGivesBackTheSourceText)
{
    std::string out = "stale";
    qel_light::get_translator().translate(out, "session", "[output=gui]has restarted the connection.");
    EXPECT_EQ(out, "[output=gui]has restarted the connection.");
    EXPECT_EQ(qel_light::get_translator().language(), "en");
}
