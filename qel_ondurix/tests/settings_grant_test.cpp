// The grant confirmation, the "Add Remote User" dialog and the remote-user
// rows' menu on real windows of a private X server.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/settings/connections_action.h>
#include <qel_ondurix/settings/jox_grant_remote_access.h>
#include <qel_ondurix/settings/jox_quick_start.h>
#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/ui_grant_access.h>
#include <qel_ondurix/settings/ui_quick_start.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/shell/jox_translator.h>

#include <QtUtils/qtutils_ipc.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/unixtime.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

#include <map>
#include <string>

namespace {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;

void grant_flag(const char *description, int on)
{
    flag::item_api *f = mirn_flag_init_system()->find(description);
    ASSERT_NE(f, nullptr) << description;
    f->set(on < 0, on > 0);
}

// Answers every modal message box with its escape button, keeping texts.
struct grant_boxes {
    QStringList texts;
    QTimer timer;
    grant_boxes()
    {
        timer.setInterval(20);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            texts << box->text();
            box->reject();
        });
        timer.start();
    }
};

qel_jox::grant_definition grant_of(const std::map<std::string, std::string> &token)
{
    qel_jox::grant_definition g;
    g.token = jox::encode_token_data_url(token);
    return g;
}

const std::map<std::string, std::string> k_token = {
    {"uid", "u1"}, {"gcf", "Relay One"}, {"gid", "g1"}, {"s", "relay.example:443"}, {"u", "anna"}};

