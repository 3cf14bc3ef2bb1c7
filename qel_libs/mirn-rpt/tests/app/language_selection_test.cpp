#include "app_root.h"

#include <mirn-rpt/app/language_selection.h>
#include <mirn-rpt/core/exception.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using strings = std::vector<std::string>;

mirn::tr_engine engine_with(const mirn::tr_engine::languages_t& languages, const strings& translated)
{
    mirn::tr_engine e;
    e.languages = languages;
    for (const auto& code : translated)
        e.tables["gui"]["main"]["Open"][code] = "Open in " + code;
    return e;
}

class LanguageSelection : public app_test::root_test {
protected:
    // The system's preferred languages, most wanted first.
    void prefer(const strings& ids)
    {
        const std::string dir = root + "/Library/Preferences";
        ::mkdir((root + "/Library").c_str(), 0755);
        ::mkdir(dir.c_str(), 0755);
        std::ofstream f(dir + "/AppleLanguages");
        for (const auto& id : ids)
            f << id << "\n";
    }
};

TEST_F(LanguageSelection, GetLanguageFindsByCodeNameOrNativeName)
{
    const auto e = engine_with({{"de", {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "100"}}},
                                {"ar", {{"NAME", "Arabic"}, {"NATIVE", "العربية"}, {"LAYOUT", "RTL"}}},
                                {"xx", {}},
                                {"yy", {{"PRIORITY", "high"}, {"LAYOUT", "rtl"}}}},
                               {});
    const struct {
        const char* asked;
        bool found;
        const char *code, *name, *native;
        int priority;
        bool rtl;
    } cases[] = {
        {"de", true, "de", "German", "Deutsch", 100, false},
        {"German", true, "de", "German", "Deutsch", 100, false},
        {"Deutsch", true, "de", "German", "Deutsch", 100, false},
        {"العربية", true, "ar", "Arabic", "العربية", 0, true},
        {"xx", true, "xx", "xx", "xx", 0, false},
        {"yy", true, "yy", "yy", "yy", 0, false},
        {"", false, "-", "-", "-", -1, false},
        {"fr", false, "-", "-", "-", -1, false},
        {"german", false, "-", "-", "-", -1, false},
    };
    for (const auto& c : cases) {
        std::string code = "-", name = "-", native = "-";
        int priority = -1;
        bool rtl = false;
        EXPECT_EQ(e.get_language(c.asked, &code, &name, &native, &priority, &rtl), c.found) << c.asked;
        EXPECT_EQ(code, c.code) << c.asked;
        EXPECT_EQ(name, c.name) << c.asked;
        EXPECT_EQ(native, c.native) << c.asked;
        EXPECT_EQ(priority, c.priority) << c.asked;
        EXPECT_EQ(rtl, c.rtl) << c.asked;
    }
    EXPECT_TRUE(e.get_language("Arabic", nullptr, nullptr, nullptr, nullptr, nullptr));
}

