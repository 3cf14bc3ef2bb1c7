// The translator at start-up: the context map, shipped data and local
// substitutions, the remembered language, the recording mode, and the
// online help's address as the default handler receives it.
// First: the process header has a member named like a Qt keyword.
#include <mirn-rpt/data/process.h>

#include "qt_app.h"
#include "shell_root.h"

#include <qel_ondurix/shell/jox_translations.h>
#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/shell/jox_version.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/tr_engine_packet.h>
#include <support/log_capture.h>

#include <QtUtils/qtutils_translator.h>

#include <QCoreApplication>

namespace {

class Translator : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        ondurix_test::qt_app();
        write(root + "/Library/Preferences/AppleLanguages", "de-AT\nen\n");
        // Shipped data: German and English, one text of the "main" context.
        mirn::tr_engine shipped;
        shipped.sequence = "shipped-1";
        shipped.languages = {{"de", {{"NAME", "German"}, {"MATCH_MAC", "de"}}}, {"en", {{"NAME", "English"}}}};
        shipped.tables["gui"]["main"]["Hello"]["de"] = "Hallo";
        std::string packet;
        mirn_packet<mirn::tr_engine>::push(packet, shipped);
        write(install + "/translations/translations", packet);
    }
    static std::string language() { return xstd::get_config_string_ex(xstd::user, "Language"); }
    static QtUtils::TrEngineTranslator &translator() { return *QtUtils::TrEngineTranslator::get(); }
};

TEST_F(Translator, QtContextsAreAnsweredFromTheirTranslationContexts)
{
    const std::pair<std::string, std::string> expected[] = {
        {"QMessageBox", "standard dialogs"},
        {"QFileDialog", "standard dialogs"},
        {"QShortcut", "standard dialogs"},
        {"QFileSystemModel", "standard dialogs"},
        {"QDirModel", "standard dialogs"},
        {"QLineEdit", "standard dialogs"},
        {"QTextControl", "standard dialogs"},
        {"QUnicodeControlCharacterMenu", "standard dialogs"},
        {"QLibrary", "standard dialogs"},
        {"QDialogButtonBox", "standard buttons"},
        {"SessionHistory", "history"},
        {"SessionHistoryDialog", "history"},
        {"qel_jox::SessionHistoryWidget", "history"},
        {"gui_local_grant", "grant"},
        {"grantAccess", "grant"},
        {"qel_jox::GrantRemoteAccess", "grant"},
        {"qel_jox::ConnectionInfo", "settings"},
        {"connectionInfo", "settings"},
        {"Access Password", "password"},
        {"qel_jox", "main"},
        {"qel_jox::Connections", "main"},
        {"qel_jox::CtrlConnection", "main"},
        {"qel_jox::Gui", "about"},
        {"qel_jox::download", "download"},
        {"qel_jox::QelLight", "light"},
        {"qel_jox::OverView", "overview"},
        {"computer_list", "overview"},
        {"qel_jox::OneTimePasswords", "onetime"},
        {"ShareActionOv", "overview"},
        {"jox_about", "about"},
        {"qel_jox::about", "about"},
        {"qel_jox::QuickStart", "quickstart"},
        {"quickStart", "quickstart"},
        {"JOXShareInfo", "shares"},
        {"qel_jox::ShareSettings", "shares"},
        {"ShareAction", "settings"},
        {"newPasswords", "onetime"},
        {"tray_icon", "tray"},
        {"tray_icon_notify", "tray"},
        {"qel_light::main_dlg", "qel_light"},
        {"light_main", "qel_light"},
    };
    jox_main::install_translator(false);
    const auto &aliases = QtUtils::contextAliases();
    for (const auto &[from, to] : expected) {
        const auto found = aliases.find(from);
        ASSERT_NE(found, aliases.end()) << from;
        EXPECT_EQ(found->second, to) << from;
    }
    EXPECT_EQ(jox_main::context_map().size(), std::size(expected));
    EXPECT_EQ(QCoreApplication::translate("qel_jox", "Hello"), QString("Hallo"));
}