std::string stored_password() { return xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\password"); }

class GrantDialog : public ondurix_test::shell_root {};

TEST_F(GrantDialog, TokenWithoutInformationRejectsAtOnce)
{
    RUN_WITH_WINDOWS(([] {
        qel_jox::grant_definition g;
        g.token = "not a token";
        qel_jox::GrantRemoteAccess dialog(nullptr, g);
        EXPECT_TRUE(dialog.refused());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_TRUE(dialog.form().description->text().isEmpty());
        EXPECT_FALSE(qel_jox::GrantRemoteAccess::run(nullptr, g));
    }));
}

TEST_F(GrantDialog, DescriptionEscapesWhatTheRemoteSideChose)
{
    RUN_WITH_WINDOWS(([] {
        jox_main::install_translator(false);
        std::map<std::string, std::string> token = k_token;
        token["u"] = "<i>anna</i>";
        qel_jox::grant_definition g = grant_of(token);
        g.description = "<b>x</b>";
        g.tags = {"zeta", "<b>x</b>", "alpha"};
        qel_jox::GrantRemoteAccess dialog(nullptr, g);
        QLabel *label = dialog.form().description;
        EXPECT_EQ(label->textFormat(), Qt::RichText);
        const QString text = label->text();
        EXPECT_TRUE(text.contains("Alias: &lt;b&gt;x&lt;/b&gt;")) << text.toStdString();
        EXPECT_TRUE(text.contains("Tags: &lt;b&gt;x&lt;/b&gt;, alpha, zeta")) << text.toStdString();
        EXPECT_TRUE(text.contains("&lt;i&gt;anna&lt;/i&gt;")) << text.toStdString();
        EXPECT_FALSE(text.contains("<b>x</b>"));
        EXPECT_TRUE(text.contains("Please set a strong Access Password (at least 8 characters)"));
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_TRUE(window_screenshot(&dialog, "grant_remote_access_escaped"));
    }));
}

TEST_F(GrantDialog, AliasTagsAndAuthenticationFollowTheirFlags)
{
    RUN_WITH_WINDOWS(([] {
        jox_main::install_translator(false);
        qel_jox::connection_def computer(xstd::system);
        const struct {
            const char *name;
            int alias_flag, auth_flag, native_flag;
            const char *one_time, *native_only, *password;
            const char *alias_line, *auth_line; // null: absent
        } cases[] = {
            {"defaults", -1, -1, -1, "", "", "", "Alias: desk", "Authentication: global password"},
            {"remote password", -1, -1, -1, "", "", "pw", "Alias: desk",
             "Authentication: global password, remote user password"},
            {"every kind", -1, -1, -1, "x", "true", "pw", "Alias: desk",
             "Authentication: global password, one time password, macOS user password, remote user password"},
            {"native flag off", -1, -1, 0, "", "true", "", "Alias: desk", "Authentication: global password"},
            {"native_only not exactly true", -1, -1, -1, "", "yes", "", "Alias: desk",
             "Authentication: global password"},
            {"flags off", 0, 0, -1, "x", "true", "pw", nullptr, nullptr},
        };
        for (const auto &c : cases) {
            grant_flag("2018-07-04 show alias and tags", c.alias_flag);
            grant_flag("2018-07-04 show authentication", c.auth_flag);
            grant_flag("2017-12-11 enable native authentication", c.native_flag);
            computer.set_jox_client_option("", "chmd5_one", c.one_time);
            computer.set_jox_client_option("", "native_only", c.native_only);
            qel_jox::grant_definition g = grant_of(k_token);
            g.description = "desk";
            g.tags = {"t"};
            g.password = c.password;
            qel_jox::GrantRemoteAccess dialog(nullptr, g);
            const QString text = dialog.form().description->text();
            EXPECT_EQ(text.contains("Alias: desk"), c.alias_line != nullptr) << c.name;
            EXPECT_EQ(text.contains("Tags: t"), c.alias_line != nullptr) << c.name;
            if (c.auth_line)
                // The whole list, ended by the text's line break.
                EXPECT_TRUE(text.contains(QString(c.auth_line) + "<br/>"))
                    << c.name << ": " << text.toStdString();
            else
                EXPECT_FALSE(text.contains("Authentication:")) << c.name;
        }
        grant_flag("2018-07-04 show alias and tags", -1);
        grant_flag("2018-07-04 show authentication", -1);
        grant_flag("2017-12-11 enable native authentication", -1);
    }));
}

TEST_F(GrantDialog, PasswordRulesOrAcceptAtOnce)
{
    RUN_WITH_WINDOWS(([] {
        const std::string digest8 = mirn::get_md5("12345678");
        const struct {
            const char *name;
            const char *password, *repeat;
            bool accepted;
            const char *box; // null: none
        } cases[] = {
            {"both empty", "", "", false, "Please enter a strong access password of at least 8 characters."},
            {"seven", "1234567", "1234567", false, "Please enter a strong access password of at least 8 characters."},
            {"different short", "1", "2", false, "Passwords must match."},
            {"different long", "123456789", "123456780", false, "Passwords must match."},
            {"eight", "12345678", "12345678", true, nullptr},
        };
        for (const auto &c : cases) {
            xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password", "");
            qel_jox::GrantRemoteAccess dialog(nullptr, grant_of(k_token));
            Ui_grantAccess &f = dialog.form();
            dialog.show();
            EXPECT_TRUE(f.password->isVisible()) << c.name;
            f.password->setText(c.password);
            f.repeat_password->setText(c.repeat);
            grant_boxes boxes;
            dialog.accept();
            EXPECT_EQ(boxes.texts, c.box ? QStringList{c.box} : QStringList{}) << c.name;
            EXPECT_EQ(dialog.result(), c.accepted ? QDialog::Accepted : QDialog::Rejected) << c.name;
            EXPECT_EQ(dialog.isVisible(), !c.accepted) << c.name;
            EXPECT_EQ(stored_password(), c.accepted ? digest8 : "") << c.name;
            // Used fields are cleared; refused ones stay for correction.
            EXPECT_EQ(f.password->text().isEmpty(), c.accepted || !*c.password) << c.name;
        }
        // The verifier is the store owner's alone.
        struct stat st {};
        ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\password").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // With a password stored, only the description and the buttons.
        qel_jox::GrantRemoteAccess set(nullptr, grant_of(k_token));
        set.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&set));
        for (QWidget *w : {static_cast<QWidget *>(set.form().label_p), static_cast<QWidget *>(set.form().password),
                           static_cast<QWidget *>(set.form().label_r),
                           static_cast<QWidget *>(set.form().repeat_password)})
            EXPECT_FALSE(w->isVisible());
        EXPECT_FALSE(set.form().description->text().contains("Please set a strong"));
        grant_boxes boxes;
        set.accept();
        EXPECT_EQ(set.result(), QDialog::Accepted);
        EXPECT_TRUE(boxes.texts.isEmpty());
        EXPECT_EQ(stored_password(), digest8);
    }));
}

