#include <mirn-rpt/app/translation_recorder.h>
#include <mirn-rpt/core/library_flags.h>

#include <gtest/gtest.h>

namespace {

using recorder = mirn::translation_recorder;
using strings = std::vector<std::string>;

recorder::imagepos at(int x, int y) { return {"translation_sources_image.png", x, y, 30, 10}; }

// Switches the accessor of the output-in-key flag for one scope.
class output_in_key {
public:
    explicit output_in_key(bool on) : m_saved(mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id)
    {
        mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id = on ? +[] { return true; } : +[] { return false; };
    }
    ~output_in_key() { mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id = m_saved; }

private:
    bool (*m_saved)();
};

std::string document(recorder& r, strings* messages = nullptr, std::vector<recorder::source>* sources = nullptr)
{
    mirn::netbuf out;
    r.finish(out, messages, sources);
    return out.to_string();
}

TEST(TranslationRecorder, RecordTellsWhatHappenedToEachText)
{
    const output_in_key flag(false);
    const auto image = at(1, 2);
    struct step {
        const char* raw;
        const recorder::imagepos* image;
        const char* context;
        const char* comment;
    };
    const struct {
        const char* name;
        std::vector<step> steps;
        strings messages;
        std::size_t keys;
        std::size_t stored; // sources under the first key
    } cases[] = {
        {"empty cString", {{"[ctx=main]", nullptr, "dflt", nullptr}}, {"error: empty cString in context [main]"}, 0, 0},
        {"conversion failure", {{"[ctx=main]a </b> c", nullptr, "dflt", nullptr}},
         {"error: cannot convert [a </b> c] to translation source"}, 0, 0},
        {"raw arguments warned once", {{"Connect to %1 or %1 {{x}}", nullptr, "main", nullptr}},
         {"warning: translator will see raw (unchecked) arguments [Connect to %1 or %1 {{x}}]",
          "info: added translation source for [main /// Connect to %1 or %1 {{x}}]"},
         1, 1},
        {"empty context", {{"Hello", nullptr, nullptr, nullptr}},
         {"warning: empty context for [Hello]", "info: added translation source for [ /// Hello]"}, 1, 1},
        {"repetition in the same place", {{"Hello", &image, "main", nullptr}, {"Hello", &image, "main", nullptr}},
         {"info: added translation source for [main /// Hello]"}, 1, 1},
        {"further occurrence elsewhere", {{"Hello", &image, "main", nullptr}, {"Hello", nullptr, "main", nullptr}},
         {"info: added translation source for [main /// Hello]"}, 1, 2},
        {"clash keeps the first",
         {{"Hello", nullptr, "main", "one"}, {"Hello", nullptr, "main", "two"}},
         {"info: added translation source for [main /// Hello]",
          "error: translation clash [\n<translationSource><context>main</context>\n<cString>Hello</cString>\n"
          "<alias></alias>\n<nullTranslation>Hello</nullTranslation>\n<forTranslator>Hello</forTranslator>\n"
          "<simplified>Hello</simplified>\n<output>gui</output>\n<importance></importance>\n"
          "<comment>one</comment>\n</translationSource>\n] != [\n<translationSource><context>main</context>\n"
          "<cString>Hello</cString>\n<alias></alias>\n<nullTranslation>Hello</nullTranslation>\n"
          "<forTranslator>Hello</forTranslator>\n<simplified>Hello</simplified>\n<output>gui</output>\n"
          "<importance></importance>\n<comment>two</comment>\n</translationSource>\n]"},
         1, 1},
    };
    for (const auto& c : cases) {
        recorder r(false);
        for (const auto& s : c.steps)
            r.record(s.raw, s.image, s.context, s.comment, "gui", nullptr);
        EXPECT_EQ(r.messages, c.messages) << c.name;
        EXPECT_EQ(r.sources.size(), c.keys) << c.name;
        EXPECT_EQ(r.empty(), c.keys == 0) << c.name;
        if (!r.sources.empty()) {
            EXPECT_EQ(r.sources.begin()->second.size(), c.stored) << c.name;
            EXPECT_EQ(r.sources.begin()->second.front().comment, c.steps.front().comment ? c.steps.front().comment : "")
                << c.name;
        }
    }
}

TEST(TranslationRecorder, FieldsComeFromTheOptionsAndTheRenderings)
{
    const output_in_key flag(false);
    recorder r(false);
    const std::map<std::string, std::string> at_hand{{"de", "&Öffnen"}};
    r.record("[ctx=menu|comment=File menu|importance=high|alias=open]Open", nullptr, "main", "dflt", "gui", &at_hand);
    r.record("Save &As", nullptr, "menu", nullptr, "gui", nullptr);
    ASSERT_EQ(r.sources.size(), 2u);
    const auto& open = r.sources.at("menu /// Open").front();
    EXPECT_EQ(open.context, "menu");
    EXPECT_EQ(open.comment, "File menu");
    EXPECT_EQ(open.importance, "high");
    EXPECT_EQ(open.alias, "open");
    EXPECT_EQ(open.output, "gui");
    EXPECT_EQ(open.fromTranslator, at_hand);
    const auto& save = r.sources.at("menu /// Save <s/>As").front();
    EXPECT_EQ(save.nullTranslation, "Save &As");
    EXPECT_EQ(save.simplified, "_s_ Save As");
    EXPECT_TRUE(save.image.file.empty());
}

TEST(TranslationRecorder, KeyCarriesTheOutputOnlyWithTheFlag)
{
    for (bool on : {false, true}) {
        const output_in_key flag(on);
        recorder r(false);
        r.record("Hello", nullptr, "main", nullptr, "gui", nullptr);
        r.record("[output=html]Hello", nullptr, "main", nullptr, "gui", nullptr);
        const std::string lead = on ? "gui /// main /// " : "main /// ";
        ASSERT_FALSE(r.messages.empty());
        EXPECT_EQ(r.messages.front(), "info: added translation source for [" + lead + "Hello]") << on;
        // With the output in the key the html text is a key of its own;
        // without it the two clash.
        EXPECT_EQ(r.sources.size(), on ? 2u : 1u) << on;
        EXPECT_EQ(r.sources.begin()->first, lead + "Hello") << on;
        ASSERT_EQ(r.messages.size(), 2u);
        EXPECT_EQ(r.messages[1].rfind(on ? "info:" : "error: translation clash", 0), 0u) << r.messages[1];
    }
}

TEST(TranslationRecorder, CleanupKeepsPlacedSourcesAndWarnsOfUnplacedKeys)
{
    const output_in_key flag(false);
    const auto image = at(5, 6);
    for (bool expect : {false, true}) {
        recorder r(expect);
        r.record("Placed", nullptr, "main", nullptr, "gui", nullptr);
        r.record("Placed", &image, "main", nullptr, "gui", nullptr);
        r.record("Loose", nullptr, "main", nullptr, "gui", nullptr);
        r.messages.clear();
        std::vector<recorder::source> sources;
        strings messages;
        document(r, &messages, &sources);
        ASSERT_EQ(sources.size(), 2u);
        EXPECT_EQ(sources[0].cString, "Loose");
        EXPECT_EQ(sources[1].image.x, 5);
        const strings warned = expect ? strings{"warning: no image for [main /// Loose]"} : strings{};
        EXPECT_EQ(messages, warned);
        // A second finish writes the same and repeats the warning.
        strings again;
        std::vector<recorder::source> more;
        document(r, &again, &more);
        EXPECT_EQ(more.size(), 2u);
        EXPECT_EQ(again.size(), expect ? 2u : 0u);
    }
}

TEST(TranslationRecorder, DocumentIsWrittenByteForByte)
{
    const output_in_key flag(false);
    recorder r(false);
    r.module_name = "m<1>";
    r.program_name = "QelOndurix";
    r.plugin_name = "";
    r.version = "1.2";
    r.platform = "mac \"x\"";
    r.translation_version = "7";
    r.temporary = true;
    r.contexts["main"].importance = "high";
    r.contexts["a&b"].importance = "";
    const auto image = at(1, 2);
    const std::map<std::string, std::string> at_hand{{"de", "Tschüss & <weg>"}, {"en", "Bye"}, {"fr", "Bye"}};
    r.record("[comment=c&d|alias=al]Bye", &image, "main", nullptr, "gui", &at_hand);
    r.record("Hello", nullptr, "main", nullptr, "gui", nullptr);
    const std::string expected =
        "<translationSources moduleName=\"m&lt;1&gt;\" programName=\"QelOndurix\" pluginName=\"\" version=\"1.2\" "
        "platform=\"mac &quot;x&quot;\" translationVersion=\"7\" temporary=\"1\"><contexts>"
        "<context name=\"a&amp;b\"><importance></importance>\n</context>"
        "<context name=\"main\"><importance>high</importance>\n</context></contexts>"
        "\n<translationSource><context>main</context>\n<cString>Bye</cString>\n<alias>al</alias>\n"
        "<nullTranslation>Bye</nullTranslation>\n<forTranslator>Bye</forTranslator>\n"
        "<simplified>Bye</simplified>\n<output>gui</output>\n<importance></importance>\n"
        "<comment>c&amp;d</comment>\n<image file=\"translation_sources_image.png\" x=\"1\" y=\"2\" w=\"30\" h=\"10\"/>"
        "<fromTranslator languageCode=\"de\">Tschüss &amp; &lt;weg&gt;</fromTranslator></translationSource>\n"
        "\n<translationSource><context>main</context>\n<cString>Hello</cString>\n<alias></alias>\n"
        "<nullTranslation>Hello</nullTranslation>\n<forTranslator>Hello</forTranslator>\n"
        "<simplified>Hello</simplified>\n<output>gui</output>\n<importance></importance>\n<comment></comment>\n"
        "<image file=\"\" x=\"\" y=\"\" w=\"\" h=\"\"/></translationSource>\n</translationSources>";
    EXPECT_EQ(document(r), expected);
}

TEST(TranslationRecorder, EmptyRecorderWritesHeaderAndContextsOnly)
{
    recorder r(true);
    r.contexts["c"].importance = "low";
    strings messages{"old"};
    EXPECT_EQ(document(r, &messages),
              "<translationSources moduleName=\"\" programName=\"\" pluginName=\"\" version=\"\" platform=\"\" "
              "translationVersion=\"\" temporary=\"\"><contexts><context name=\"c\"><importance>low</importance>\n"
              "</context></contexts></translationSources>");
    EXPECT_TRUE(messages.empty());
}

} // namespace
