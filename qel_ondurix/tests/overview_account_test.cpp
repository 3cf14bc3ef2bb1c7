// The overview window's "My Computers" pane: the login and where it keeps
// the user name and password, the start, end and bounded retry of the
// account connection, the cancel and logout links, server errors, the
// computer table's clicks and the two buttons. The account connections are
// recording test connections; their notifications are fed through each
// list's bridge.
#include "control_conn_support.h"
#include "test_connections.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connection_srv.h>
#include <qel_ondurix/overview/computer_list.h>
#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/app/secure_value.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTableWidgetItem>
#include <QTimer>

namespace ondurix_test {
namespace {

using qel_jox::OverView;
using string_map = std::map<std::string, std::string>;

struct pane_rig {
    pane_rig()
    {
        root = mirn_test::make_temp_dir("jox-pane");
        for (const char *d : {"/etc/tevrin", "/home/user", "/tmp", "/fake", "/Library/QelRuntime/status",
                              "/install/Qel Ondurix/translations"})
            std::filesystem::create_directories(root + d);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
        jox_utils::set_path_install(root + "/install/Qel Ondurix");
        qel_jox::register_rpc_meta_types();
        qel_jox::reset_quid_state();
        start_test_connections(kept);
        window = std::make_unique<OverView>(nullptr, nullptr);
        window->def = qel_jox::connection_def(xstd::user);
        window->def.init({{"grid_id", "g1"}, {"grid_conf", "Account"}, {"user_conf", "overview"}});
        window->def.set_grid_setting("Qel Ondurix::address", "relay.example");
        window->show();
        window->ui.sel_computers->show();
        window->set_pane(window->ui.sel_computers_widget_login);
    }
    ~pane_rig()
    {
        QApplication::closeAllWindows();
        window.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        kept.clear();
        qel_jox::reset_rpc_start_hook();
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    Ui_overview &ui() { return window->ui; }
    std::string page() { return ui().widget_selector->currentWidget()->objectName().toStdString(); }
    qel_jox::computer_list *list() { return window->comp_list; }
    test_connection &rpc() { return *kept.back().get(); }
    void log_in(const std::string &user, const std::string &password, bool remember)
    {
        ui().username->setText(QString::fromStdString(user));
        ui().password->setText(QString::fromStdString(password));
        ui().remember->setChecked(remember);
        ui().login->click();
    }
    // Ends the current list as a lost connection does and lets its
    // deferred delete report the end.
    void end_list()
    {
        QPointer<qel_jox::computer_list> l = list();
        ASSERT_FALSE(l.isNull());
        l->bridge->broken();
        EXPECT_TRUE(window_wait([&] { return l.isNull(); }));
    }
    // The next modal box's text, answered with its default button.
    void answer_next_box(std::string *text)
    {
        QTimer::singleShot(0, window.get(), [text] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            *text = (box->windowTitle() + "|" + box->text()).toStdString();
            box->done(QMessageBox::Ok);
        });
    }
    std::string stored_user()
    {
        return xstd::get_config_string_ex(xstd::user, window->def.get_user_conf() + "\\username");
    }

