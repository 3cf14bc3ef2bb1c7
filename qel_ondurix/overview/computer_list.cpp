#include <qel_ondurix/overview/computer_list.h>

#include <qel_ondurix/connection/jox_connection_srv.h>
#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>

#include <QtUtils/qtutils_qellight.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/config_store.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QStackedWidget>
#include <QTableWidgetItem>

#include <exception>
#include <mutex>

namespace qel_jox {

namespace {

flag::item flag_file_invitation_template("2018-08-12 add customization for mail template for file access invitation",
                                         false);

const char ask_add_this_key[] = "Qel Ondurix\\ds_add_this";

QString tr_list(const char *text) { return QCoreApplication::translate("computer_list", text); }

QString utf8(const std::string &s) { return QString::fromUtf8(s.data(), int(s.size())); }

std::string value_of(const computer_list::string_map &m, const char *key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Runs a request on the connection handle; an empty handle (its get
// throws) or a failing send skips the request and the caller goes on.
template <class F>
void request(const mirn::refc_obj<jox::control_rpc> &rpc, F &&send)
{
    try {
        send(*rpc.get());
    } catch (const std::exception &) {
    }
}

} // namespace

computer_list::computer_list(computer_list_window *w) : qt_rpc_connection(w->list_window()), window(w)
{
    update_rpc_signals();
    std::string grid;
    try {
        grid = window->list_def().get_grid_conf();
    } catch (const std::exception &) {
    }
    mirn::fmt_dbg("computer_list").fmt_verbose("computer_list %1%", grid);
    connect(this, SIGNAL(stopped(void *)), window->list_window(), SLOT(computer_list_stopped(void *)));
    rpc = start_rpc(window->list_def(), bridge, {});
}

computer_list::~computer_list()
{
    mirn::fmt_dbg("~computer_list").fmt_verbose("end");
    Q_EMIT stopped(this);
}

QTableWidgetFixed *computer_list::table() const
{
    return window->list_window()->findChild<QTableWidgetFixed *>("connect_computers");
}

void computer_list::show_page(const char *name) const
{
    auto *selector = window->list_window()->findChild<QStackedWidget *>("widget_selector");
    QWidget *page = selector ? selector->findChild<QWidget *>(name) : nullptr;
    if (page)
        selector->setCurrentWidget(page);
}

void computer_list::show_add_this(bool shown) const
{
    if (QWidget *button = window->list_window()->findChild<QWidget *>("addThisComputer"))
        button->setVisible(shown);
}

void computer_list::on_rpc_protocol_ok(std::string, std::string, std::string)
{
    request(rpc, [](jox::control_rpc &r) {
        if (auto *own = dynamic_cast<control_rpc *>(&r))
            own->send_login(nullptr, nullptr);
    });
}

void computer_list::on_rpc_login(bool status)
{
    logged_in = status;
    if (status) {
        access_known = false;
        show_add_this(false);
        request(rpc, [](jox::control_rpc &r) { r.co_has_access(get_quid()); });
        show_page("sel_computers_widget_list");
        request(rpc, [](jox::control_rpc &r) { r.co_get_list(1); });
        search_start(QString());
        window->set_login_retries(0);
        return;
    }
    // A refused password is never tried again.
    try {
        window->list_def().set_user_password(std::string(), xstd::file);
    } catch (const std::exception &) {
    }
    show_page("sel_computers_widget_login");
    request(rpc, [](jox::control_rpc &r) { r.co_stop(3); });
}

void computer_list::on_rpc_has_access(bool has_acc, std::set<std::string> tc_acc)
{
    access_known = true;
    if (has_acc) {
        this_computer_ids = std::move(tc_acc);
        show_add_this(false);
        return;
    }
    show_add_this(true);
    if (!xstd::get_config_string_ex(xstd::user, ask_add_this_key).empty())
        return;
    if (!window->this_not_installed())
        xstd::set_config_string_ex(xstd::user, ask_add_this_key, "true", xstd::file);
}

void computer_list::on_rpc_update_token_list(std::vector<std::map<std::string, std::string>> tokens)
{
    if (!tokens.empty())
        account_token = value_of(tokens.front(), "token");
}

void computer_list::on_rpc_update_settings(std::map<std::string, std::string> settings)
{
    std::string user;
    try {
        user = window->list_def().get_user();
    } catch (const std::exception &) {
    }
    QWidget *w = window->list_window();
    if (auto *label = w->findChild<QLabel *>("login_info"))
        label->setText(QCoreApplication::translate(
                           "overview", "[output=html]<_arg _T=\"user\">%1</_arg> | <a _TC=\"logout\" href=\"logout\">Logout</a>")
                           .arg(utf8(user).toHtmlEscaped()));
    if (value_of(settings, "qelondurix::user::one_time_password") != "true")
        return;
    // A one-time password is good for this login only: never remembered.
    if (rpc) {
        std::string password;
        try {
            password = window->list_def().get_user_password();
        } catch (const std::exception &) {
        }
        if (auto *edit = w->findChild<QLineEdit *>("password"))
            edit->setText(utf8(password));
    }
    if (auto *box = w->findChild<QCheckBox *>("remember"))
        box->setChecked(false);
}

void computer_list::send_search(const string_map &options)
{
    request(rpc, [&](jox::control_rpc &r) { r.co_get_list_srv(options); });
    if (QTableWidgetFixed *t = table())
        t->setEnabled(false);
}

void computer_list::search_start(const QString &text)
{
    if (search_busy)
        return;
    search_busy = true;
    received_count = 0;
    search_text = text.toStdString();
    seen_ids.clear();
    records.clear();
    if (search_text.empty())
        send_search({{"last_used", "true"}});
    else
        send_search({{"simple_search", "true"},
                     {"search", search_text},
                     {"limits", "true"},
                     {"limits_from", "0"},
                     {"limits_count", "10"}});
}

void computer_list::search_next()
{
    if (search_busy)
        return;
    search_busy = true;
    const std::string from = std::to_string(received_count);
    if (search_text.empty())
        send_search({{"last_used", "true"}, {"limits", "true"}, {"limits_from", from}, {"limits_count", "10"}});
    else
        send_search({{"simple_search", "true"},
                     {"search", search_text},
                     {"limits", "true"},
                     {"limits_from", from},
                     {"limits_count", "10"}});
}

void computer_list::get_count()
{
    search_busy = true;
    count_pending = true;
    send_search({{"simple_search", "true"},
                 {"search", "*"},
                 {"limits", "true"},
                 {"limits_from", "0"},
                 {"limits_count", "0"},
                 {"noorder", "true"}});
}

void computer_list::add_paging_row()
{
    QTableWidgetFixed *t = table();
    if (!t)
        return;
    const int row = window->add_row(t);
    QTableWidgetItem *item = window->create_item(tr_list("Show more computers"), 3, false, -1);
    QFont font = item->font();
    font.setUnderline(true);
    item->setFont(font);
    item->setData(Qt::UserRole + 1, row);
    t->setItem(row, 1, item);
    t->setSpan(row, 1, 1, 4);
}

void computer_list::on_rpc_update_srv_list2(const std::vector<std::map<std::string, std::string>> &list,
                                            qulonglong from, qulonglong total)
{
    if (!access_known)
        show_add_this(true);
    search_busy = false;
    const bool count_answer = count_pending;
    count_pending = false;
    QTableWidgetFixed *t = table();
    if (t) {
        t->setEnabled(true);
        t->setRowCount(int(records.size()));
    }
    mirn::fmt_dbg("on_rpc_update_srv_list2")
        .fmt_verbose("checking count=%1% total=%2% from=%3% (sf=%4%) (query=%5%)", list.size(), total, from,
                     received_count, search_text);
    bool paging = false;
    bool next_page = false;
    if (count_answer) {
        paging = records.size() < total;
    } else {
        int added = 0;
        for (const string_map &record : list) {
            const std::string id = value_of(record, "co_id");
            if (seen_ids.count(id))
                continue;
            seen_ids.insert(id);
            if (t) {
                const int row = window->add_row(t);
                QString name = utf8(value_of(record, "description"));
                if (this_computer_ids.count(id))
                    name = tr_list("[]<_arg _T=\"comp\">%1</_arg> (this computer)").arg(name);
                const std::string status = value_of(record, "status");
                const bool online = status == "online";
                t->setItem(row, 1, window->create_item(name, 0, false, -1));
                t->setItem(row, 2, window->create_item(utf8(value_of(record, "addr")), 0, false, -1));
                t->setItem(row, 3, window->create_item("  " + tr_list(status.c_str()), online ? 1 : 2, false, -1));
                t->setItem(row, 4,
                           window->create_item("  " + utf8(value_of(record, "tags")) + "  ", 0, false, 30));
                if (online) {
                    QTableWidgetItem *connect_item = window->create_item(tr_list("connect"), 3, false, -1);
                    QFont font = connect_item->font();
                    font.setUnderline(true);
                    connect_item->setFont(font);
                    connect_item->setData(Qt::UserRole, row);
                    t->setItem(row, 5, connect_item);
                }
            }
            records.push_back(record);
            ++added;
        }
        received_count += int32_t(list.size());
        if (!search_text.empty()) {
            if (!list.empty()) {
                paging = from + list.size() != total;
                next_page = paging && added == 0;
            }
        } else if (from + list.size() < total) {
            paging = true;
        } else {
            search_text = "*";
            received_count = 0;
            get_count();
        }
    }
    if (paging)
        add_paging_row();
    window->changed_content();
    if (next_page)
        search_next();
}

bool computer_list::start_connect(int &index)
{
    const int at = index;
    index = -1;
    if (!connect_ready || at < 0 || size_t(at) >= records.size())
        return false;
    connect_ready = false;
    const string_map &record = records[size_t(at)];
    string_map values;
    try {
        values["__Qel Ondurix Connect__username"] = window->list_def().get_user();
    } catch (const std::exception &) {
        values["__Qel Ondurix Connect__username"] = "";
    }
    if (rpc) {
        if (auto *own = dynamic_cast<control_rpc *>(rpc.get())) {
            std::lock_guard<mirn::rec_mutex> l(own->mutex);
            values["__Qel Ondurix Connect__password"] = "#web_sid::" + own->session_token;
        }
    }
    values["__Qel Ondurix Connect__access"] = value_of(record, "co_id");
    values["__Qel Ondurix Connect__description"] = value_of(record, "description");
    try {
        co_programs_list("Qel Ondurix Connect", &values);
    } catch (const std::exception &) {
    }
    return true;
}

void computer_list::on_rpc_upgrade_list(std::vector<std::map<std::string, std::string>> programs,
                                        std::map<std::string, std::string> filter)
{
    if (programs.empty())
        return;
    auto *d = new download(this, this, programs.front(), std::string(), window->list_window());
    connect(d, SIGNAL(downloaded(QByteArray)), this, SLOT(resume_connect(QByteArray)));
    d->start_download(filter);
}

void computer_list::resume_connect(QByteArray program)
{
    // The download's end without data (a refused package, a cancel) is not
    // a delivery: the connect stays in preparation, as when nothing came.
    if (program.isEmpty())
        return;
    connect_ready = true;
    auto *launcher = new QtUtils::QelLight(program);
    launcher->start();
}

bool computer_list::file_invitation(std::string share_id)
{
    string_map fields;
    bool built = false;
    try {
        built = shared_files(share_id).invitation_info(fields);
    } catch (const std::exception &) {
    }
    if (built && flag_file_invitation_template.enabled()) {
        window->mail_translate_send(fields);
        return true;
    }
    request(rpc, [&](jox::control_rpc &r) { r.co_invitation_email(fields); });
    return true;
}

void computer_list::on_rpc_invitation_email(std::map<std::string, std::string> mail)
{
    if (mail.empty())
        return;
    if (value_of(mail, "type").empty()) {
        window->keep_invitation_mail(mail);
        if (QWidget *button = window->list_window()->findChild<QWidget *>("sendInvitation"))
            button->setEnabled(true);
    }
    window->mail_send(mail);
}

void computer_list::on_rpc_handle_error_code(const std::string &error_code, const std::vector<std::string> &args)
{
    if (args.size() < 2)
        return;
    QString text = QCoreApplication::translate(args[0].c_str(), args[1].c_str());
    // The remote computer's message is shown as plain text; every other
    // text is markup, so the server's values are escaped into it.
    const bool plain = error_code == "remote_msg";
    for (size_t i = 2; i < args.size(); ++i)
        text = text.arg(plain ? utf8(args[i]) : utf8(args[i]).toHtmlEscaped());
    window->handle_error_code_inner(error_code, text);
}

void computer_list::on_rpc_broken()
{
    if (rpc) {
        try {
            rpc->clear_notifications();
        } catch (const std::exception &) {
        }
    }
    deleteLater();
}

} // namespace qel_jox
