#include <qel_ondurix/overview/overview.h>

#include <qel_ondurix/connection/jox_connection_set.h>
#include <qel_ondurix/settings/jox_history.h>
#include <qel_ondurix/settings/jox_update_label.h>
#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>
#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_translator.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_persistent.h>
#include <QtUtils/qtutils_timers.h>
#include <QtUtils/qtutils_translator.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/errlog.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>

namespace qel_jox {

namespace {

QString ov_tr(const char *text) { return QCoreApplication::translate("overview", text); }

QSettings window_settings()
{
    return QSettings(QCoreApplication::organizationName(), QtUtils::applicationName());
}

} // namespace

OverView::OverView(QWidget *parent, void *) : QDialog(parent), def(xstd::user)
{
    QApplication::setQuitOnLastWindowClosed(true);

    ui.setupUi(this);
    ui.ov_overview->clear_selection = true;
    qApp->setStyleSheet(styleSheet());

    if (flag_remove_maximize_button.enabled())
        setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint);
    else
        setWindowFlags(windowFlags() | Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint);

    QtUtils::persistentState(this);
    resize(width() - 12, height() - 42);

    ui.sel_computers->setAttribute(Qt::WA_LayoutUsesWidgetRect);
    ui.sel_overview->setAttribute(Qt::WA_LayoutUsesWidgetRect);

    // The help icons appear a moment later, once the layout has settled.
    for (QLabelEx *label : findChildren<QLabelEx *>()) {
        label->hide();
        label->setType(3);
        connect(label, &QLabelEx::clicked, this, &OverView::show_help);
    }
    QTimer::singleShot(100, this, &OverView::updateme);

    ui.comps_search->setKind(2);
    ui.comps_search->always_show = true;

    QHeaderView *computers = ui.connect_computers->horizontalHeader();
    computers->setSectionResizeMode(0, QHeaderView::Fixed);
    computers->setSectionResizeMode(1, QHeaderView::Stretch);
    for (int column = 2; column <= 5; ++column)
        computers->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    computers->setSectionResizeMode(6, QHeaderView::Fixed);
    computers->setDefaultSectionSize(30);
    QHeaderView *overview = ui.ov_overview->horizontalHeader();
    overview->setSectionResizeMode(0, QHeaderView::Fixed);
    overview->setSectionResizeMode(1, QHeaderView::Stretch);
    overview->setSectionResizeMode(2, QHeaderView::ResizeToContents);
    overview->setSectionResizeMode(3, QHeaderView::Fixed);
    overview->setDefaultSectionSize(30);
    overview->hide();
    ui.ov_overview->column_widths[2] = 120;

    try {
        mirn::ini_sections custom;
        mirn::kvs_load_file(jox_utils::get_path_install("Custom.ini"), custom);
        custom_texts = custom["mycomputers"];
    } catch (...) {
        // Without custom texts the two account links stay hidden.
    }

    connect(ui.sel_computers, &QPushButton::clicked, this, &OverView::show_pane);
    connect(ui.sel_overview, &QPushButton::clicked, this, &OverView::show_pane);

    refresh_signal = new QtUtils::ThrottledSignal(1000, true, false);
    refresh_signal->connectOutput(this, SLOT(refresh_timer()));
    connect_signal = new QtUtils::ThrottledSignal(1000, false, true);
    connect_signal->connectOutput(this, SLOT(connect_computer_timer()));
    retry_timer = new QTimer(this);
    connect(retry_timer, &QTimer::timeout, this, &OverView::computer_list_start);
    connect(new QShortcut(QKeySequence::Refresh, this), &QShortcut::activated, refresh_signal,
            &QtUtils::ThrottledSignal::emitSignal);
    connect(new QShortcut(QKeySequence(QStringLiteral("Ctrl+Tab")), this), &QShortcut::activated, this,
            &OverView::next_tab);