    std::string root;
    std::vector<mirn::refc_obj<test_connection>> kept;
    std::unique_ptr<OverView> window;
};

void login_storage()
{
    pane_rig rig;
    struct row {
        bool remember;
        bool on_disk;
    } rows[] = {{false, false}, {true, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.remember);
        rig.log_in("ann@example", "pw-" + std::to_string(r.remember), r.remember);
        ASSERT_NE(rig.list(), nullptr);
        EXPECT_EQ(rig.page(), "sel_computers_widget_wait");
        EXPECT_EQ(rig.window->def.get_user(), "ann@example");
        EXPECT_EQ(rig.window->def.get_user_password(), "pw-" + std::to_string(r.remember));
        // What a restart would find.
        EXPECT_EQ(xstd::get_secure_value(xstd::user, rig.window->def.get_user_conf() + "\\password")
                      .empty(),
                  !r.on_disk);
        xstd::StorageType where = xstd::file;
        xstd::get_config_string_ex(xstd::user, rig.window->def.get_user_conf() + "\\username", &where);
        EXPECT_EQ(where == xstd::file, r.on_disk);
    }
    window_screenshot(rig.window.get(), "account_wait");
}

TEST(OverviewAccount, LoginKeepsThePasswordInTheKeychainOnlyWhenRemembered) { RUN_WITH_WINDOWS(login_storage); }

void bounded_retry()
{
    pane_rig rig;
    rig.log_in("ann@example", "pw", true);
    // Two ended attempts schedule a retry 5 to 14 s later; the third ends it.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        SCOPED_TRACE(attempt);
        rig.end_list();
        EXPECT_EQ(rig.window->login_retries, attempt);
        EXPECT_EQ(rig.list(), nullptr);
        if (attempt == 3) {
            EXPECT_FALSE(rig.window->retry_timer->isActive());
            EXPECT_EQ(rig.page(), "sel_computers_widget_login");
            break;
        }
        ASSERT_TRUE(rig.window->retry_timer->isActive());
        const int interval = rig.window->retry_timer->interval();
        EXPECT_TRUE(interval >= 5000 && interval <= 14000 && interval % 1000 == 0) << interval;
        EXPECT_EQ(rig.page(), "sel_computers_widget_wait");
        // The timer's time passes at once.
        rig.window->retry_timer->setInterval(0);
        EXPECT_TRUE(window_wait([&] { return rig.list() != nullptr; }));
        EXPECT_FALSE(rig.window->retry_timer->isActive());
    }
    // A good login resets the count.
    rig.log_in("ann@example", "pw", true);
    rig.list()->bridge->login(true);
    EXPECT_EQ(rig.window->login_retries, 0);
    EXPECT_EQ(rig.page(), "sel_computers_widget_list");
}

TEST(OverviewAccount, AnEndedConnectionIsRetriedTwiceThenTheLoginPageStays) { RUN_WITH_WINDOWS(bounded_retry); }

void refused_and_cancelled()
{
    pane_rig rig;
    struct row {
        const char *what;
        std::function<void()> act;
    } rows[] = {
        {"refused login", [&] {
             rig.list()->bridge->login(false);
             rig.end_list();
         }},
        {"cancel on the wait page", [&] { rig.ui().connecting_text->linkActivated("cancel"); }},
        {"logout", [&] {
             rig.list()->bridge->login(true);
             rig.ui().login_info->linkActivated("logout");
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        rig.log_in("ann@example", "pw", true);
        r.act();
        EXPECT_EQ(rig.window->def.get_user_password(), "") << "the password is cleared";
        EXPECT_EQ(rig.page(), "sel_computers_widget_login");
        EXPECT_FALSE(rig.window->retry_timer->isActive()) << "nothing left to retry with";
        EXPECT_EQ(rig.list(), nullptr);
    }
    EXPECT_FALSE(rig.ui().remember->isChecked()) << "logout unchecks remember";
}

TEST(OverviewAccount, RefusalCancelAndLogoutClearThePasswordAndStop) { RUN_WITH_WINDOWS(refused_and_cancelled); }

void server_errors()
{
    pane_rig rig;
    rig.log_in("ann@example", "pw", true);
    // A refused login arrives as the login's end, then its error.
    rig.list()->bridge->login(false);
    rig.list()->bridge->handle_error_code("login", {"", "Invalid user name or password."});
    EXPECT_EQ(rig.page(), "sel_computers_widget_login");
    EXPECT_FALSE(rig.ui().error_text->isHidden());
    EXPECT_EQ(rig.ui().error_text->text().toStdString(), "Invalid user name or password.");
    window_screenshot(rig.window.get(), "account_login_error");
    rig.window->computer_list_start();
    EXPECT_TRUE(rig.ui().error_text->isHidden()) << "the next start hides it";

    std::string shown;
    rig.answer_next_box(&shown);
    rig.list()->bridge->handle_error_code("show_error", {"", "[output=html]Hello <b>%1</b>", "<i>Bob</i>"});
    EXPECT_EQ(shown, "[output=html]Message from <_arg _T=\"server\">relay.example</_arg>|[output=html]Hello "
                     "<b>&lt;i&gt;Bob&lt;/i&gt;</b>");
    QMessageBox *plain = nullptr;
    QTimer::singleShot(0, rig.window.get(), [&] {
        plain = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (plain) {
            shown = std::to_string(int(plain->textFormat()));
            plain->done(QMessageBox::Ok);
        }
    });
    rig.list()->bridge->handle_error_code("remote_msg", {"", "<b>hi</b>"});
    EXPECT_EQ(shown, std::to_string(int(Qt::PlainText))) << "the remote computer's text is plain";
    shown.clear();
    rig.list()->bridge->handle_error_code("other", {"", "x"});
    EXPECT_EQ(shown, "") << "other codes are only logged";
}

TEST(OverviewAccount, ServerErrorsShowAsTheirCodeSays) { RUN_WITH_WINDOWS(server_errors); }

void table_clicks()
{
    pane_rig rig;
    rig.log_in("ann@example", "pw", true);
    qel_jox::computer_list *l = rig.list();
    l->bridge->login(true);
    l->bridge->update_srv_list2({{{"co_id", "c1"}, {"description", "lab-1"}, {"status", "online"}}}, 0, 0);
    // The last-used list is complete: the count request is unanswered and
    // the table disabled, so clicks do nothing.
    QTableWidgetFixed *table = rig.ui().connect_computers;
    QTableWidgetItem *connect_item = table->item(0, 5);
    ASSERT_NE(connect_item, nullptr);
    rig.window->on_connect_computers_itemClicked(connect_item);
    QCoreApplication::processEvents();
    EXPECT_TRUE(l->connect_ready) << "a click on a disabled table does nothing";
    l->bridge->update_srv_list2({}, 0, 30);
    ASSERT_TRUE(table->isEnabled());
    ASSERT_EQ(table->rowCount(), 2) << "a computer and the paging row";
    window_screenshot(rig.window.get(), "account_list");

    // Two clicks within the throttle start one connect.
    rig.window->on_connect_computers_itemClicked(table->item(0, 5));
    rig.window->on_connect_computers_itemDoubleClicked(table->item(0, 5));
    EXPECT_TRUE(window_wait([&] { return !l->connect_ready; }));
    std::vector<std::string> sent = rig.rpc().sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "programs_list_2"), 1);

    // The paging row asks the next page.
    const size_t searches = std::count(sent.begin(), sent.end(), "get_list_srv");
    rig.window->on_connect_computers_itemClicked(table->item(1, 1));
    sent = rig.rpc().sent();
    EXPECT_EQ(size_t(std::count(sent.begin(), sent.end(), "get_list_srv")), searches + 1);
}

TEST(OverviewAccount, TableClicksConnectOnceAndPage) { RUN_WITH_WINDOWS(table_clicks); }

void buttons()
{
    pane_rig rig;
    // No kept mail and no account connection: the button only goes grey.
    rig.ui().sendInvitation->setEnabled(true);
    rig.ui().sendInvitation->click();
    EXPECT_FALSE(rig.ui().sendInvitation->isEnabled());

    rig.log_in("ann@example", "pw", true);
    rig.ui().sendInvitation->setEnabled(true);
    rig.ui().sendInvitation->click();
    EXPECT_EQ(rig.rpc().sent().back(), "invitation_email");
    EXPECT_FALSE(rig.ui().sendInvitation->isEnabled()) << "disabled until the answer";

    // "Add This Computer" hands the account's token to the settings program
    // through the elevation starter.
    const std::string starter = jox_utils::get_path_install_exe("QelOndurixStarter");
    std::filesystem::copy_file(ARGV_RECORDER, starter);
    rig.list()->bridge->update_token_list({{{"token", "tok-1"}}});
    rig.ui().addThisComputer->click();
    const std::string runs = rig.root + "/fake/argv_recorder.runs";
    EXPECT_TRUE(window_wait([&] { return std::filesystem::exists(runs); }));
    std::ifstream in(runs);
    std::string line;
    std::getline(in, line);
    EXPECT_NE(line.find("\tgrant\ttok-1"), std::string::npos) << line;
}

TEST(OverviewAccount, InvitationAndAddThisComputerButtons) { RUN_WITH_WINDOWS(buttons); }

} // namespace
} // namespace ondurix_test
