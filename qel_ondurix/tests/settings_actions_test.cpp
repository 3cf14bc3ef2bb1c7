// The settings window's immediate actions on a private X server: the help
// topic of every kind of help label and the address it opens, the
// remote-access switch and the access history run from the window, the
// status marker after a change, the invitation token's answers, stopping a
// share, and re-reading after an outside change; the share and remote-user
// menus from their rows, new and edited shares and the Grant Access dialog.
#include "qt_app.h"
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/connection/jox_status_files.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/settings/jox_enabler.h>
#include <qel_ondurix/settings/jox_history_window.h>
#include <qel_ondurix/settings/jox_quick_start.h>
#include <qel_ondurix/settings/jox_share_settings.h>
#include <qel_ondurix/settings/ui_quick_start.h>
#include <qel_ondurix/settings/ui_share_info.h>
#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/shell/jox_main.h>
#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/shell/jox_translator.h>

#include <QtUtils/qtutils_util.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace {

using ondurix_test::on_next_modal;
using ondurix_test::window_screenshot;
using ondurix_test::window_wait;
using qel_jox::ConnectionInfo;

void put(const std::string &key, const std::string &value)
{
    xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
}

// Every popup menu while it lives: its entries are noted, the entry named
// `choose` (when there is one) is triggered, and the menu is closed, so that
// no menu waits for a user.
class popup_watch {
public:
    explicit popup_watch(const QString &choose = QString())
    {
        QObject::connect(&m_poll, &QTimer::timeout, [this, choose] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            ++menus;
            QAction *chosen = nullptr;
            for (QAction *a : menu->actions()) {
                entries << a->text();
                if (!choose.isEmpty() && a->text() == choose)
                    chosen = a;
            }
            menu->close();
            if (chosen)
                chosen->trigger();
        });
        m_poll.start(20);
    }
    int menus = 0;
    QStringList entries;

private:
    QTimer m_poll;
};

TEST(SettingsHelpTopics, FromLabelsAndContainers)
{
    ondurix_test::qt_app();
    const struct {
        const char *container;
        QVariant help;
        const char *topic;
    } cases[] = {
        {"sel_attach_session", {}, "settings-global-attach-session"},
        {"show_flags", {}, "settings-global--flags"},
        {"sel_overview_basic", {}, "settings-global-overview-basic"},
        {"sel_security", {}, "settings-global-security"},
        {"sel_on_demand_enabled", {}, "settings-global-on-demand-enabled"},
        {"sel_log", QVariant(QStringLiteral("grant user__now")), "settings-global-grant-user-now"},
        {"sel_log", QVariant(7), "settings-global-log"},
    };
    for (const auto &c : cases) {
        QObject container;
        container.setObjectName(c.container);
        QObject label(&container);
        if (c.help.isValid())
            label.setProperty("help", c.help);
        EXPECT_EQ(qel_jox::help_topic_of(&label).toStdString(), c.topic) << c.container;
    }
}

class SettingsActions : public ondurix_test::shell_root {
protected:
    std::string marker() const { return root + "/Library/QelRuntime/status/overview"; }
};