    const QString saved = window_settings().value(objectName() + "#grid").toString();
    get_all_grids(grids, "overview");
    for (const auto &[name, grid] : grids) {
        const auto found = grid.find("grid_conf");
        ui.server->addItem(QtUtils::fromUtf8(found == grid.end() ? std::string() : found->second));
        if (ui.server->itemText(ui.server->count() - 1) == saved)
            ui.server->setCurrentIndex(ui.server->count() - 1);
    }
    if (grids.size() < 2) {
        ui.server->hide();
        ui.label_server->hide();
    }

    init_conf();

    if (!grids.empty()) {
        try {
            ui.username->setText(QtUtils::fromUtf8(def.get_user()));
            ui.password->setText(QtUtils::fromUtf8(def.get_user_password()));
        } catch (const std::exception &e) {
            mirn::errlog("OverView").log(0, std::string("no stored login: ") + e.what());
        }
    }
    ui.error_text->hide();
    ui.remember->setChecked(!ui.username->text().isEmpty() && !ui.password->text().isEmpty());

    QtUtils::TrEngineTranslator::get()->translateUi(this, true);

    changed_content();

    // Without a grid there is no account to log in to: the overview page.
    if (flag_remove_my_computers_tab.enabled() || grids.empty()) {
        if (flag_remove_my_computers_tab.enabled())
            ui.sel_computers->hide();
        ui.sel_overview->click();
    } else {
        ui.sel_computers->click();
        if (!ui.username->text().isEmpty() && !ui.password->text().isEmpty())
            computer_list_start();
    }

    add_dir(jox_utils::get_path("status"), 0);

    upgrade_check();
}

OverView::~OverView()
{
    // No watcher callback may queue work for a window being destroyed.
    stop_notifier();
    delete refresh_signal;
    refresh_signal = nullptr;
    delete connect_signal;
    connect_signal = nullptr;
    computer_list_stop();
}

std::string OverView::current_widget() const
{
    QWidget *page = ui.widget_selector->currentWidget();
    return page ? QtUtils::toUtf8(page->property("sel").toString()) : std::string();
}

void OverView::changed(const std::string &)
{
    QMetaObject::invokeMethod(this, "slot_changed", Qt::QueuedConnection);
}

void OverView::init_conf()
{
    const std::string name = QtUtils::toUtf8(ui.server->currentText());
    window_settings().setValue(objectName() + "#grid", QtUtils::fromUtf8(name));
    const auto grid = grids.find(name);
    // Without a configured grid there is no key to write under: writing the
    // empty map would make up a grid of its own.
    if (grid == grids.end())
        return;
    def.location = xstd::user;
    def.init(grid->second);
    const auto value = [&](const char *key) {
        const auto found = grid->second.find(key);
        return found == grid->second.end() ? std::string() : found->second;
    };
    def.set_grid_setting("Qel Ondurix::address", value("server"));
    const std::string key = def.get_grid_conf();
    xstd::set_config_string_ex(xstd::user, key + "\\Qel Ondurix::enabled", "true", xstd::memory);
    xstd::set_config_string_ex(xstd::user, key + "\\Qel Ondurix::connect_options", value("options"), xstd::memory);
}

void OverView::show_pane()
{
    QObject *from = sender();
    if (!from)
        return;
    QWidget *page = findChild<QWidget *>(from->objectName() + "_widget");
    if (auto *button = qobject_cast<QPushButton *>(from))
        button->setChecked(true);
    set_pane(page);
}

void OverView::set_pane(QWidget *page)
{
    if (!page) {
        if (comp_list)
            page = comp_list_logged_in() ? ui.sel_computers_widget_list : ui.sel_computers_widget_wait;
        else
            page = ui.sel_computers_widget_login;
    }
    ui.widget_selector->setCurrentWidget(page);
}

void OverView::next_tab()
{
    QWidget *page = ui.widget_selector->currentWidget();
    if (!page)
        return;
    const QVariant next = page->property("sel_next");
    if (next.isValid() && next.type() != QVariant::String)
        return;
    set_pane(findChild<QWidget *>("sel_" + next.toString() + "_widget"));
}