class QuickStartDialog : public ondurix_test::shell_root {
protected:
    // A server registered in the user's store.
    static void add_grid(const std::string &conf, const std::string &gid)
    {
        const std::string key = "Grid\\" + conf + "\\";
        xstd::set_config_string_ex(xstd::user, key + "grid_id", gid, xstd::file);
        xstd::set_config_string_ex(xstd::user, key + "Qel Ondurix::address", conf + ".example:443", xstd::file);
        xstd::set_config_string_ex(xstd::user, key + "Qel Ondurix::connect_options", "opts-" + gid, xstd::file);
        xstd::set_config_string_ex(xstd::system, key + "listed", "1", xstd::file);
    }
};

TEST_F(QuickStartDialog, PrefillGoesToTheCodeOrTheLogin)
{
    RUN_WITH_WINDOWS(([] {
        const struct {
            const char *prefill;
            const char *code, *user;
            const char *focus;
        } cases[] = {
            {"123 456", "123 456", "", "access_code"},
            {"", "", "", "access_code"},
            {"12a", "", "12a", "password"},
            {"1/2", "", "1/2", "password"},
            {"1\\2", "", "1\\2", "password"},
            {"1@2", "", "1@2", "password"},
            {"1.2", "", "1.2", "password"},
        };
        for (const auto &c : cases) {
            grant_flag("2017-11-17 remove login from grant access dialog", 0);
            qel_jox::QuickStart dialog(nullptr, c.prefill);
            dialog.show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            dialog.activateWindow();
            QApplication::setActiveWindow(&dialog);
            EXPECT_EQ(dialog.form().access_code->text().toStdString(), c.code) << c.prefill;
            EXPECT_EQ(dialog.form().username->text().toStdString(), c.user) << c.prefill;
            EXPECT_TRUE(window_wait([&] { return dialog.focusWidget() != nullptr; })) << c.prefill;
            EXPECT_EQ(dialog.focusWidget() ? dialog.focusWidget()->objectName().toStdString() : "", c.focus)
                << c.prefill;
            EXPECT_TRUE(dialog.form().username->isVisible()) << c.prefill;
        }
        // On by default (a row of the product table): no login, prefill dropped.
        grant_flag("2017-11-17 remove login from grant access dialog", -1);
        qel_jox::QuickStart dialog(nullptr, "anna");
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        Ui_quickStart &f = dialog.form();
        EXPECT_TRUE(f.access_code->text().isEmpty());
        EXPECT_TRUE(f.username->text().isEmpty());
        for (QWidget *w : {static_cast<QWidget *>(f.username), static_cast<QWidget *>(f.password),
                           static_cast<QWidget *>(f.label_2), static_cast<QWidget *>(f.label_3),
                           static_cast<QWidget *>(f.label_5)})
            EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
        EXPECT_TRUE(f.access_code->isVisible());
        EXPECT_TRUE(f.label_help->isVisible());
        EXPECT_EQ(f.label_help->type(), 3);
        EXPECT_TRUE(dialog.grant_button()->isVisible());
    }));
}