TEST_F(SettingsActions, SwitchHistoryTokenShareAndOutsideChanges)
{
    const std::function<void()> body = [this] {
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        std::filesystem::create_directories(root + "/var/log");
        int installs = 0;
        qel_jox::GlobalEnabler::install_starter() = [&] { ++installs; };
        const std::string folder = root + "/shared";
        std::filesystem::create_directories(folder);
        qel_jox::shared_files("pub").write_share(0, folder);

        auto w = std::make_unique<ConnectionInfo>(nullptr, qel_jox::connection_def(xstd::system), std::string());
        w->ok_to_run();
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));
        const QString on = w->ui.overview_basic_1v->text();
        EXPECT_NE(on.indexOf("ENABLED"), -1) << on.toStdString();

        // A help label opens its container's topic.
        w->ui.help_13->clicked();
        const std::string args = root + "/var/log/open.args";
        EXPECT_TRUE(window_wait([&] { return std::filesystem::exists(args); }));
        EXPECT_EQ(read(args), "--\n" + jox_main::help_address("settings-global-ports") + "\n");

        // Cancel in the switch writes nothing, not even the marker.
        on_next_modal<qel_jox::GlobalEnabler>([](qel_jox::GlobalEnabler *d) { d->reject(); });
        w->ui.ov_change_2->click();
        EXPECT_FALSE(std::filesystem::exists(marker()));
        // Off and OK: stored, the page read again, the marker written.
        on_next_modal<qel_jox::GlobalEnabler>([](qel_jox::GlobalEnabler *d) {
            EXPECT_TRUE(window_screenshot(d, "settings_computer_status"));
            d->ui.access->click();
            d->ui.buttonBox->button(QDialogButtonBox::Ok)->click();
        });
        const int64_t before = int64_t(::time(nullptr));
        w->ui.ov_change_1->click();
        EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\enabled"), "false");
        EXPECT_EQ(installs, 0);
        EXPECT_NE(w->ui.overview_basic_1v->text().indexOf("DISABLED"), -1);
        ASSERT_TRUE(std::filesystem::exists(marker()));
        EXPECT_GE(std::stoll("0" + read(marker())), before);

        // An outside change of any key but "Grid" reads the page again.
        put("Qel Ondurix\\enabled", "true");
        w->changed_all_settings(0, "Qel Ondurix\\enabled");
        EXPECT_TRUE(window_wait([&] { return w->ui.overview_basic_1v->text().indexOf("DISABLED") == -1; }));

        // The access history runs modally on the window.
        bool history_shown = false;
        on_next_modal<qel_jox::SessionHistoryDialog>([&](qel_jox::SessionHistoryDialog *d) {
            history_shown = d->parentWidget() == w.get();
            d->ui.cancelBtn->click();
        });
        w->ui.log_list->click();
        EXPECT_TRUE(history_shown);

        // An empty token is an invalid code; a real one clears the field.
        QString said;
        on_next_modal<QMessageBox>([&](QMessageBox *box) {
            said = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        w->ui.desktop_add->setEnabled(false);
        w->ui.desktop_add->setText("ABC");
        w->token("");
        EXPECT_EQ(said, "Invalid code was specified.");
        EXPECT_TRUE(w->ui.desktop_add->isEnabled());
        EXPECT_EQ(w->ui.desktop_add->text(), "ABC");
        w->token("TOKEN1");
        EXPECT_TRUE(w->ui.desktop_add->text().isEmpty());

        // Stopping a share: No keeps it and writes no marker; Yes stops it.
        std::filesystem::remove(marker());
        on_next_modal<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::No)->click(); });
        w->share_delete("pub");
        EXPECT_TRUE(qel_jox::shared_files("pub").check());
        EXPECT_FALSE(std::filesystem::exists(marker()));
        on_next_modal<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
        w->share_delete("pub");
        EXPECT_FALSE(qel_jox::shared_files("pub").check());
        EXPECT_TRUE(std::filesystem::exists(marker()));
        w->share_delete("never there"); // no box, nothing happens
        qel_jox::GlobalEnabler::install_starter() = [] {};
    };
    RUN_WITH_WINDOWS(body);
}

