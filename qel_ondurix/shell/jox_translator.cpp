#include "jox_translator.h"

#include "jox_translations.h"
#include "jox_utils.h"
#include "jox_version.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/process.h>

// After the base library: its process header has a member named like a Qt
// keyword.
#include <QtUtils/qtutils_translation_recorder.h>
#include <QtUtils/qtutils_translator.h>

// The maker's help host, a build setting; the default lies under a domain
// reserved never to resolve.
#ifndef QEL_JOX_HELP_HOST
#define QEL_JOX_HELP_HOST "https://help.qel-ondurix.invalid"
#endif

namespace jox_main {

const std::vector<std::pair<const char *, const char *>> &context_map()
{
    static const std::vector<std::pair<const char *, const char *>> map = {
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
    return map;
}

namespace {

void start_recorder()
{
    mirn::translation_recorder::header header;
    header.module_name = "Qel Ondurix";
    header.program_name = "Qel Ondurix";
    header.version = qel_jox::jox_version();
    header.platform = mirn::platform();
    header.translation_version = qel_jox::jox_trans_version();
    std::map<std::string, mirn::translation_recorder::ctx_data> contexts = {{"standard dialogs", {"low"}}};
    for (const char *hidden : {"light", "download", "list", "QtUtilsTrStatus"})
        contexts[hidden] = {"hidden"};
    QtUtils::enableTranslationRecorder(header, contexts, nullptr);
}

} // namespace

void install_translator(bool flag)
{
    const bool recording = xstd::get_config_string_ex(xstd::system, "translate") == "true";
    for (const auto &[from, to] : context_map())
        QtUtils::mapContext(from, to);
    if (recording) {
        start_recorder();
        return;
    }
    mirn::tr_engine engine;
    qel_jox::translations_get(engine, false);
    try {
        std::string text;
        mirn::get_file(text, jox_utils::get_path_install("translations/substitutes.txt"));
        engine.substitutions = cgi_parse_param(text, '&', '=');
    } catch (const mirn::exception &) {
        mirn::fmt_dbg("translations").fmt_verbose("no substitutes");
    }
    QtUtils::useTrEngine(engine, flag);
    if (xstd::get_config_string_ex(xstd::user, "Language").empty()) {
        try {
            xstd::set_config_string_ex(xstd::user, "Language", QtUtils::TrEngineTranslator::get()->language,
                                       xstd::file);
        } catch (const mirn::exception &e) {
            mirn::fmt_dbg("translations").fmt_verbose("language not stored: %1%", e.description());
        }
    }
}

void update_language()
{
    QtUtils::TrEngineTranslator::get()->setLanguage(xstd::get_config_string_ex(xstd::user, "Language"));
}

std::string help_address(const std::string &topic)
{
    std::string query = "program=qel-ondurix&platform=" + mirn::platform() + "&os=" + mirn::os_version() +
                        "&version=" + qel_jox::jox_version() + "&topic=" + topic +
                        "&language=" + QtUtils::TrEngineTranslator::get()->language;
    try {
        std::string custom;
        mirn::get_file(custom, jox_utils::get_path_install("customization.txt"));
        if (!custom.empty())
            query += "&custom=" + urlencode(custom, urlencode_strict, true);
    } catch (const mirn::exception &) {
        // No customisation: no "custom" field.
    }
    return std::string(QEL_JOX_HELP_HOST) + "/r301?" + query;
}

void show_help(const std::string &topic)
{
    try {
        mirn::generic_open(help_address(topic));
    } catch (...) {
        // Best effort: the help page is not essential.
    }
}

} // namespace jox_main
