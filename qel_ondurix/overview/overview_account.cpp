// The window's "My Computers" pane: the account login, the start, stop and
// bounded retry of the account connection (computer_list), the pane's
// links, the server's errors, the search and connect clicks, the question
// whether to add this computer and the two invitation paths.
#include <qel_ondurix/overview/overview.h>

#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/overview/computer_list.h>
#include <qel_ondurix/overview/overview_actions.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>
#include <qel_ondurix/shell/jox_mail.h>

#include <QtUtils/qtutils_messagebox.h>
#include <QtUtils/qtutils_timers.h>
#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/app/desktop_links.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/data/config_store.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>

#include <exception>

namespace qel_jox {

namespace {

flag::item flag_mail_template("2018-08-12 add customization for mail template for file access invitation", false);

QString ov_text(const char *text) { return QCoreApplication::translate("overview", text); }

// The window as its account connection sees it; a child of the window, so
// it lives as long as any list the window makes.
class overview_list_window : public QObject, public computer_list_window {
public:
    explicit overview_list_window(OverView *w) : QObject(w), window(w) { setObjectName("account_list_window"); }

    QWidget *list_window() override { return window; }
    connection_def &list_def() override { return window->def; }
    int add_row(QTableWidgetFixed *table) override { return OverView::add_row(table); }
    QTableWidgetItem *create_item(const QString &text, int colour, bool right, int max_length) override
    {
        return OverView::create_item(text, colour, right, max_length);
    }
    bool this_not_installed() override { return window->this_not_installed(); }
    void changed_content() override { window->changed_content(); }
    void handle_error_code_inner(const std::string &code, const QString &text) override
    {
        window->handle_error_code_inner(code, text);
    }
    void set_login_retries(int retries) override { window->login_retries = retries; }
    void keep_invitation_mail(const string_map &mail) override { window->invitation_mail = mail; }
    void mail_send(const string_map &mail) override { qel_jox::mail_send(mail); }
    void mail_translate_send(const string_map &fields) override
    {
        string_map copy = fields;
        qel_jox::mail_translate_send(copy);
    }

private:
    OverView *window;
};

computer_list_window *list_window_of(OverView *w)
{
    if (auto *found = w->findChild<overview_list_window *>("account_list_window", Qt::FindDirectChildrenOnly))
        return found;
    return new overview_list_window(w);
}

bool computers_page_shown(const Ui_overview &ui)
{
    QWidget *page = ui.widget_selector->currentWidget();
    return page == ui.sel_computers_widget_login || page == ui.sel_computers_widget_wait ||
           page == ui.sel_computers_widget_list;
}

// The stored password and any in-memory one: a later login must not find
// an older password in front of the one it stores.
void clear_password(connection_def &def)
{
    try {
        def.set_user_password(std::string(), xstd::memory);
        def.set_user_password(std::string(), xstd::file);
    } catch (const std::exception &) {
    }
}

} // namespace

bool OverView::this_not_installed()
{
    bool dont_ask = false;
    const int answer = QtUtils::CheckMessageBox(
        QMessageBox::Question, windowTitle(),
        QtUtils::label_text(QCoreApplication::translate("overview", "[]This computer is not in your list.\nDo you want "
                                                                    "to add it now?")),
        QCoreApplication::translate("overview", "[]Don't show this message again"), dont_ask, this,
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer == QMessageBox::Yes)
        on_addThisComputer_clicked();
    return !dont_ask;
}

void OverView::on_login_clicked()
{
    computer_list_stop();
    init_conf();
    const bool remember = ui.remember->isChecked();
    const xstd::StorageType type = remember ? xstd::file : xstd::memory;
    try {
        const std::string key = def.get_user_conf() + "\\username";
        // A user name kept in memory must not hide the one stored now.
        xstd::set_config_string_ex(xstd::user, key, std::string(), xstd::memory);
        xstd::set_config_string_ex(xstd::user, key, QtUtils::toUtf8(ui.username->text()), type);
    } catch (const std::exception &) {
    }
    clear_password(def);
    try {
        def.set_user_password(QtUtils::toUtf8(ui.password->text()), type);
    } catch (const std::exception &) {
    }
    computer_list_start();
}

void OverView::computer_list_start()
{
    computer_list_stop();
    QWidget *page = ui.widget_selector->currentWidget();
    if (page == ui.sel_computers_widget_login || page == ui.sel_computers_widget_list)
        ui.widget_selector->setCurrentWidget(ui.sel_computers_widget_wait);
    ui.error_text->hide();
    comp_list = new computer_list(list_window_of(this));
}

void OverView::computer_list_stop()
{
    retry_timer->stop();
    ui.login_info->setText(QString());
    if (comp_list) {
        computer_list *list = comp_list;
        comp_list = nullptr;
        list->on_rpc_broken();
    }
    ui.connect_computers->setRowCount(0);
}

void OverView::computer_list_stopped(void *list)
{
    if (!list || list != comp_list)
        return;
    ++login_retries;
    computer_list_stop();
    bool retry = false;
    try {
        retry = !def.get_user().empty() && !def.get_user_password().empty() && login_retries < 3;
    } catch (const std::exception &) {
    }
    if (computers_page_shown(ui)) {
        if (!retry) {
            ui.widget_selector->setCurrentWidget(ui.sel_computers_widget_login);
            return;
        }
        ui.widget_selector->setCurrentWidget(ui.sel_computers_widget_wait);
    } else if (!retry) {
        return;
    }
    retry_timer->start(int(mirn::rand() % 10) * 1000 + 5000);
}

void OverView::on_connecting_text_linkActivated(QString)
{
    clear_password(def);
    computer_list_stop();
    if (computers_page_shown(ui))
        ui.widget_selector->setCurrentWidget(ui.sel_computers_widget_login);
}

void OverView::on_login_info_linkActivated(QString link)
{
    if (link != "logout")
        return;
    clear_password(def);
    ui.remember->setChecked(false);
    computer_list_stopped(comp_list);
}

void OverView::on_create_account_linkActivated(QString link)
{
    try {
        mirn::open_link(QtUtils::toUtf8(link));
    } catch (const std::exception &) {
    }
}

void OverView::on_forgot_password_linkActivated(QString link)
{
    try {
        mirn::open_link(QtUtils::toUtf8(link));
    } catch (const std::exception &) {
    }
}

void OverView::handle_error_code_inner(std::string code, QString text)
{
    mirn::fmt_dbg("handle_error_code_inner")
        .fmt_verbose("on_rpc_handle_error_code %1% - %2%", code, QtUtils::toUtf8(text));
    if (code == "show_error" || code == "remote_msg") {
        QString title;
        if (code == "show_error") {
            std::string server;
            try {
                server = def.get_server();
            } catch (const std::exception &) {
            }
            title = ov_text("[output=html]Message from <_arg _T=\"server\">%1</_arg>")
                        .arg(QtUtils::fromUtf8(server).toHtmlEscaped());
        } else {
            title = ov_text("Message from remote computer");
        }
        QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::Ok, this);
        // The remote computer's words are its own: never markup.
        box.setTextFormat(code == "remote_msg" ? Qt::PlainText : Qt::AutoText);
        box.exec();
    } else if (code == "login") {
        ui.error_text->setText(text);
        ui.error_text->show();
    }
}

