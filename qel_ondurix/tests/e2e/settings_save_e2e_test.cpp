// The computer's settings window end to end on a private X server, driven
// as the administrator drives it: Session, Authentication and Connection
// controls changed and saved (the computer's password stored as it is
// given); a new one-time password list saved as a PDF, read back with
// pdftotext and rendered with pdftoppm; remote access switched off from the
// overview page; the grant-in-progress window; and the access history
// opened from the window over a fixture history: a search, every event,
// the export against a golden file, and clearing. A screenshot of every
// window goes to the screenshot folder. Last, the built program itself, as
// root, switches remote access off from its "change_overview" word with
// keys typed into its window, and ends.
// The window headers use Qt's keywords.
#undef QT_NO_KEYWORDS

#include "../shell_root.h"
#include "program_run.h"

#include <qel_ondurix/tests/window_process.h>

#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/settings/jox_enabler.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/settings/jox_history_window.h>
#include <qel_ondurix/settings/jox_one_time_passwords.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_translator.h>

#include <QtUtils/qtutils_password.h>
#include <QtUtils/qtutils_timerange.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/relay/connection_def.h>
#include <net/net_test_support.h>
#include <platform/display/testing/xvfb.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace settings_window_e2e {

using ondurix_test::on_next_modal;
using ondurix_test::window_screenshot;
using ondurix_test::window_wait;
using qel_jox::ConnectionInfo;

const std::string k_data = QEL_ONDURIX_E2E_DATA;

std::string system_value(const std::string &key) { return xstd::get_config_string_ex(xstd::system, key); }

std::string run_text(const std::string &command)
{
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;)
        out.append(buffer, n);
    ::pclose(p);
    return out;
}

// Answers, for as long as it lives, the question that offers to switch the
// service on (the window asks it shortly after it opens whenever remote
// access is off) with No, so that it never stands in a step's way.
class service_question_refuser {
public:
    service_question_refuser()
    {
        QObject::connect(&m_poll, &QTimer::timeout, [] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (box && box->text().startsWith("Qel Ondurix service is disabled"))
                box->button(QMessageBox::No)->click();
        });
        m_poll.start(20);
    }

private:
    QTimer m_poll;
};

class SettingsSaveE2E : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        // Where the password list and the history export are proposed.
        std::filesystem::create_directories(root + "/home/user/Desktop");
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    }
    std::string marker() const { return root + "/Library/QelRuntime/status/overview"; }

    // The computer's window as the administrator sees it.
    static std::unique_ptr<ConnectionInfo> open_window()
    {
        auto w = std::make_unique<ConnectionInfo>(nullptr, qel_jox::connection_def(xstd::system), std::string());
        w->ok_to_run();
        w->resize(760, 720);
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        return w;
    }
    static void prepare()
    {
        jox_main::install_translator(false);
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
    }
};

