// The account computer list: the login sequence, the search requests'
// option maps, the answers' rows and paging, connect, invitations, server
// errors and the end of the list. The control connection is a recording
// test connection; notifications are fed through the list's bridge.
#include "control_conn_support.h"
#include "test_connections.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connection_srv.h>
#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/overview/computer_list.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>

#include <mirn-rpt/data/config_store.h>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidgetItem>
#include <QVBoxLayout>

namespace ondurix_test {
namespace {

using qel_jox::computer_list;
using string_map = std::map<std::string, std::string>;
using map_list = std::vector<string_map>;

// The window's side as the list sees it: the form's named children and
// records of what the list asked of it.
class account_window : public QWidget, public qel_jox::computer_list_window {
    Q_OBJECT
public:
    account_window() : def(xstd::user)
    {
        def.init({{"grid_id", "g1"}, {"grid_conf", "Account"}, {"user_conf", "overview"}});
        def.set_grid_setting("Qel Ondurix::address", "relay.example");
        auto *layout = new QVBoxLayout(this);
        selector = new QStackedWidget(this);
        selector->setObjectName("widget_selector");
        for (const char *name : {"sel_computers_widget_login", "sel_computers_widget_wait", "sel_computers_widget_list"}) {
            auto *page = new QWidget(selector);
            page->setObjectName(name);
            selector->addWidget(page);
        }
        table = new QTableWidgetFixed(this);
        table->setObjectName("connect_computers");
        table->setColumnCount(7);
        add_this = new QPushButton("Add This Computer", this);
        add_this->setObjectName("addThisComputer");
        invite = new QPushButton("Add Remote Computer", this);
        invite->setObjectName("sendInvitation");
        invite->setEnabled(false);
        login_info = new QLabel(this);
        login_info->setObjectName("login_info");
        password = new QLineEdit(this);
        password->setObjectName("password");
        remember = new QCheckBox("Remember me", this);
        remember->setObjectName("remember");
        remember->setChecked(true);
        for (QWidget *w : std::initializer_list<QWidget *>{selector, login_info, table, add_this, invite, password,
                                                            remember})
            layout->addWidget(w);
        resize(760, 420);
    }

    QWidget *list_window() override { return this; }
    qel_jox::connection_def &list_def() override { return def; }
    int add_row(QTableWidgetFixed *t) override
    {
        const int row = t->rowCount();
        t->setRowCount(row + 1);
        t->setItem(row, 0, new QTableWidgetItem);
        t->setItem(row, t->columnCount() - 1, new QTableWidgetItem);
        return row;
    }
    QTableWidgetItem *create_item(const QString &text, int colour, bool, int max_length) override
    {
        static const QColor colours[] = {Qt::black, QColor(0, 128, 0), QColor(255, 128, 0), QColor(0, 0, 255)};
        auto *item = new QTableWidgetItem(max_length >= 0 && text.size() > max_length ? text.left(max_length) + "..."
                                                                                     : text);
        item->setForeground(colours[colour & 3]);
        return item;
    }
    bool this_not_installed() override
    {
        ++questions;
        return ask_again;
    }
    void changed_content() override { ++changes; }
    void handle_error_code_inner(const std::string &code, const QString &text) override
    {
        errors.emplace_back(code, text.toStdString());
    }
    void set_login_retries(int r) override { retries = r; }
    void keep_invitation_mail(const string_map &mail) override { kept = mail; }
    void mail_send(const string_map &mail) override { mails.push_back(mail); }
    void mail_translate_send(const string_map &fields) override { composed.push_back(fields); }

    std::string page() const { return selector->currentWidget()->objectName().toStdString(); }
    std::string cell(int row, int column) const
    {
        QTableWidgetItem *item = table->item(row, column);
        return item ? item->text().toStdString() : "<none>";
    }