void OverView::on_comps_search_textChanged(QString) { refresh_signal->emitSignal(); }

void OverView::on_comps_search_returnPressed()
{
    if (comp_list)
        comp_list->search_start(ui.comps_search->text());
}

void OverView::on_connect_computers_itemClicked(QTableWidgetItem *item)
{
    if (!item)
        return;
    item->setSelected(false);
    if (!ui.connect_computers->isEnabled())
        return;
    const QVariant connect_row = item->data(Qt::UserRole);
    if (connect_row.type() == QVariant::Int) {
        connect_index = connect_row.toInt();
        connect_signal->emitSignal();
        return;
    }
    if (item->data(Qt::UserRole + 1).type() == QVariant::Int && comp_list)
        comp_list->search_next();
}

void OverView::on_connect_computers_itemDoubleClicked(QTableWidgetItem *item) { on_connect_computers_itemClicked(item); }

void OverView::connect_computer_timer()
{
    if (connect_index < 0 || !comp_list)
        return;
    if (!comp_list->start_connect(connect_index))
        QMessageBox(QMessageBox::Information, windowTitle(), ov_text("Please wait while starting connect."),
                    QMessageBox::Ok, this)
            .exec();
}

void OverView::on_addThisComputer_clicked()
{
    if (comp_list && !comp_list->account_token.empty())
        start_settings({"grant", QtUtils::fromUtf8(comp_list->account_token)});
}

void OverView::on_sendInvitation_clicked()
{
    ui.sendInvitation->setEnabled(!invitation_mail.empty());
    if (!invitation_mail.empty()) {
        mail_send(invitation_mail);
        return;
    }
    if (!comp_list || !comp_list->rpc)
        return;
    try {
        comp_list->rpc->co_invitation_email({});
    } catch (const std::exception &) {
    }
}

void OverView::file_invitation(std::string share_id)
{
    string_map fields;
    bool built = false;
    try {
        built = shared_files(share_id).invitation_info(fields);
    } catch (const std::exception &) {
    }
    if (built && flag_mail_template.enabled()) {
        mail_translate_send(fields);
        return;
    }
    new send_email_connections(this, fields);
}

bool OverView::comp_list_logged_in() const { return comp_list && comp_list->logged_in; }

void OverView::comp_list_search(const QString &text)
{
    if (comp_list)
        comp_list->search_start(text);
}

void OverView::comp_list_retranslate()
{
    if (comp_list && comp_list->logged_in)
        comp_list->on_rpc_update_settings({});
}

} // namespace qel_jox