TEST_F(Translator, FirstStartStoresTheSystemMatchAndLaterStartsKeepIt)
{
    translator().setLanguage("");
    ASSERT_EQ(language(), "");
    jox_main::install_translator(false);
    EXPECT_EQ(language(), "de");
    write(root + "/Library/Preferences/AppleLanguages", "en\n");
    jox_main::install_translator(false);
    EXPECT_EQ(language(), "de") << "a later change of the system language is not stored";
    jox_main::update_language();
    EXPECT_EQ(translator().language, "de");
}

TEST_F(Translator, SubstitutesReplaceTheStoredOnesAndDecodePercentEscapes)
{
    const struct {
        const char *file; // null: no file
        std::map<std::string, std::string> substitutions;
        bool logged_none;
    } cases[] = {
        {"Hallo=Servus%26Co&Qel%20Ondurix=Rave", {{"Hallo", "Servus&Co"}, {"Qel Ondurix", "Rave"}}, false},
        {nullptr, {}, true},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(install + "/translations/substitutes.txt");
        if (c.file)
            write(install + "/translations/substitutes.txt", c.file);
        mirn_test::log_capture log;
        jox_main::install_translator(false);
        EXPECT_EQ(translator().engine.substitutions, c.substitutions) << (c.file ? c.file : "none");
        EXPECT_EQ(log.has("translations: no substitutes"), c.logged_none);
    }
    write(install + "/translations/substitutes.txt", "Hallo=Servus%26Co");
    jox_main::install_translator(false);
    EXPECT_EQ(QCoreApplication::translate("qel_jox", "Hello"), QString("Servus&Co"));
}

TEST_F(Translator, DamagedShippedDataLeavesTheEngineEmpty)
{
    write(install + "/translations/translations", "\x05garbage");
    mirn_test::log_capture log;
    mirn::tr_engine engine;
    engine.sequence = "old";
    qel_jox::translations_get(engine, false);
    EXPECT_TRUE(log.has("failed to get translations"));
    EXPECT_EQ(engine.sequence, "");
    EXPECT_TRUE(engine.tables.empty());
}

TEST_F(Translator, RecordingModeLoadsNoDataAndLeavesTheLanguageAlone)
{
    xstd::set_config_string_ex(xstd::system, "translate", "true", xstd::file);
    translator().engine = mirn::tr_engine();
    translator().engine.sequence = "before";
    mirn_test::log_capture log;
    jox_main::install_translator(false);
    EXPECT_EQ(language(), "");
    EXPECT_EQ(translator().engine.sequence, "before");
    EXPECT_FALSE(log.has("failed to get translations"));
    EXPECT_FALSE(log.has("no substitutes"));
    EXPECT_EQ(QtUtils::contextAliases().at("tray_icon"), "tray");
}

class Help : public Translator {
protected:
    void SetUp() override
    {
        Translator::SetUp();
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        std::filesystem::create_directories(root + "/var/log");
        jox_main::install_translator(false);
        translator().setLanguage("de");
        ASSERT_EQ(translator().language, "de");
    }
    // What the default handler received, once it has.
    std::string opened()
    {
        const std::string path = root + "/var/log/open.args";
        net_test::eventually([&] { return std::filesystem::exists(path); });
        return read(path);
    }
};

TEST_F(Help, QueryIsByteExactWithTheCustomisationEncoded)
{
    const std::string base = std::string("https://help.qel-ondurix.invalid/r301?program=qel-ondurix&platform=mac&os=") +
                             mirn::os_version() + "&version=4.4.1823.32&topic=grant_user&language=de";
    const struct {
        const char *customization; // null: no file
        std::string tail;
    } cases[] = {
        {"Acme Corp/\xc3\xa9-1_x", "&custom=Acme+Corp%2f%c3%a9%2d1_x"},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(install + "/customization.txt");
        std::filesystem::remove(root + "/var/log/open.args");
        if (c.customization)
            write(install + "/customization.txt", c.customization);
        EXPECT_EQ(jox_main::help_address("grant_user"), base + c.tail);
        jox_main::show_help("grant_user");
        EXPECT_EQ(opened(), "--\n" + base + c.tail + "\n");
    }
}

TEST_F(Help, AMissingHandlerIsIgnored)
{
    std::filesystem::remove(root + "/usr/bin/open");
    EXPECT_NO_THROW(jox_main::show_help("how_it_works"));
}

} // namespace