TEST_F(QuickStartDialog, ServerRowAndTheTemporaryDefinition)
{
    RUN_WITH_WINDOWS(([] {
        add_grid("Relay One", "g1");
        {
            qel_jox::QuickStart one(nullptr, "");
            one.show();
            EXPECT_EQ(one.form().server->count(), 1);
            EXPECT_FALSE(one.form().server->isVisible());
            EXPECT_FALSE(one.form().label->isVisible());
        }
        add_grid("Relay Two", "g2");
        qel_jox::QuickStart dialog(nullptr, "");
        dialog.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&dialog));
        EXPECT_EQ(dialog.form().server->count(), 2);
        EXPECT_TRUE(dialog.form().server->isVisible());
        EXPECT_TRUE(window_screenshot(&dialog, "quick_start"));
        dialog.form().server->setCurrentIndex(1);
        dialog.init_conf();
        const qel_jox::connection_def &def = dialog.definition();
        EXPECT_EQ(def.location, xstd::user);
        EXPECT_EQ(def.grid_conf, "Relay Two");
        EXPECT_EQ(def.get_grid_id(), "g2");
        const std::string prefix = def.get_grid_conf() + "\\";
        const auto where = [&](const char *name) {
            xstd::StorageType type = xstd::file;
            const std::string value = xstd::get_config_string_ex(xstd::user, prefix + name, &type);
            return value + (type == xstd::memory ? " (memory)" : " (file)");
        };
        EXPECT_EQ(where("Qel Ondurix::address"), "Relay Two.example:443 (file)");
        // Enabled, with its options, for the temporary connection only.
        EXPECT_EQ(where("Qel Ondurix::enabled"), "true (memory)");
        EXPECT_EQ(where("Qel Ondurix::connect_options"), "opts-g2 (memory)");
    }));
}

TEST_F(QuickStartDialog, WithoutAServerTheRequestFailsAndTheInputsComeBack)
{
    RUN_WITH_WINDOWS(([] {
        grant_flag("2017-11-17 remove login from grant access dialog", 0);
        struct row {
            const char *code, *user, *box;
        } rows[] = {
            {"123", "", "Invalid access code was specified."},
            {"", "anna", "Invalid username and/or password was specified."},
        };
        for (const row &r : rows) {
            qel_jox::QuickStart dialog(nullptr, "");
            dialog.form().access_code->setText(r.code);
            dialog.form().username->setText(r.user);
            dialog.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));
            EXPECT_EQ(dialog.form().server->count(), 0);
            grant_boxes boxes;
            dialog.accept();
            EXPECT_EQ(boxes.texts, QStringList{r.box});
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_TRUE(dialog.grant_button()->isEnabled());
            EXPECT_TRUE(dialog.form().access_code->isEnabled());
            EXPECT_TRUE(dialog.form().username->isEnabled());
            EXPECT_TRUE(dialog.form().password->isEnabled());
            EXPECT_TRUE(window_screenshot(&dialog, "quick_start_no_server"));
            std::vector<std::string> grids;
            xstd::list_config_keys_ex(xstd::user, "Grid", grids);
            EXPECT_TRUE(grids.empty()) << "no server entry is made up";
        }
        grant_flag("2017-11-17 remove login from grant access dialog", -1);
    }));
}

TEST_F(QuickStartDialog, TokenGrantsThroughTheInstanceOrSaysWhatFailed)
{
    RUN_WITH_WINDOWS(([] {
        QtUtils::InstanceIPC *instance = QtUtils::instanceIPC(false, true);
        ASSERT_NE(instance, nullptr);
        QSignalSpy received(instance, SIGNAL(commandReceived(QStringList)));
        grant_flag("2017-11-17 remove login from grant access dialog", 0);
        const struct {
            const char *code, *user;
            const char *box;
        } failures[] = {
            {"123", "", "Invalid access code was specified."},
            {"123", "anna", "Invalid access code was specified."},
            {"", "anna", "Invalid username and/or password was specified."},
        };
        for (const auto &c : failures) {
            qel_jox::QuickStart dialog(nullptr, "");
            dialog.form().access_code->setText(c.code);
            dialog.form().username->setText(c.user);
            dialog.show();
            dialog.form().access_code->setEnabled(false);
            dialog.grant_button()->setEnabled(false);
            grant_boxes boxes;
            dialog.token("");
            EXPECT_EQ(boxes.texts, QStringList{c.box});
            EXPECT_TRUE(dialog.isVisible());
            EXPECT_TRUE(dialog.grant_button()->isEnabled());
            EXPECT_TRUE(dialog.form().access_code->isEnabled());
        }
        EXPECT_EQ(received.count(), 0);
        qel_jox::QuickStart dialog(nullptr, "123");
        dialog.show();
        dialog.token("tok-1");
        EXPECT_FALSE(dialog.isVisible());
        EXPECT_EQ(dialog.result(), QDialog::Rejected);
        EXPECT_TRUE(window_wait([&] { return received.count() == 1; }));
        EXPECT_EQ(received.value(0).value(0).toStringList(), (QStringList{"grant", "tok-1"}));
        grant_flag("2017-11-17 remove login from grant access dialog", -1);
    }));
}

