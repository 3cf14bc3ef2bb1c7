// The Qt translator over the translation engine and the capture mode's
// translate calls.
#include "qt_environment.h"

#include <QtUtils/qtutils_translation_call.h>
#include <QtUtils/qtutils_translator.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QProcess>

#include <sys/stat.h>

#include <fstream>

namespace {

using QtUtils::TrEngineTranslator;

mirn::tr_engine fixture_engine()
{
    mirn::tr_engine e;
    e.languages = {
        {"de", {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "100"}, {"MATCH_MAC", "de"}}},
        {"en", {{"NAME", "English"}, {"PRIORITY", "100"}, {"MATCH_MAC", "en"}}},
        {"fr", {{"NAME", "French"}, {"NATIVE", "Français"}, {"MATCH_MAC", "fr"}}},
        {"ar", {{"NAME", "Arabic"}, {"NATIVE", "العربية"}, {"LAYOUT", "RTL"}, {"MATCH_MAC", "ar"}}},
    };
    for (const char *code : {"de", "fr", "ar"})
        e.tables["gui"]["main"]["Open"][code] = std::string("Open-") + code;
    e.tables["gui"]["main"]["Open"]["de"] = "Öffnen";
    e.substitutions["Product"] = "QelOndurix";
    return e;
}

// The system's preferred languages come from a list under a root of the
// test's own.
class Translator : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("QEL_SYSTEM_ROOT", root.path().c_str(), 1);
        ::mkdir((root.path() + "/Library").c_str(), 0755);
        ::mkdir((root.path() + "/Library/Preferences").c_str(), 0755);
        prefer("fr-CA");
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }
    void TearDown() override
    {
        // Other tests of this program see Qt's own texts again.
        auto *t = TrEngineTranslator::get();
        QCoreApplication::removeTranslator(t);
        t->installed = false;
        unsetenv("QEL_SYSTEM_ROOT");
        QApplication::setLayoutDirection(Qt::LeftToRight);
    }
    void prefer(const std::string &id) { std::ofstream(root.path() + "/Library/Preferences/AppleLanguages") << id; }

    qtutils_test::temp_dir root;
};

class signal_log : public QObject {
public:
    explicit signal_log(TrEngineTranslator *t)
    {
        connect(t, &TrEngineTranslator::retranslateUi, this, [this] { order.push_back("ui"); });
        connect(t, &TrEngineTranslator::retranslateFlipUi, this, [this] { order.push_back("flip"); });
    }
    std::vector<std::string> order;
};

TEST_F(Translator, RequestedLanguageResolvesByCodeOrNameElseTheSystemMatch)
{
    auto *t = TrEngineTranslator::get();
    t->useEngine(fixture_engine(), false);
    const struct {
        const char *preferred;
        const char *requested;
        const char *language;
    } cases[] = {
        {"fr-CA", "de", "de"},      {"fr-CA", "German", "de"}, {"fr-CA", "Deutsch", "de"},
        {"fr-CA", "العربية", "ar"}, {"fr-CA", "Klingon", "fr"}, {"fr-CA", "", "fr"},
        {"ja-JP", "Klingon", "en"},
    };
    for (const auto &c : cases) {
        prefer(c.preferred);
        t->setLanguage(c.requested);
        EXPECT_EQ(t->language, c.language) << c.requested;
        EXPECT_EQ(t->requestedLanguage, c.requested);
    }
}