void OverView::on_widget_selector_currentChanged(int index)
{
    QWidget *page = ui.widget_selector->widget(index);
    if (!page)
        return;
    const QVariant started = page->property("started");
    const bool fresh = !(started.type() == QVariant::Bool && started.toBool());
    if (fresh)
        page->setProperty("started", true);
    const QString sel = page->property("sel").toString();
    ui.sel_computers->setChecked(sel == "computers");
    ui.sel_overview->setChecked(sel == "overview");
    if (fresh && page == ui.sel_overview_widget)
        refresh_overview();
    if (page == ui.sel_computers_widget_list) {
        ui.comps_search->setFocus(Qt::OtherFocusReason);
    } else if (page == ui.sel_computers_widget_login) {
        if (!ui.username->text().isEmpty() && ui.password->text().isEmpty())
            ui.password->setFocus(Qt::OtherFocusReason);
        else
            ui.username->setFocus(Qt::OtherFocusReason);
    }
}

void OverView::updateme()
{
    for (QLabelEx *label : findChildren<QLabelEx *>()) {
        label->setType(3);
        label->show();
    }
}

void OverView::show_help()
{
    QWidget *page = ui.widget_selector->currentWidget();
    if (!page)
        return;
    const QVariant help = page->property("help");
    QString topic = help.type() == QVariant::String && !help.toString().isEmpty() ? help.toString()
                                                                                   : page->property("sel").toString();
    topic.replace(" ", "-");
    topic.replace("_", "-");
    topic.replace("--", "-");
    jox_main::show_help("overview-" + QtUtils::toUtf8(topic));
}

void OverView::slot_changed()
{
    refresh_overview();
    if (current_widget() != "overview")
        ui.sel_overview_widget->setProperty("started", false);
}

void OverView::refresh_timer()
{
    if (current_widget() == "overview")
        refresh_overview();
    else if (comp_list)
        comp_list_search(ui.comps_search->text());
}

void OverView::changed_content()
{
    const bool rows = ui.connect_computers->rowCount() > 0;
    ui.connect_computers->setVisible(rows);
    ui.connect_computers_zero->setVisible(!rows);
    ui.connect_computers->updateGeometry();
}

void OverView::retranslateUi()
{
    setWindowTitle(ov_tr("Qel Ondurix Overview"));
    ui.sel_computers->setText(ov_tr("My Computers"));
    ui.sel_overview->setText(ov_tr("Overview"));
    ui.label_server->setText(ov_tr("Server"));
    ui.label_2->setText(ov_tr("Username"));
    ui.label_3->setText(ov_tr("Password"));
    ui.remember->setText(ov_tr("Remember me"));
    ui.login->setText(ov_tr("Log in"));
    ui.connect_computers_zero->setText(ov_tr("You have 0 computers in your list."));
    ui.comps_search->setPlaceholderText(ov_tr("Search"));
    const char *const headers[] = {"My Computers", "Address", "Status", "Tags", "Action"};
    for (int column = 1; column <= 5; ++column)
        if (QTableWidgetItem *item = ui.connect_computers->horizontalHeaderItem(column))
            item->setText(ov_tr(headers[column - 1]));
    ui.addThisComputer->setText(ov_tr("Add This Computer"));
    ui.sendInvitation->setText(ov_tr("Add Remote Computer"));

    update_label(ui.forgot_password, custom_texts, "forgot", "overview", "");
    update_label(ui.create_account, custom_texts, "create_account", "overview", "");

    ui.connecting_text->setText(ov_tr("[output=html]Connecting to server. Please wait or <a href=\"cancel\" "
                                   "_TC=\"cancel\">cancel</a> connection..."));
    if (comp_list)
        comp_list_retranslate();
    invitation_mail.clear();

    // The constructor's own call needs no refresh: the table is built anyway.
    static bool first_call = true;
    if (!first_call)
        refresh_signal->emitSignal();
    first_call = false;
}

void OverView::start_settings(QStringList words)
{
    QStringList arguments;
    arguments << QtUtils::fromUtf8(jox_utils::get_path_install_exe("QelOndurix"))
              << "lang=" + QtUtils::fromUtf8(QtUtils::currentLanguageCode());
    arguments << words;
    QProcess::startDetached(QtUtils::fromUtf8(jox_utils::get_path_install_exe("QelOndurixStarter")), arguments);
}

} // namespace qel_jox