// The share rows' and remote-user rows' menus, new and edited shares and
// the Grant Access dialog, each from the control that triggers it.
TEST_F(SettingsActions, ShareAndUserMenusNewSharesAndGrantAccess)
{
    const std::function<void()> body = [this] {
        jox_main::install_translator(false);
        qel_jox::SettingsChange::g_may_watch = [] { return false; };
        qel_jox::g_jox_has_graphic_access = true;
        const std::string folder = root + "/shared";
        std::filesystem::create_directories(folder);
        qel_jox::shared_files("pub").write_share(0, folder);
        auto w = std::make_unique<ConnectionInfo>(nullptr, qel_jox::connection_def(xstd::system), std::string());
        w->ok_to_run();
        w->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(w.get()));

        // A share row opens the share menu only for a string "value".
        const struct {
            const char *what;
            QVariant value;
            int menus;
        } share_rows[] = {
            {"no value", {}, 0},
            {"a number", QVariant(7), 0},
            {"a share id", QVariant(QStringLiteral("pub")), 1},
        };
        for (const auto &c : share_rows) {
            QPushButton row;
            if (c.value.isValid())
                row.setProperty("value", c.value);
            QObject::connect(&row, &QPushButton::clicked, w.get(), &ConnectionInfo::shares_context);
            popup_watch watch;
            row.click();
            EXPECT_TRUE(window_wait([&] { return watch.menus >= c.menus; }, 2000)) << c.what;
            EXPECT_EQ(watch.menus, c.menus) << c.what;
            if (c.menus) {
                EXPECT_TRUE(watch.entries.contains("E&dit Share")) << watch.entries.join(",").toStdString();
            }
        }

        // "E&dit Share" of the menu edits that share on this window; its
        // OK reads the shares again and writes the marker.
        {
            QString edited;
            QWidget *parent = nullptr;
            on_next_modal<qel_jox::ShareSettings>([&](qel_jox::ShareSettings *d) {
                edited = d->share_id();
                parent = d->parentWidget();
                EXPECT_TRUE(window_screenshot(d, "settings_share_edit"));
                d->accept();
            });
            QPushButton row;
            row.setProperty("value", QStringLiteral("pub"));
            QObject::connect(&row, &QPushButton::clicked, w.get(), &ConnectionInfo::shares_context);
            popup_watch watch("E&dit Share");
            row.click();
            EXPECT_TRUE(window_wait([&] { return std::filesystem::exists(marker()); }));
            EXPECT_EQ(edited, "pub");
            EXPECT_EQ(parent, w.get());
        }

        // Editing a share that is gone opens nothing; a cancelled edit
        // writes no marker; a silent run's dialog has no parent.
        std::filesystem::remove(marker());
        w->share_edit("never there");
        QWidget *silent_parent = w.get();
        on_next_modal<qel_jox::ShareSettings>([&](qel_jox::ShareSettings *d) {
            silent_parent = d->parentWidget();
            d->reject();
        });
        qel_jox::g_silent_run = true;
        w->share_edit("pub");
        qel_jox::g_silent_run = false;
        EXPECT_EQ(silent_parent, nullptr);
        EXPECT_FALSE(std::filesystem::exists(marker()));

        // A new share: the File Sharing page, the location from the
        // argument or else the add field, which is cleared either way.
        const std::string other = root + "/other";
        std::filesystem::create_directories(other);
        const struct {
            const char *what;
            QString argument, field;
            std::string location;
            bool accept;
        } new_shares[] = {
            {"nothing given", "", "", "", false},
            {"the field", "", QString::fromStdString(other), other, false},
            {"the argument wins", QString::fromStdString(folder), "/ignored", folder, false},
            {"accepted", "", QString::fromStdString(other), other, true},
        };
        for (const auto &c : new_shares) {
            std::filesystem::remove(marker());
            w->ui.sel_basic->click();
            w->ui.fileshare_add->setText(c.field);
            std::string shown = "no dialog";
            QString id;
            on_next_modal<qel_jox::ShareSettings>([&](qel_jox::ShareSettings *d) {
                shown = d->form().folder->text().toStdString();
                id = d->share_id();
                if (c.accept)
                    d->accept();
                else
                    d->reject();
            });
            w->add_new_share(c.argument);
            EXPECT_EQ(shown, c.location) << c.what;
            EXPECT_TRUE(w->ui.sel_file_sharing->isChecked()) << c.what;
            EXPECT_TRUE(w->ui.fileshare_add->text().isEmpty()) << c.what;
            EXPECT_EQ(std::filesystem::exists(marker()), c.accept) << c.what;
            EXPECT_EQ(qel_jox::shared_files(QtUtils::toUtf8(id)).check(), c.accept) << c.what;
        }

        // A remote-user row opens the registry's menu only with a grid and
        // a user id.
        const struct {
            const char *what;
            QVariant grid, value;
            int menus;
        } user_rows[] = {
            {"no grid", {}, QVariant(QStringLiteral("client-1")), 0},
            {"a grid that is no text", QVariant(3), QVariant(QStringLiteral("client-1")), 0},
            {"an empty grid", QVariant(QString()), QVariant(QStringLiteral("client-1")), 0},
            {"an empty user", QVariant(QStringLiteral("Relay One")), QVariant(QString()), 0},
            {"grid and user", QVariant(QStringLiteral("Relay One")), QVariant(QStringLiteral("client-1")), 1},
        };
        for (const auto &c : user_rows) {
            QPushButton row;
            if (c.grid.isValid())
                row.setProperty("grid", c.grid);
            row.setProperty("value", c.value);
            QObject::connect(&row, &QPushButton::clicked, w.get(), &ConnectionInfo::con_context);
            popup_watch watch;
            row.click();
            EXPECT_TRUE(window_wait([&] { return watch.menus >= c.menus; }, 2000)) << c.what;
            EXPECT_EQ(watch.menus, c.menus) << c.what;
            if (c.menus) {
                EXPECT_EQ(watch.entries, (QStringList{"&Change", "&Remove"})) << c.what;
            }
        }

        // The Grant Access dialog gets the trimmed add field; the field is
        // disabled while it runs, then cleared and enabled again.
        flag::item_api *login_removal = mirn_flag_init_system()->find("2017-11-17 remove login from grant access dialog");
        ASSERT_NE(login_removal, nullptr);
        login_removal->set(false, false);
        QString code;
        bool field_enabled = true;
        QWidget *grant_parent = w.get();
        on_next_modal<qel_jox::QuickStart>([&](qel_jox::QuickStart *d) {
            code = d->form().access_code->text();
            field_enabled = w->ui.desktop_add->isEnabled();
            grant_parent = d->parentWidget();
            EXPECT_TRUE(window_screenshot(d, "settings_grant_access_from_window"));
            d->reject();
        });
        w->ui.desktop_add->setText("  123 456 ");
        QTest::keyClick(w->ui.desktop_add, Qt::Key_Return);
        EXPECT_EQ(code, "123 456");
        EXPECT_FALSE(field_enabled);
        EXPECT_EQ(grant_parent, nullptr);
        EXPECT_TRUE(w->ui.desktop_add->text().isEmpty());
        EXPECT_TRUE(w->ui.desktop_add->isEnabled());
    };
    RUN_WITH_WINDOWS(body);
}

} // namespace
