// The window's weekly upgrade offer (program and translations) and its logo
// menu: language, settings, help, about and close.
#include <qel_ondurix/overview/overview.h>

#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/overview/computer_list.h>
#include <qel_ondurix/overview/overview_clock.h>
#include <qel_ondurix/shell/jox_translations.h>
#include <qel_ondurix/shell/jox_translator.h>

#include <QtUtils/qtutils_messagebox.h>
#include <QtUtils/qtutils_translator.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>

#include <QAction>
#include <QCoreApplication>
#include <QIcon>
#include <QMenu>
#include <QPoint>
#include <QProcess>
#include <QStackedWidget>

#include <ctime>
#include <exception>
#include <memory>

namespace qel_jox {

namespace {

const char upgrade_time_key[] = "Qel Ondurix\\upgrade_time";
const char upgrade_ok_key[] = "Qel Ondurix\\upgrade_ok";
constexpr int64_t week_seconds = 604800;

QString ov_text(const char *text) { return QCoreApplication::translate("overview", text); }

int64_t stored_time(const std::string &text)
{
    // Digits only: anything else (or out of range) counts as never.
    if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
        return 0;
    return std::stoll(text);
}

std::string value_of(const std::map<std::string, std::string> &m, const char *key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

} // namespace

std::function<int64_t()> &overview_clock()
{
    static std::function<int64_t()> clock = [] { return int64_t(std::time(nullptr)); };
    return clock;
}

void reset_overview_clock()
{
    overview_clock() = [] { return int64_t(std::time(nullptr)); };
}

void OverView::upgrade_check()
{
    const int64_t last = stored_time(xstd::get_config_string_ex(xstd::user, upgrade_time_key));
    const std::string ok = xstd::get_config_string_ex(xstd::user, upgrade_ok_key);
    const int64_t now = overview_clock()();
    const int64_t since = now > last ? now - last : last - now;
    if (!ok.empty() || since <= week_seconds)
        return;
    try {
        xstd::set_config_string_ex(xstd::user, upgrade_time_key, std::to_string(now), xstd::file);
    } catch (const std::exception &) {
    }
    auto *checker = new upgrade_checker(this, !translations_auto_defined());
    connect(checker, &upgrade_checker::upgrade_available, this, &OverView::resume_upgrade);
    connect(checker, &upgrade_checker::translations_available, this, &OverView::resume_translations);
}

void OverView::resume_upgrade(std::map<std::string, std::string> info, QByteArray package)
{
    QString extra;
    if (info.count("servers") || info.count("computers")) {
        if (info.count("servers"))
            extra += "\n" + QtUtils::fromUtf8(info["servers"]);
        if (info.count("computers"))
            extra += "\n" + QtUtils::fromUtf8(info["computers"]);
        extra += "\n\n";
    }
    const QString text = ov_text("[]New version <_arg _T=\"version\">%1</_arg> is available.\n<_arg "
                                 "_T=\"fail\">%2</_arg>Do you want to upgrade?")
                             .arg(QtUtils::fromUtf8(value_of(info, "package")), extra);
    bool dont_ask = false;
    // A plain label_text: the server's names stay text.
    const int answer = QtUtils::CheckMessageBox(QMessageBox::Question, windowTitle(), QtUtils::label_text(text),
                                                ov_text("[]Don't show this message again"), dont_ask, this,
                                                QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return;
    if (dont_ask) {
        try {
            xstd::set_config_string_ex(xstd::user, upgrade_ok_key, "false", xstd::file);
        } catch (const std::exception &) {
        }
    }
    download::execute_binary("JOXUpgrade", package);
}

void OverView::resume_translations(std::string name)
{
    bool always = false;
    const int answer = QtUtils::CheckMessageBox(
        QMessageBox::Question, QCoreApplication::applicationName(),
        QtUtils::label_text(ov_text("[]New translations are available.\nDo you want to upgrade?")),
        ov_text("[]Always upgrade translations without this question"), always, this,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        start_settings({"translations", QtUtils::fromUtf8(name), always ? "true" : "false"});
}

void OverView::showLogoMenu(QPoint position)
{
    auto menu = std::make_unique<QMenu>(this);
    QMenu *language = menu->addMenu(ov_text("&Language"));
    QtUtils::TrEngineTranslator::get()->fillMenu(language, true);
    connect(language, &QMenu::triggered, this, &OverView::logoMenuChangeLanguage);
    menu->addAction(QIcon(":/jox_icons/settings_small.png"), ov_text("&Settings"), this, &OverView::logoMenuSettings);
    menu->addSeparator();
    menu->addAction(QIcon(":/jox_icons/help2.png"), ov_text("&Help"), this, &OverView::logoMenuHelp);
    menu->addAction(ov_text("&About"), this, &OverView::logoMenuAbout);
    menu->addAction(QIcon(":/jox_icons/close.png"), ov_text("&Close"), this, &QWidget::close);
    menu->exec(position);
}

void OverView::logoMenuHelp() { jox_main::show_help("overview-main"); }

void OverView::logoMenuAbout()
{
    std::string exe;
    try {
        exe = mirn::expand_filename(mirn::get_exe_path());
    } catch (const std::exception &) {
        return;
    }
    QProcess::startDetached(QtUtils::fromUtf8(exe), {"about"});
}

void OverView::logoMenuSettings() { start_settings({}); }

void OverView::logoMenuChangeLanguage(QAction *action)
{
    if (!action)
        return;
    try {
        xstd::set_config_string_ex(xstd::user, "Language", QtUtils::toUtf8(action->property("lang").toString()),
                                   xstd::file);
    } catch (const std::exception &) {
    }
    jox_main::update_language();
    for (QWidget *page : {ui.sel_computers_widget_login, ui.sel_computers_widget_wait, ui.sel_computers_widget_list,
                          ui.sel_overview_widget})
        page->setProperty("started", false);
    if (comp_list && comp_list->rpc) {
        try {
            comp_list->rpc->co_set_language(QtUtils::currentLanguageCode());
        } catch (const std::exception &) {
        }
    }
    refresh_timer();
}

void OverView::logoMenuPrepare() {}

} // namespace qel_jox