TEST_F(Translator, TranslatesThroughTheApplicationWithAliasesAndFallback)
{
    auto *t = TrEngineTranslator::get();
    t->useEngine(fixture_engine(), false);
    t->setLanguage("de");
    QtUtils::mapContext("OldMain", "main");
    const struct {
        const char *context;
        const char *source;
        const char *shown;
    } cases[] = {
        {"main", "Open", "Öffnen"},
        {"OldMain", "Open", "Öffnen"},
        {"other", "Open", "Open"},
        {"main", "Save &As", "Save &As"},
        {"main", "Product", "QelOndurix"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QCoreApplication::translate(c.context, c.source).toStdString(), c.shown) << c.source;
    t->setLanguage("fr");
    EXPECT_EQ(QCoreApplication::translate("OldMain", "Open").toStdString(), "Open-fr");
}

TEST_F(Translator, RightToLeftLanguageStaysLeftToRight)
{
    auto *t = TrEngineTranslator::get();
    t->useEngine(fixture_engine(), false);
    {
        signal_log log(t);
        QApplication::setLayoutDirection(Qt::RightToLeft);
        t->setLanguage("ar");
        EXPECT_EQ(log.order, (std::vector<std::string>{"ui", "flip"}));
        EXPECT_EQ(QApplication::layoutDirection(), Qt::LeftToRight);
    }
    signal_log log(t);
    t->setLanguage("ar");
    EXPECT_EQ(log.order, (std::vector<std::string>{"ui"}));
    EXPECT_EQ(t->language, "ar");
}

TEST_F(Translator, LanguageMenuHasOneCheckedEntryAndTheSeparatorRule)
{
    auto *t = TrEngineTranslator::get();
    t->useEngine(fixture_engine(), false);
    t->setLanguage("de");
    QMenu menu;
    t->fillMenu(&menu, true);
    const QList<QAction *> actions = menu.actions();
    ASSERT_EQ(actions.size(), 5);
    const struct {
        bool separator;
        const char *lang;
        const char *object_name;
        bool checked;
        QString text;
    } expected[] = {
        {false, "en", "en", false, TrEngineTranslator::chooserEntry(false, "English", "English")},
        {false, "de", "de", true, TrEngineTranslator::chooserEntry(false, "Deutsch", "German")},
        {true, "", "", false, QString()},
        {false, "ar", "ar", false, TrEngineTranslator::chooserEntry(true, "العربية", "Arabic")},
        {false, "fr", "", false, TrEngineTranslator::chooserEntry(false, "Français", "French")},
    };
    for (int i = 0; i < 5; ++i) {
        const auto &e = expected[i];
        EXPECT_EQ(actions[i]->isSeparator(), e.separator) << i;
        if (e.separator)
            continue;
        EXPECT_EQ(actions[i]->property("lang").toString().toStdString(), e.lang) << i;
        EXPECT_EQ(actions[i]->objectName().toStdString(), e.object_name) << i;
        EXPECT_TRUE(actions[i]->isCheckable()) << i;
        EXPECT_EQ(actions[i]->isChecked(), e.checked) << i;
        EXPECT_EQ(actions[i]->text(), e.text) << i;
    }
    QMenu plain;
    t->fillMenu(&plain, false);
    for (QAction *a : plain.actions())
        EXPECT_FALSE(a->isCheckable());
}

TEST(TranslatorText, DirectionMarksAndTheChooserEntry)
{
    EXPECT_EQ(QtUtils::forceDirection(true, QString()), QString());
    EXPECT_EQ(QtUtils::forceDirection(false, QString()), QString());
    EXPECT_EQ(QtUtils::forceDirection(true, "x"), QString(QChar(0x202B)) + "x" + QChar(0x202C));
    EXPECT_EQ(QtUtils::forceDirection(false, "x"), QString(QChar(0x202A)) + "x" + QChar(0x202C));
    const QString german = TrEngineTranslator::chooserEntry(false, "Deutsch", "German");
    EXPECT_EQ(german.toUtf8().toStdString(), "\u202A"
                                             "Deutsch \u202A(German)\u202C\u202C");
    const QString arabic = TrEngineTranslator::chooserEntry(true, "العربية", "Arabic");
    EXPECT_EQ(arabic.toUtf8().toStdString(), "\u202B"
                                             "العربية \u202A(Arabic)\u202C\u202C");
}

class retranslatable : public QObject {
    Q_OBJECT
public:
    int calls = 0;
public slots:
    void retranslateUi() { ++calls; }
};

TEST_F(Translator, TranslateUiConnectsAndOptionallyRunsAtOnce)
{
    auto *t = TrEngineTranslator::get();
    t->useEngine(fixture_engine(), false);
    t->translateUi(nullptr, true);
    retranslatable now, later;
    t->translateUi(&now, true);
    t->translateUi(&later, false);
    EXPECT_EQ(now.calls, 1);
    EXPECT_EQ(later.calls, 0);
    t->setLanguage("fr");
    EXPECT_EQ(now.calls, 2);
    EXPECT_EQ(later.calls, 1);
}

// The first use of the process-wide translator runs in a program of its own.
TEST(TranslatorFirstUse, LanguageSetBeforeTheEngineWaitsForIt)
{
    QProcess helper;
    helper.start(QString::fromStdString(qtutils_test::self_path()), {"tr-first-use"});
    ASSERT_TRUE(helper.waitForFinished(20000));
    EXPECT_EQ(helper.exitCode(), 0) << helper.readAll().toStdString();
}

TEST(TranslationCall, RecorderMarksNumbersAndHints)
{
    const struct {
        const char *source;
        bool numbered;
        const char *shown; // "#" stands for the call number
        const char *hints;
    } cases[] = {
        {"Connect to %1", true, "Connect to _1_ (#)", " (_1_=%1)"},
        {"%1 and %1 of %2", true, "_1_ and _1_ of _2_ (#)", " (_1_=%1) (_2_=%2)"},
        {"Version %10", true, "Version _1_0 (#)", " (_1_=%1)"},
        {"Open &File", true, "Open File (#)", ""},
        {"Alternative", false, "Alternative", ""},
        {"Shifted view", false, "Shifted view", ""},
        {"Ctrl+Q", false, "Ctrl+Q", ""},
        {"+", false, "+", ""},
        {"+1", true, "+1 (#)", ""},
        {"Alt+%1", false, "Alt+_1_", ""},
    };
    for (const auto &c : cases) {
        const uint64_t before = QtUtils::translation_call_count();
        QtUtils::translation_call call("main", c.source, nullptr, nullptr);
        QString hints = "untouched";
        const QString shown = call.recorder_translation(hints);
        std::string expected = c.shown;
        if (auto at = expected.find('#'); at != std::string::npos)
            expected.replace(at, 1, std::to_string(before + 1));
        EXPECT_EQ(shown.toStdString(), expected) << c.source;
        EXPECT_EQ(QtUtils::translation_call_count(), before + (c.numbered ? 1 : 0)) << c.source;
        EXPECT_EQ(hints.toStdString(), *c.hints ? c.hints : "untouched") << c.source;
    }
}

TEST(TranslationCall, NullArgumentsLeaveFieldsEmpty)
{
    QtUtils::translation_call call(nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(call.context, "");
    EXPECT_EQ(call.source_text, "");
    EXPECT_EQ(call.comment, "");
    EXPECT_EQ(call.suffix, "");
    QtUtils::translation_call with_suffix("c", "%1x and %1", "why", "x");
    QString hints;
    const uint64_t n = QtUtils::translation_call_count() + 1;
    EXPECT_EQ(with_suffix.recorder_translation(hints).toStdString(), "_1_ and %1 (" + std::to_string(n) + ")");
    EXPECT_EQ(hints.toStdString(), " (_1_=%1x)");
}

} // namespace

#include "translator_test.moc"