TEST_F(LanguageSelection, TranslatedLanguagesAlwaysOfferEnglish)
{
    const struct {
        strings translated;
        std::set<std::string> expected;
    } cases[] = {
        {{}, {"en"}},
        {{"de", "fr", ""}, {"de", "en", "fr"}},
        {{"en"}, {"en"}},
    };
    for (const auto& c : cases) {
        std::set<std::string> out;
        engine_with({}, c.translated).get_languages(out);
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(LanguageSelection, MenuListGroupsByPriorityWithOneSeparator)
{
    const mirn::tr_engine::languages_t table = {
        {"de", {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "100"}}},
        {"en", {{"NAME", "English"}, {"PRIORITY", "100"}}},
        {"fr", {{"NAME", "French"}, {"NATIVE", "Français"}}},
        {"ja", {{"NAME", "Japanese"}, {"NATIVE", "日本語"}, {"PRIORITY", "50"}}},
        {"zz", {{"NAME", "French"}, {"NATIVE", "Zed"}}},
    };
    const struct {
        strings translated;
        strings expected;
    } cases[] = {
        {{"de", "fr", "ja", "it"}, {"English", "Deutsch", "-", "日本語", "Français"}},
        {{"fr", "ja"}, {"English", "-", "日本語", "Français"}},
        {{"de"}, {"English", "Deutsch"}},
        {{"fr", "zz"}, {"English", "-", "Zed"}},
    };
    for (const auto& c : cases) {
        strings out;
        engine_with(table, c.translated).get_languages_nice(out, 100);
        EXPECT_EQ(out, c.expected);
    }
    strings low;
    auto no_high = table;
    no_high.erase("de");
    no_high["en"].erase("PRIORITY");
    engine_with(no_high, {"fr", "ja"}).get_languages_nice(low, 100);
    EXPECT_EQ(low, (strings{"日本語", "English", "Français"}));
}

TEST_F(LanguageSelection, MatchOrderPutsFollowersAfterTheLanguageTheyName)
{
    const struct {
        mirn::tr_engine::languages_t table;
        strings expected;
    } cases[] = {
        {{{"a", {}}, {"b", {}}, {"c", {}}}, {"a", "b", "c"}},
        {{{"a", {}}, {"b", {}}, {"c", {{"MATCH_MAC_AFTER", "a"}}}}, {"a", "c", "b"}},
        // "z" is not in the table: "a" sorts under the path z, a.
        {{{"a", {{"MATCH_MAC_AFTER", "z"}}}, {"b", {}}}, {"b", "a"}},
        // A loop ends after its depth limit and still sorts definitely.
        {{{"a", {{"MATCH_MAC_AFTER", "b"}}}, {"b", {{"MATCH_MAC_AFTER", "a"}}}, {"c", {}}}, {"a", "b", "c"}},
        {{{"a", {}}, {"b", {{"MATCH_MAC_AFTER", "a"}}}, {"c", {{"MATCH_MAC_AFTER", "a"}}}, {"d", {}}},
         {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        strings out;
        mirn::fetch_sorted_languages(out, c.table, "MATCH_MAC");
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(LanguageSelection, SystemMatchFollowsTheFirstPreferredLanguage)
{
    const mirn::tr_engine::languages_t table = {
        {"br", {{"MATCH_MAC", "pt-BR|pt_BR"}}},
        {"pt", {{"MATCH_MAC", "pt||"}}},
        {"de", {{"MATCH_MAC", "de"}}},
        {"zh", {{"MATCH_MAC", "zh-Hant"}}},
    };
    const struct {
        strings preferred;
        bool allow_default;
        bool result;
        const char* out;
    } cases[] = {
        {{"pt-BR"}, false, true, "br"},
        {{"pt_BR"}, false, true, "br"},
        {{"pt-PT"}, false, true, "pt"},
        {{"pt"}, false, true, "pt"},
        {{"de-AT"}, false, true, "de"},
        {{"zh-Hant-TW"}, false, true, "zh"},
        {{"zh"}, false, false, "untouched"},
        {{"dee"}, false, false, "untouched"},
        {{"fr", "de"}, false, false, "untouched"},
        {{"fr", "de"}, true, true, "en"},
        {{"", "de"}, false, true, "de"},
        {{}, false, false, "untouched"},
        {{}, true, true, "en"},
    };
    for (const auto& c : cases) {
        prefer(c.preferred);
        std::string out = "untouched";
        EXPECT_EQ(mirn::match_system(out, table, c.allow_default, false, nullptr), c.result)
            << (c.preferred.empty() ? "-" : c.preferred.front());
        EXPECT_EQ(out, c.out) << (c.preferred.empty() ? "-" : c.preferred.front());
    }
    // pt-BR against a table where "pt" comes first in match order.
    prefer({"pt-BR"});
    std::string out;
    EXPECT_TRUE(mirn::match_system(out, {{"a", {{"MATCH_MAC", "pt"}}}, {"b", {{"MATCH_MAC", "pt-BR"}}}}, false,
                                   false, nullptr));
    EXPECT_EQ(out, "a");
}

TEST_F(LanguageSelection, SystemMatchReadsTheLocaleWithoutAList)
{
    unsetenv("LANGUAGE");
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "pt_BR.UTF-8", 1);
    mirn::tr_engine e;
    e.languages = {{"br", {{"MATCH_MAC", "pt-BR"}}}};
    std::string out;
    EXPECT_TRUE(mirn::match_system(out, e, false, false, nullptr));
    EXPECT_EQ(out, "br");
    setenv("LANG", "C", 1);
    out = "untouched";
    EXPECT_FALSE(mirn::match_system(out, e, false, false, nullptr));
    EXPECT_EQ(out, "untouched");
    EXPECT_TRUE(mirn::match_system(out, e, true, false, nullptr));
    EXPECT_EQ(out, "en");
    unsetenv("LANG");
}

TEST_F(LanguageSelection, RawTranslateUsesTheStringsOwnOptions)
{
    mirn::tr_engine e;
    e.tables["gui"]["main"]["Open"]["de"] = "Öffnen";
    e.tables["html"]["other"]["Open"]["de"] = "<b>Öffnen</b>";
    e.tables["gui"]["main"]["Close"][""] = "Schließen";
    EXPECT_EQ(e.translate("Open", "main", "gui", "de", false), "Öffnen");
    EXPECT_EQ(e.translate("[ctx=other|output=html]Open", "main", "gui", "de", false), "<b>Öffnen</b>");
    EXPECT_EQ(e.translate("Close", "main", "gui", "de", true), "Schließen");
    EXPECT_THROW(e.translate("Close", "main", "gui", "de", false), mirn::exception);
    EXPECT_THROW(e.translate("Open", "elsewhere", "gui", "de", false), mirn::exception);
}

TEST_F(LanguageSelection, NullTranslationRendersOrLeavesTheRawString)
{
    const struct {
        const char* raw;
        const char* output;
        bool strip;
        bool ok;
        const char* out;
    } cases[] = {
        {"Open &File", "gui", false, true, "Open &File"},
        {"Open &File", "gui", true, true, "Open File"},
        {"[output=html]a<br/>b", "gui", false, true, "a<br/>b"},
        {"[ctx=x]a </b> c", "gui", false, false, "[ctx=x]a </b> c"},
    };
    for (const auto& c : cases) {
        std::string s = c.raw;
        EXPECT_EQ(mirn::null_translation(s, c.output, c.strip), c.ok) << c.raw;
        EXPECT_EQ(s, c.out) << c.raw;
    }
}

TEST_F(LanguageSelection, OptionsReadBackOrEmpty)
{
    mirn::tr_cstring cs;
    mirn::tr_options options;
    mirn::extract_cstring_from_raw("[comment=c1|importance=high|alias=al]x", cs, options, nullptr, nullptr, nullptr);
    EXPECT_EQ(mirn::cstring_comment(options), "c1");
    EXPECT_EQ(mirn::cstring_importance(options), "high");
    EXPECT_EQ(mirn::cstring_alias(options), "al");
    mirn::tr_options none;
    EXPECT_EQ(mirn::cstring_comment(none), "");
    EXPECT_EQ(mirn::cstring_importance(none), "");
    EXPECT_EQ(mirn::cstring_alias(none), "");
}

} // namespace