TEST_F(SettingsSaveE2E, SessionAuthenticationAndConnectionChangesAreSaved)
{
    const std::function<void()> body = [this] {
        prepare();
        service_question_refuser refuser;
        // A one-time password list from before.
        xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\chmd5_one", "old list");
        std::unique_ptr<ConnectionInfo> w = open_window();
        Ui_connectionInfo &ui = w->ui;

        // Authentication: the computer's password, stored the moment it is
        // given (before any Save); the one-time passwords switched off.
        ui.sel_basic->click();
        bool asked = false;
        on_next_modal<qt_utils_pwd_private::enter_password>([&](qt_utils_pwd_private::enter_password *d) {
            asked = true;
            EXPECT_TRUE(window_screenshot(d, "e2e_settings_global_password"));
            d->password->setText("Harbor-4417");
            d->repeat_password->setText("Harbor-4417");
            d->buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        ui.change_2->click();
        EXPECT_TRUE(asked);
        EXPECT_EQ(system_value("Qel Ondurix\\password"), mirn::get_md5("Harbor-4417"));
        struct stat st {};
        ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\password").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << "the verifier is the owner's alone";
        ASSERT_TRUE(ui.one_time->isChecked());
        ui.one_time->click();
        EXPECT_FALSE(ui.generate->isEnabled());
        EXPECT_TRUE(window_screenshot(w.get(), "e2e_settings_authentication"));

        // Session, on the Desktop Sharing page.
        ui.sel_desktop_sharing->click();
        for (QAbstractButton *box : {static_cast<QAbstractButton *>(ui.user_consent),
                                     static_cast<QAbstractButton *>(ui.notify_show),
                                     static_cast<QAbstractButton *>(ui.notify_allow_reject),
                                     static_cast<QAbstractButton *>(ui.lock_computer)}) {
            EXPECT_TRUE(box->isVisible()) << box->objectName().toStdString();
            EXPECT_FALSE(box->isChecked()) << box->objectName().toStdString();
            box->click();
        }
        ui.notify_reject_default->click();
        ui.notify_timeout->clear();
        QTest::keyClicks(ui.notify_timeout, "25");
        ui.scrollArea->ensureWidgetVisible(ui.sel_session);
        ui.scrollArea->horizontalScrollBar()->setValue(0);
        EXPECT_TRUE(window_screenshot(w.get(), "e2e_settings_session"));

        // Connection, on the Advanced page: port 443.
        ui.sel_advanced->click();
        ASSERT_FALSE(ui.conn_check->isChecked());
        ui.port_443->click();
        ui.scrollArea->ensureWidgetVisible(ui.sel_ports);
        ui.scrollArea->horizontalScrollBar()->setValue(0);
        EXPECT_TRUE(window_screenshot(w.get(), "e2e_settings_connection"));

        ui.buttonBox->button(QDialogButtonBox::Save)->click();
        EXPECT_EQ(w->result(), QDialog::Accepted);
        EXPECT_FALSE(w->isVisible());

        const std::map<std::string, std::string> saved = {
            {"global", ""},
            {"chmd5_one", ""},
            {"user_consent", "true"},
            {"notify_show", "true"},
            {"notify_timeout", "25"},
            {"notify_allow_reject", "true"},
            {"notify_reject_default", "true"},
            {"lock_computer", "true"},
        };
        for (const auto &[name, value] : saved)
            EXPECT_EQ(system_value("Qel Ondurix\\" + name), value) << name;
        EXPECT_EQ(system_value("Qel Ondurix\\password"), mirn::get_md5("Harbor-4417")) << "Save keeps it";
        std::map<std::string, std::string> options;
        mirn::import_connect_options(options, "");
        EXPECT_EQ(options, (std::map<std::string, std::string>{{"httpt_port", "443"}, {"nodirect", "1"}}));

        // Opened again, the window shows what was saved.
        std::unique_ptr<ConnectionInfo> again = open_window();
        EXPECT_FALSE(again->ui.one_time->isChecked());
        EXPECT_TRUE(again->ui.user_consent->isChecked());
        EXPECT_EQ(again->ui.notify_timeout->text(), "25");
        EXPECT_TRUE(again->ui.port_443->isChecked());
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(SettingsSaveE2E, OneTimePasswordListIsStoredAndSavedAsPdf)
{
    if (::access("/usr/bin/pdftotext", X_OK) != 0 || ::access("/usr/bin/pdftoppm", X_OK) != 0)
        GTEST_SKIP() << "pdftotext and pdftoppm are not installed (poppler-utils)";
    const std::function<void()> body = [this] {
        prepare();
        service_question_refuser refuser;
        std::unique_ptr<ConnectionInfo> w = open_window();
        w->ui.sel_basic->click();
        const std::string pdf = root + "/home/user/Desktop/pwd.pdf";
        qel_jox::OneTimePasswords::hooks().save_name = [&](QWidget *, const QString &, const QString &proposed,
                                                           const QString &) { return proposed; };
        std::vector<std::string> passwords;
        std::string digests;
        on_next_modal<qel_jox::OneTimePasswords>([&](qel_jox::OneTimePasswords *d) {
            passwords = d->passwords();
            digests = d->finalize();
            EXPECT_TRUE(window_screenshot(d, "e2e_one_time_passwords"));
            for (QAbstractButton *b : d->ui.buttonBox->buttons())
                if (b->text() == "Save To PDF")
                    b->click();
            d->reject();
        });
        w->ui.one_time->click();
        w->ui.generate->click();
        qel_jox::OneTimePasswords::hooks() = {};
        ASSERT_EQ(passwords.size(), 50u);
        // Stored at once, before any Save: the digests in list order.
        EXPECT_EQ(system_value("Qel Ondurix\\chmd5_one"), digests);
        std::string packed = digests;
        std::vector<std::string> list;
        mirn_packet<std::vector<std::string>>::pop(packed, list);
        ASSERT_EQ(list.size(), 50u);
        EXPECT_EQ(list.front(), mirn::get_md5(passwords.front()));
        EXPECT_EQ(list.back(), mirn::get_md5(passwords.back()));

        // The PDF: the owner's alone, every password in its row.
        struct stat st {};
        ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        const std::string text = run_text("/usr/bin/pdftotext -layout '" + pdf + "' -");
        for (std::size_t r = 0; r < 25; ++r) {
            const std::string left = std::to_string(r + 1) + ". " + passwords[r];
            const std::string right = std::to_string(r + 26) + ". " + passwords[r + 25];
            const std::size_t at = text.find(left);
            ASSERT_NE(at, std::string::npos) << left << " in\n" << text;
            const std::size_t line_end = text.find('\n', at);
            EXPECT_NE(text.substr(at, line_end - at).find(right), std::string::npos) << "row " << r + 1;
        }
        std::filesystem::create_directories(QEL_ONDURIX_SCREENSHOT_DIR);
        const std::string page = std::string(QEL_ONDURIX_SCREENSHOT_DIR) + "/e2e_one_time_passwords_pdf";
        std::filesystem::remove(page + ".png");
        run_text("/usr/bin/pdftoppm -png -r 60 -singlefile '" + pdf + "' '" + page + "'");
        EXPECT_TRUE(std::filesystem::exists(page + ".png"));
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(SettingsSaveE2E, RemoteAccessSwitchedOffAndTheGrantWindow)
{
    const std::function<void()> body = [this] {
        prepare();
        service_question_refuser refuser;
        int installs = 0;
        qel_jox::GlobalEnabler::install_starter() = [&] { ++installs; };
        std::unique_ptr<ConnectionInfo> w = open_window();
        w->ui.sel_basic->click();
        EXPECT_NE(w->ui.overview_basic_1v->text().indexOf("ENABLED"), -1);
        std::ofstream(marker()) << "1";

        on_next_modal<qel_jox::GlobalEnabler>([](qel_jox::GlobalEnabler *d) {
            EXPECT_TRUE(d->ui.access->isChecked());
            EXPECT_TRUE(window_screenshot(d, "e2e_switch_on"));
            d->ui.access->click();
            EXPECT_FALSE(d->ui.desktop->isEnabled());
            EXPECT_TRUE(window_screenshot(d, "e2e_switch_off"));
            d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        const int64_t before = int64_t(::time(nullptr));
        w->ui.ov_change_1->click();
        EXPECT_EQ(system_value("Qel Ondurix\\enabled"), "false");
        EXPECT_EQ(installs, 0) << "switching off installs nothing";
        std::string stamp;
        std::ifstream(marker()) >> stamp;
        EXPECT_GE(std::stoll("0" + stamp), before) << "the overview marker is rewritten";
        EXPECT_NE(w->ui.overview_basic_1v->text().indexOf("DISABLED"), -1);
        EXPECT_TRUE(window_screenshot(w.get(), "e2e_settings_switched_off"));

        // The grant-in-progress window over the settings window's place.
        qel_jox::GlobalGrantRunning::reset();
        qel_jox::GlobalGrantRunning::enable(true);
        qel_jox::GlobalGrantRunning::running(true);
        qel_jox::GlobalGrantRunning *grant = qel_jox::GlobalGrantRunning::window();
        ASSERT_NE(grant, nullptr);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(grant));
        EXPECT_TRUE(window_screenshot(grant, "e2e_grant_in_progress"));
        qel_jox::GlobalGrantRunning::running(false);
        EXPECT_TRUE(window_wait([] { return qel_jox::GlobalGrantRunning::window() == nullptr; }));
        qel_jox::GlobalGrantRunning::reset();
        qel_jox::GlobalEnabler::install_starter() = [] {};
    };
    RUN_WITH_WINDOWS(body);
}

// The session ids of the top-level rows, in the order shown.
std::vector<std::string> shown(qel_jox::SessionHistoryWidget &w)
{
    std::vector<std::string> ids;
    QStandardItemModel *m = w.model();
    for (int r = 0; r < m->rowCount(); ++r)
        ids.push_back(m->index(r, 0).data(Qt::UserRole).toString().toStdString());
    return ids;
}

TEST_F(SettingsSaveE2E, HistoryOpenedFromTheWindowSearchesExportsAndClears)
{
    const std::function<void()> body = [this] {
        prepare();
        service_question_refuser refuser;
        const std::string history = install + "/sessions.xml";
        std::filesystem::copy_file(k_data + "/sessions.xml", history);
        std::unique_ptr<ConnectionInfo> w = open_window();
        w->ui.sel_advanced->click();
        const std::string exported = root + "/home/user/Desktop/access_log.xml";
        qel_jox::SessionHistoryWidget::hooks().save_name = [&](QWidget *, const QString &, const QString &proposed,
                                                               const QString &) { return proposed; };

        bool ran = false;
        on_next_modal<qel_jox::SessionHistoryDialog>([&](qel_jox::SessionHistoryDialog *dialog) {
            ran = true;
            qel_jox::SessionHistoryWidget &h = *dialog->widget();
            EXPECT_EQ(dialog->parentWidget(), w.get());
            dialog->resize(760, 520);
            h.ui.sessionList->header()->setSortIndicator(0, Qt::AscendingOrder);
            // The fixture's days: a custom range chosen in the form.
            h.ui.timeRange->setCurrentIndex(QtUtils::TimeRange::custom_index);
            EXPECT_TRUE(window_wait([&] { return h.ui.createdFrom->isVisible(); }));
            h.ui.createdFrom->setDateTime(QDateTime(QDate(2026, 11, 1), QTime(0, 0), Qt::UTC).toLocalTime());
            h.ui.createdTo->setDateTime(QDateTime(QDate(2026, 11, 6), QTime(0, 0), Qt::UTC).toLocalTime());
            EXPECT_TRUE(window_wait([&] { return shown(h) == std::vector<std::string>{"e1", "e2", "e3", "e4", "e5"}; }))
                << shown(h).size();
            // Each picture with the columns as wide as their texts.
            const auto picture = [&](const char *name) {
                h.ui.sessionList->resizeColumnToContents(0);
                h.ui.sessionList->resizeColumnToContents(1);
                QCoreApplication::processEvents();
                EXPECT_TRUE(window_screenshot(dialog, name));
            };
            picture("e2e_history");

            // A search typed in the field.
            h.ui.searchInput->setFocus();
            QTest::keyClicks(h.ui.searchInput, "bob");
            EXPECT_TRUE(window_wait([&] { return shown(h) == std::vector<std::string>{"e2", "e4"}; }));
            picture("e2e_history_bob");

            // Every event: the sessions get their records as children.
            h.show_all_action()->trigger();
            QStandardItemModel *m = h.model();
            EXPECT_TRUE(window_wait([&] { return m->rowCount(m->index(0, 0)) == 2; }));
            h.ui.sessionList->expandAll();
            picture("e2e_history_bob_all");
            h.ui.clearSearch->click();
            EXPECT_TRUE(window_wait([&] { return shown(h).size() == 5u; }));

            // The export: the file between the declaration and the tags.
            dialog->ui.exportBtn->click();
            EXPECT_EQ(read(exported), read(k_data + "/history_export.xml"));

            // Clear: asked, then the file is gone and the list is empty.
            QString question;
            on_next_modal<QMessageBox>([&](QMessageBox *box) {
                question = box->text();
                box->button(QMessageBox::Yes)->click();
            });
            dialog->ui.clearBtn->click();
            EXPECT_TRUE(question.startsWith("You are about to delete Qel Ondurix access history"))
                << question.toStdString();
            EXPECT_FALSE(std::filesystem::exists(history));
            EXPECT_TRUE(window_wait([&] { return m->index(0, 0).data().toString() == "No events in history"; }));
            EXPECT_TRUE(window_screenshot(dialog, "e2e_history_cleared"));
            dialog->ui.cancelBtn->click();
        });
        w->ui.log_list->click();
        EXPECT_TRUE(ran);
        qel_jox::SessionHistoryWidget::hooks() = {};
    };
    RUN_WITH_WINDOWS(body);
}

using ondurix_test::k_built;

std::string file_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class SettingsProgramE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the settings program is root's: run as root";
        if (::access("/usr/bin/xdotool", X_OK) != 0 || ::access("/usr/bin/import", X_OK) != 0)
            GTEST_SKIP() << "no xdotool or ImageMagick's import";
    }
    void TearDown() override { ::unsetenv("QEL_SYSTEM_ROOT"); }
};

TEST_F(SettingsProgramE2E, OverviewWordSwitchesRemoteAccessOffFromTheKeyboard)
{
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 1024, 768);
    ondurix_test::install_tree tree(k_built);
    // A login session with graphical access.
    std::ofstream(tree.root + "/etc/security/session") << "100 " << 0x30 << "\n";
    ::setenv("QEL_SYSTEM_ROOT", tree.root.c_str(), 1);
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    const std::string marker = tree.root + "/Library/QelRuntime/status/overview";
    std::ofstream(marker) << "1";

    ondurix_test::program_run run(tree, {"change_overview"}, &x);
    const std::vector<std::string> find = {"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name",
                                           "Computer Status"};
    ASSERT_EQ(x.run(find, 20000), 0) << file_text(tree.install + "/jox_gui.out");
    const std::string dir = QEL_ONDURIX_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    x.run({"/usr/bin/import", "-window", "root", dir + "/e2e_program_switch.png"});

    // Remote Access has the focus: Space unchecks it, Return is OK. (xdotool
    // may complain that the window it typed into is gone: the outcome is in
    // the store.)
    const std::string typed = run_text("DISPLAY=" + x.display() + " XAUTHORITY='" + x.authority() + "'"
                                       + " /usr/bin/xdotool search --onlyvisible --name 'Computer Status' windowfocus "
                                         "key --delay 100 space Return 2>&1");
    EXPECT_TRUE(net_test::eventually(
        [] { return xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\enabled") == "false"; }, 20000))
        << typed << file_text(tree.install + "/jox_gui.out");
    EXPECT_TRUE(net_test::eventually([&] { return file_text(marker) != "1" && !file_text(marker).empty(); }, 20000))
        << "the overview marker is rewritten";
    EXPECT_EQ(x.run({"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "Computer Status"}), 1)
        << "the switch closed";
    // Run as root, the word is the program's whole task: it ends with the
    // switch.
    EXPECT_EQ(run.wait(20000), 0);
}

TEST_F(SettingsProgramE2E, HistoryWordShowsTheFixtureAndEndsWithItsWindow)
{
    platform::testing::xvfb x;
    XVFB_START_OR_SKIP(x, 1024, 768);
    ondurix_test::install_tree tree(k_built);
    std::ofstream(tree.root + "/etc/security/session") << "100 " << 0x30 << "\n";
    // The fixture's sessions moved to yesterday, inside the window's first
    // range (the last seven days).
    std::string history = file_text(k_data + "/sessions.xml");
    const std::string yesterday =
        QDateTime::currentDateTimeUtc().addDays(-1).toString("yyyy-MM-dd").toStdString();
    for (std::size_t at; (at = history.find("2026-11-0")) != std::string::npos;)
        history.replace(at, 10, yesterday);
    std::ofstream(tree.install + "/sessions.xml", std::ios::binary) << history;

    ondurix_test::program_run run(tree, {"show_history"}, &x);
    ASSERT_EQ(x.run({"/usr/bin/xdotool", "search", "--sync", "--onlyvisible", "--name", "Qel Ondurix Access History"},
                    20000),
              0)
        << file_text(tree.install + "/jox_gui.out");
    const std::string dir = QEL_ONDURIX_SCREENSHOT_DIR;
    std::filesystem::create_directories(dir);
    x.run({"/usr/bin/import", "-window", "root", dir + "/e2e_program_history.png"});
    // The search field by its label's mnemonic, "bob" typed into it; the
    // list follows once the typing pauses.
    const std::string xdotool =
        "DISPLAY=" + x.display() + " XAUTHORITY='" + x.authority()
        + "' /usr/bin/xdotool search --onlyvisible --name 'Qel Ondurix Access History' ";
    run_text(xdotool + "windowfocus key --delay 100 alt+s type --delay 100 bob 2>&1");
    // The session list (the window sits centred on the screen) changes
    // once, then holds still.
    const QRect list(285, 335, 430, 105);
    QImage last = QImage(QString::fromStdString(dir + "/e2e_program_history.png")).copy(list);
    const QImage before = last;
    EXPECT_TRUE(net_test::eventually(
        [&] {
            x.run({"/usr/bin/import", "-window", "root", dir + "/e2e_program_history_bob.png"});
            const QImage now = QImage(QString::fromStdString(dir + "/e2e_program_history_bob.png")).copy(list);
            const bool settled = now != before && now == last;
            last = now;
            return settled;
        },
        20000));
    // Escape closes the window, and with it the program's task.
    run_text(xdotool + "windowfocus key Escape 2>&1");
    EXPECT_EQ(run.wait(20000), 0);
    EXPECT_TRUE(std::filesystem::exists(tree.install + "/sessions.xml")) << "reading changes nothing";
}

} // namespace settings_window_e2e
