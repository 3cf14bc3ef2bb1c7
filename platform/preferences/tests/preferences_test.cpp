#include "platform/preferences/preferences.h"

#include "qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace {

using list = std::vector<std::string>;

// Every test runs with its own system root and a locale environment of its
// own making.
class Preferences : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("prefs");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        for (const char *v : vars)
            unsetenv(v);
    }
    void TearDown() override
    {
        unsetenv("QEL_SYSTEM_ROOT");
        for (const char *v : vars)
            unsetenv(v);
        mirn_test::remove_temp_dir(root);
    }
    void write_list(const std::string &content)
    {
        ASSERT_EQ(::mkdir((root + "/Library").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/Library/Preferences").c_str(), 0755), 0);
        std::ofstream(root + "/Library/Preferences/AppleLanguages") << content;
    }

    static constexpr const char *vars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    std::string root;
};

TEST_F(Preferences, LocaleNamesBecomeIdentifiers)
{
    const struct {
        const char *locale;
        const char *id;
    } cases[] = {
        {"pt_BR.UTF-8", "pt-BR"}, {"de_DE@euro", "de-DE"}, {"fr", "fr"},
        {"C", ""},                {"POSIX", ""},           {"C.UTF-8", ""},
        {"", ""},                 {"zh_Hant_TW", "zh-Hant-TW"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(platform::preferences::identifier_from_locale(c.locale), c.id) << c.locale;
}

TEST_F(Preferences, EnvironmentGivesTheListInPrecedenceOrder)
{
    const struct {
        const char *language, *lc_all, *lc_messages, *lang;
        std::optional<list> expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, std::nullopt},
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", list{"pt-BR"}},
        {nullptr, nullptr, "de_DE.UTF-8", "pt_BR.UTF-8", list{"de-DE"}},
        {nullptr, "fr_FR", "de_DE.UTF-8", "pt_BR.UTF-8", list{"fr-FR"}},
        {"ar:de_AT::en", "fr_FR", nullptr, "pt_BR", list{"ar", "de-AT", "en"}},
        {"", nullptr, nullptr, "it_IT", list{"it-IT"}},
        {nullptr, nullptr, nullptr, "C", std::nullopt},
    };
    for (const auto &c : cases) {
        const char *values[] = {c.language, c.lc_all, c.lc_messages, c.lang};
        for (int i = 0; i < 4; ++i) {
            if (values[i])
                setenv(vars[i], values[i], 1);
            else
                unsetenv(vars[i]);
        }
        EXPECT_EQ(platform::preferences::apple_languages(), c.expected)
            << (c.language ? c.language : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST_F(Preferences, ListFileUnderTheRootWinsOverTheEnvironment)
{
    setenv("LANG", "pt_BR.UTF-8", 1);
    write_list("  ja-JP \n\nen-GB\r\n" + std::string(9000, 'x') + "\n");
    EXPECT_EQ(platform::preferences::apple_languages(), (list{"ja-JP", "en-GB"}));
}

TEST_F(Preferences, EmptyListFileGivesAnEmptyList)
{
    setenv("LANG", "pt_BR.UTF-8", 1);
    write_list("");
    EXPECT_EQ(platform::preferences::apple_languages(), list{});
}

} // namespace