    qel_jox::connection_def def;
    QStackedWidget *selector;
    QTableWidgetFixed *table;
    QPushButton *add_this;
    QPushButton *invite;
    QLabel *login_info;
    QLineEdit *password;
    QCheckBox *remember;
    int questions = 0;
    bool ask_again = true;
    int changes = 0;
    int retries = -1;
    std::vector<std::pair<std::string, std::string>> errors;
    string_map kept;
    map_list mails, composed;
    std::vector<void *> stopped;

public Q_SLOTS:
    void computer_list_stopped(void *list) { stopped.push_back(list); }
};

// A system root, a recording connection for every list, and a window.
struct list_rig {
    list_rig()
    {
        root = mirn_test::make_temp_dir("jox-account");
        for (const char *d : {"/etc/tevrin", "/home/user", "/tmp"})
            std::filesystem::create_directories(root + d);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
        qel_jox::register_rpc_meta_types();
        qel_jox::reset_quid_state();
        start_test_connections(kept);
        window = std::make_unique<account_window>();
        window->def.set_user_password("pw-1", xstd::file);
        xstd::set_config_string_ex(xstd::user, window->def.get_user_conf() + "\\username", "ann@example", xstd::file);
        list = new computer_list(window.get());
    }
    ~list_rig()
    {
        delete list.data();
        window.reset();
        kept.clear();
        qel_jox::reset_rpc_start_hook();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    test_connection &rpc() { return *kept.back().get(); }
    qel_jox::qt_rpc_connection_notify &bridge() { return *list->bridge; }
    // The option maps of the "get_list_srv" requests sent so far.
    std::vector<string_map> searches()
    {
        std::vector<string_map> out;
        for (size_t n = 0;; ++n) {
            mirn::netbuf p = rpc().packet("get_list_srv", n);
            if (p.empty())
                return out;
            string_map m;
            mirn_packet<string_map>::pop(p, m);
            out.push_back(m);
        }
    }
    static map_list computers(int first, int count, const std::string &status = "online")
    {
        map_list out;
        for (int i = first; i < first + count; ++i)
            out.push_back({{"co_id", "c" + std::to_string(i)},
                           {"description", "lab-" + std::to_string(i)},
                           {"addr", "10.0.0." + std::to_string(i)},
                           {"status", status},
                           {"tags", "t"}});
        return out;
    }

    std::string root;
    std::vector<mirn::refc_obj<test_connection>> kept;
    std::unique_ptr<account_window> window;
    QPointer<computer_list> list;
};

string_map text_search(const std::string &text, const std::string &from)
{
    return {{"simple_search", "true"}, {"search", text}, {"limits", "true"}, {"limits_from", from}, {"limits_count", "10"}};
}

void search_requests()
{
    list_rig rig;
    computer_list &l = *rig.list;
    struct step {
        const char *what;
        std::function<void()> act;
        std::vector<string_map> sent; // the requests sent so far
    };
    const string_map count_request = {{"simple_search", "true"}, {"search", "*"},       {"limits", "true"},
                                      {"limits_from", "0"},      {"limits_count", "0"}, {"noorder", "true"}};
    const string_map last_used_next = {
        {"last_used", "true"}, {"limits", "true"}, {"limits_from", "3"}, {"limits_count", "10"}};
    std::vector<string_map> sent;
    const std::vector<step> steps = {
        {"text search", [&] { l.search_start("lab"); }, {text_search("lab", "0")}},
        {"a search while one is unanswered is ignored", [&] { l.search_start("other"); }, {}},
        {"so is a next page", [&] { l.search_next(); }, {}},
        {"next page of the text", [&] {
             rig.bridge().update_srv_list2(list_rig::computers(0, 10), 0, 25);
             l.search_next();
         },
         {text_search("lab", "10")}},
        {"blanks are a text search", [&] {
             rig.bridge().update_srv_list2({}, 0, 0);
             l.search_start("  ");
         },
         {text_search("  ", "0")}},
        {"the last-used list", [&] {
             rig.bridge().update_srv_list2({}, 0, 0);
             l.search_start("");
         },
         {{{"last_used", "true"}}}},
        {"its next page", [&] {
             rig.bridge().update_srv_list2(list_rig::computers(0, 3), 0, 9);
             l.search_next();
         },
         {last_used_next}},
        {"a count request is never refused", [&] { l.get_count(); }, {count_request}},
    };
    for (const step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        sent.insert(sent.end(), s.sent.begin(), s.sent.end());
        EXPECT_EQ(rig.searches(), sent);
    }
    EXPECT_EQ(l.search_text, "");
    EXPECT_TRUE(l.count_pending);
    EXPECT_FALSE(rig.window->table->isEnabled()) << "disabled until the answer";
    rig.bridge().update_srv_list2({}, 0, 0);
    EXPECT_TRUE(rig.window->table->isEnabled());
}

TEST(ComputerList, SearchRequestsCarryTheirOptionMapsOneAtATime) { RUN_WITH_WINDOWS(search_requests); }

void answers_and_paging()
{
    list_rig rig;
    computer_list &l = *rig.list;
    account_window &w = *rig.window;
    w.show();
    l.this_computer_ids = {"c1"};
    l.search_start("lab");
    map_list page = list_rig::computers(0, 3);
    page.push_back(page[0]); // the same computer twice in one answer
    map_list offline = list_rig::computers(3, 1, "offline");
    page.insert(page.end(), offline.begin(), offline.end());
    page.back()["description"] = "<b>bold</b>";
    page.back()["tags"] = std::string(40, 'x');
    rig.bridge().update_srv_list2(page, 0, 20);

    ASSERT_EQ(w.table->rowCount(), 5) << "four computers and the paging row";
    EXPECT_EQ(l.received_count, 5) << "the duplicate counts";
    EXPECT_EQ(w.cell(0, 1), "lab-0");
    EXPECT_EQ(w.cell(1, 1), "[]<_arg _T=\"comp\">lab-1</_arg> (this computer)");
    EXPECT_EQ(w.cell(0, 2), "10.0.0.0");
    EXPECT_EQ(w.cell(0, 3), "  online");
    EXPECT_EQ(w.table->item(0, 3)->foreground().color(), QColor(0, 128, 0));
    EXPECT_EQ(w.cell(0, 5), "connect");
    EXPECT_TRUE(w.table->item(0, 5)->font().underline());
    EXPECT_EQ(w.table->item(2, 5)->data(Qt::UserRole).toInt(), 2);
    EXPECT_EQ(w.cell(3, 1), "<b>bold</b>") << "a plain item text";
    EXPECT_EQ(w.cell(3, 3), "  offline");
    EXPECT_EQ(w.table->item(3, 3)->foreground().color(), QColor(255, 128, 0));
    EXPECT_EQ(w.cell(3, 5), "<none>") << "no connect to an offline computer";
    EXPECT_EQ(w.cell(3, 4), "  " + std::string(28, 'x') + "...");
    EXPECT_EQ(w.cell(4, 1), "Show more computers");
    EXPECT_EQ(w.table->item(4, 1)->data(Qt::UserRole + 1).toInt(), 4);
    EXPECT_EQ(w.table->columnSpan(4, 1), 4);
    EXPECT_EQ(w.changes, 1);
    window_screenshot(&w, "account_computer_list");

    // A page of computers already shown adds nothing and asks the next one.
    l.search_next();
    rig.bridge().update_srv_list2(list_rig::computers(0, 2), 5, 20);
    EXPECT_EQ(w.table->rowCount(), 5);
    EXPECT_EQ(rig.searches().back(), text_search("lab", "7"));
    // The last page of the text: no paging row.
    rig.bridge().update_srv_list2(list_rig::computers(10, 13), 7, 20);
    EXPECT_EQ(w.table->rowCount(), 17);
    EXPECT_EQ(w.cell(16, 1), "lab-22");

    // The last-used list holding all of them turns into all computers and a
    // count, whose answer decides the paging row.
    struct row {
        qulonglong total;
        int rows;
    } rows[] = {{2, 2}, {25, 3}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.total);
        l.search_start("");
        rig.bridge().update_srv_list2(list_rig::computers(0, 2), 0, 2);
        EXPECT_EQ(l.search_text, "*");
        EXPECT_EQ(l.received_count, 0);
        EXPECT_EQ(rig.searches().back().at("noorder"), "true");
        rig.bridge().update_srv_list2({}, 0, r.total);
        EXPECT_EQ(w.table->rowCount(), r.rows);
        EXPECT_FALSE(l.search_busy) << "no automatic next page after a count";
    }
}

TEST(ComputerList, AnswersShowEachComputerOnceAndDecideThePagingRow) { RUN_WITH_WINDOWS(answers_and_paging); }

void login_sequence()
{
    list_rig rig;
    account_window &w = *rig.window;
    rig.bridge().protocol_ok("g1", "Account", "relay.example");
    ASSERT_EQ(rig.rpc().sent(), std::vector<std::string>{"login"});

    rig.bridge().login(true);
    EXPECT_TRUE(rig.list->logged_in);
    EXPECT_EQ(rig.rpc().sent(), (std::vector<std::string>{"login", "has_access", "get_list", "get_list_srv"}));
    mirn::netbuf access = rig.rpc().packet("has_access");
    std::string id;
    mirn_packet<std::string>::pop(access, id);
    EXPECT_EQ(id, qel_jox::get_quid());
    EXPECT_EQ(w.page(), "sel_computers_widget_list");
    EXPECT_EQ(w.retries, 0);
    EXPECT_TRUE(w.add_this->isHidden());

    rig.bridge().update_token_list({{{"token", "tok-1"}}, {{"token", "tok-2"}}});
    EXPECT_EQ(rig.list->account_token, "tok-1");
    rig.bridge().update_settings({{"qelondurix::user::one_time_password", "true"}});
    EXPECT_NE(w.login_info->text().toStdString().find("ann@example"), std::string::npos);
    EXPECT_EQ(w.password->text().toStdString(), "pw-1");
    EXPECT_FALSE(w.remember->isChecked()) << "a one-time password is not remembered";

    // Not in the account: asked once, and never again after "don't ask".
    w.ask_again = false;
    for (int i = 0; i < 2; ++i) {
        rig.bridge().has_access(false, {});
        EXPECT_FALSE(w.add_this->isHidden());
    }
    EXPECT_EQ(w.questions, 1);
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, "Qel Ondurix\\ds_add_this"), "true");
    rig.bridge().has_access(true, {"c7"});
    EXPECT_TRUE(w.add_this->isHidden());
    EXPECT_EQ(rig.list->this_computer_ids, std::set<std::string>{"c7"});