class RemoteUserMenu : public ondurix_test::shell_root {};

TEST_F(RemoteUserMenu, RegistryActionsReachOnlyTheOpenMenu)
{
    RUN_WITH_WINDOWS(([] {
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::g_jox_has_graphic_access = true;
        QWidget window;
        window.show();
        const auto open_menu = [&](const QString &choose, QStringList *entries) {
            auto *timer = new QTimer;
            timer->setInterval(20);
            QObject::connect(timer, &QTimer::timeout, [timer, choose, entries] {
                auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
                if (!menu)
                    return;
                timer->stop();
                timer->deleteLater();
                for (QAction *a : menu->actions()) {
                    if (entries)
                        *entries << a->text();
                    if (a->text() == choose)
                        a->trigger();
                }
                menu->close();
            });
            timer->start();
            return QPointer<ConnectionsAction>(new ConnectionsAction(&window, "Relay One", "client-1"));
        };
        // The row's server is stored but has no live connection: the
        // actions fall back to the server connection itself.
        qel_jox::connection_def stored("g-relay-1", "Relay One", "", xstd::system);
        stored.set_grid_setting("grid_id", "g-relay-1");
        stored.set_grid_setting("Qel Ondurix::address", "relay1.example");
        std::vector<std::pair<std::string, QString>> opened;
        QStringList asked;
        bool yes = false;
        qel_jox::Connections::hooks().connection_info = [&](QWidget *, const qel_jox::connection_def &def,
                                                            const QString &client) {
            opened.emplace_back(def.grid_conf, client);
        };
        qel_jox::Connections::hooks().ask = [&](QWidget *, const QString &, const QString &text) {
            asked << text;
            return yes;
        };
        QStringList entries;
        QPointer<ConnectionsAction> left = open_menu("", &entries);
        EXPECT_EQ(entries, (QStringList{"&Change", "&Remove"}));
        QPointer<ConnectionsAction> chosen = open_menu("&Change", nullptr);
        EXPECT_TRUE(window_wait([&] { return chosen.isNull(); }));
        EXPECT_EQ(opened, (std::vector<std::pair<std::string, QString>>{{"Relay One", "server"}}))
            << "the server connection's settings";
        // The menu closed without a choice is not woken by the later one.
        EXPECT_FALSE(left.isNull());

        const QString question =
            "You will remove all computer connections.\nDo you really want to remove connection to server?";
        chosen = open_menu("&Remove", nullptr);
        EXPECT_TRUE(window_wait([&] { return chosen.isNull(); }));
        EXPECT_EQ(asked, QStringList{question});
        EXPECT_EQ(stored.get_grid_setting("grid_id"), "g-relay-1") << "declined: the server stays";
        yes = true;
        chosen = open_menu("&Remove", nullptr);
        EXPECT_TRUE(window_wait([&] { return chosen.isNull(); }));
        EXPECT_EQ(asked, (QStringList{question, question}));
        std::vector<std::string> grids;
        xstd::list_config_keys_ex(xstd::system, "Grid", grids);
        EXPECT_TRUE(grids.empty()) << "the server connection is removed";
        EXPECT_EQ(opened.size(), 1u);
    }));
}

} // namespace