    // A refused login clears the password, shows the login page and stops.
    rig.bridge().login(false);
    EXPECT_EQ(w.def.get_user_password(), "");
    EXPECT_EQ(w.page(), "sel_computers_widget_login");
    EXPECT_EQ(rig.rpc().sent().back(), "stop_connection");
}

TEST(ComputerList, LoginSequenceAccessAndRefusal) { RUN_WITH_WINDOWS(login_sequence); }

void connect_requests()
{
    list_rig rig;
    computer_list &l = *rig.list;
    {
        std::lock_guard<mirn::rec_mutex> lock(rig.rpc().mutex);
        rig.rpc().session_token = "sess-9";
    }
    l.search_start("lab");
    rig.bridge().update_srv_list2(list_rig::computers(0, 2), 0, 2);
    for (int refused : {-1, 2}) {
        int index = refused;
        EXPECT_FALSE(l.start_connect(index)) << refused;
        EXPECT_EQ(index, -1);
    }
    int index = 1;
    ASSERT_TRUE(l.start_connect(index));
    EXPECT_EQ(index, -1);
    mirn::netbuf p = rig.rpc().packet("programs_list_2");
    string_map options;
    mirn_packet<string_map>::pop(p, options);
    EXPECT_EQ(options.at("name"), "Qel Ondurix Connect");
    EXPECT_EQ(options.at("__Qel Ondurix Connect__username"), "ann@example");
    EXPECT_EQ(options.at("__Qel Ondurix Connect__password"), "#web_sid::sess-9");
    EXPECT_EQ(options.at("__Qel Ondurix Connect__access"), "c1");
    EXPECT_EQ(options.at("__Qel Ondurix Connect__description"), "lab-1");
    index = 0;
    EXPECT_FALSE(l.start_connect(index)) << "one connect at a time";

    // An empty program list and a download that ends without data start
    // nothing and keep the connect in preparation.
    rig.bridge().upgrade_list({}, {});
    l.resume_connect(QByteArray());
    EXPECT_FALSE(l.connect_ready);
    EXPECT_EQ(rig.rpc().sent().back(), "programs_list_2");
    // A program list starts the download of its first program, owned by
    // the list.
    rig.bridge().upgrade_list({{{"name", "Qel Ondurix Connect"}, {"file_name", "connect.bin"}}}, {{"k", "v"}});
    auto *d = l.findChild<qel_jox::download *>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->info().at("file_name"), "connect.bin");
}

TEST(ComputerList, ConnectSendsTheFourValuesOneAtATime) { RUN_WITH_WINDOWS(connect_requests); }

void errors_and_invitations()
{
    list_rig rig;
    account_window &w = *rig.window;
    rig.bridge().handle_error_code("show_error", {"qel_jox"});
    EXPECT_TRUE(w.errors.empty()) << "one argument shows nothing";
    rig.bridge().handle_error_code("show_error", {"", "[output=html]<b>%1</b> on %2", "<i>x</i>", "a&b"});
    rig.bridge().handle_error_code("remote_msg", {"", "%1 says", "<i>x</i>"});
    const std::vector<std::pair<std::string, std::string>> want = {
        {"show_error", "[output=html]<b>&lt;i&gt;x&lt;/i&gt;</b> on a&amp;b"}, {"remote_msg", "<i>x</i> says"}};
    EXPECT_EQ(w.errors, want);

    rig.bridge().invitation_email({});
    rig.bridge().invitation_email({{"subject", "join"}});
    rig.bridge().invitation_email({{"subject", "file"}, {"type", "file"}});
    EXPECT_EQ(w.kept, (string_map{{"subject", "join"}}));
    EXPECT_TRUE(w.invite->isEnabled());
    EXPECT_EQ(w.mails.size(), 2u);

    // A share that cannot be described goes to the server.
    EXPECT_TRUE(rig.list->file_invitation("no-such-share"));
    EXPECT_EQ(rig.rpc().sent().back(), "invitation_email");
    EXPECT_TRUE(w.composed.empty());
}

TEST(ComputerList, ErrorArgumentsStayTextAndInvitationsAreKept) { RUN_WITH_WINDOWS(errors_and_invitations); }

void end_of_list()
{
    list_rig rig;
    void *address = rig.list.data();
    rig.bridge().broken();
    EXPECT_TRUE(window_wait([&] { return rig.list.isNull(); }));
    EXPECT_EQ(rig.window->stopped, std::vector<void *>{address});
    EXPECT_EQ(rig.rpc().sent().back(), "stop_connection");
}

TEST(ComputerList, BrokenConnectionEndsTheListLater) { RUN_WITH_WINDOWS(end_of_list); }

} // namespace
} // namespace ondurix_test

#include "overview_computer_list_test.moc"
