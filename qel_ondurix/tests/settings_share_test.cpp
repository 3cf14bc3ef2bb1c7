// The share rows' context menu and the share settings dialog on real
// windows of a private X server: which entries a share gets, what each
// does (the desktop's stand-in `open`, the X clipboard read back, queued
// calls on the window), and what the dialog shows and stores.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/control/jox_token.h>
#include <qel_ondurix/gui/jox_main_gui.h>
#include <qel_ondurix/settings/jox_share_settings.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/share_action.h>
#include <qel_ondurix/settings/ui_share_info.h>
#include <qel_ondurix/shell/jox_translator.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <platform/display/x11_clipboard.h>

#include <QtUtils/qtutils_util.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QFileDialog>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;

// Plays the settings window: counts the queued share calls.
class ShareWindowDouble : public QWidget {
    Q_OBJECT
public:
    QStringList calls;
public Q_SLOTS:
    void share_edit(QString id) { calls << "edit " + id; }
    void share_delete(QString id) { calls << "delete " + id; }
};

const char *const k_template_flag = "2018-08-12 add customization for mail template for file access invitation";

void switch_flag(const char *description, int on)
{
    flag::item_api *f = mirn_flag_init_system()->find(description);
    ASSERT_NE(f, nullptr);
    f->set(on < 0, on > 0);
}

// What the next popup menu offers; `choose` is triggered when not empty.
struct menu_pick {
    QStringList entries;
    bool seen = false;
    void arm(const QString &choose)
    {
        auto *timer = new QTimer;
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [this, timer, choose] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            timer->stop();
            timer->deleteLater();
            seen = true;
            QAction *chosen = nullptr;
            for (QAction *a : menu->actions()) {
                entries << a->text();
                if (a->text() == choose)
                    chosen = a;
            }
            if (chosen)
                chosen->trigger();
            menu->close();
        });
        timer->start();
    }
};

// Answers the next modal message box with its escape button; its text.
struct box_answer {
    QString text;
    void arm()
    {
        auto *timer = new QTimer;
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [this, timer] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            if (!box)
                return;
            timer->stop();
            timer->deleteLater();
            text = box->text();
            box->reject();
        });
        timer->start();
    }
};

class ShareMenus : public ondurix_test::shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        std::filesystem::copy_file(FAKE_OPEN, root + "/usr/bin/open");
        std::filesystem::create_directories(root + "/var/log");
        // As the GUI mode does at start: local files go to the `open` tool.
        jox_main::install_open_handler();
        folder = root + "/shared/docs";
        std::filesystem::create_directories(folder);
        qel_jox::shared_files("docs").write_share(0, folder);
        qel_jox::shared_files("disks").write_share(3, "");
    }
    void link_base(bool with_template)
    {
        std::string ini = "[QelOndurix]\nlink=https://files.example.invalid\n";
        if (with_template)
            ini += "[FileInvitation]\nsubject=Files of %computer%\nbody=<p>Open<br/>%link%</p>\n";
        write(install + "/DefaultConfiguration.ini", ini);
    }
    // The desktop's last target, "" when none came within a second.
    std::string opened(int timeout_ms = 3000)
    {
        const std::string path = root + "/var/log/open.args";
        if (!window_wait([&] { return std::filesystem::exists(path); }, timeout_ms))
            return "";
        std::string args = read(path);
        std::filesystem::remove(path);
        return args.rfind("--\n", 0) == 0 && args.size() > 3 ? args.substr(3, args.size() - 4) : "bad: " + args;
    }
    std::string folder;
};

std::string fid(const char *share) { return jox::encode_token_data_url({{"id", qel_jox::get_quid()}, {"s", share}}); }

TEST_F(ShareMenus, EntriesFollowTheLinkBaseTemplateAndShare)
{
    RUN_WITH_WINDOWS(([this] {
        const QStringList all{"&Email Share URL", "&Copy Share URL", "Locate on &Disk", "View &Online", "E&dit Share",
                              "&Stop Share"};
        const QStringList local{"Locate on &Disk", "E&dit Share", "&Stop Share"};
        const struct {
            const char *name;
            int flag; // -1 default (on), 0 off
            int base; // 0 none, 1 link base, 2 link base and template
            const char *share;
            QStringList entries;
            const char *box; // the information box's text, or null
        } cases[] = {
            {"template", -1, 2, "docs", all, nullptr},
            {"link, no template, no server", -1, 1, "docs", {"&Copy Share URL", "Locate on &Disk", "View &Online",
                                                             "E&dit Share", "&Stop Share"}, nullptr},
            {"no link base", -1, 0, "docs", local, nullptr},
            {"unusable share", -1, 2, "gone", local, nullptr},
            {"old link form", 0, 1, "docs", {"&Copy Share URL", "Locate on &Disk", "View &Online", "E&dit Share",
                                             "&Stop Share"}, nullptr},
            {"old link form without base", 0, 0, "docs", local,
             "This action is not supported in your current installation."},
            {"old form, unusable share", 0, 0, "gone", local, nullptr},
        };
        ShareWindowDouble window;
        window.show();
        for (const auto &c : cases) {
            switch_flag(k_template_flag, c.flag);
            std::filesystem::remove(install + "/DefaultConfiguration.ini");
            if (c.base)
                link_base(c.base == 2);
            menu_pick pick;
            pick.arm("");
            box_answer box;
            box.arm();
            auto *action = new ShareAction(&window, c.share);
            EXPECT_TRUE(pick.seen) << c.name;
            EXPECT_EQ(pick.entries, c.entries) << c.name;
            EXPECT_EQ(box.text.toStdString(), c.box ? c.box : "") << c.name;
            delete action;
        }
        switch_flag(k_template_flag, -1);
    }));
}

TEST_F(ShareMenus, ActionsOpenCopyAndCallTheWindow)
{
    RUN_WITH_WINDOWS(([this] {
        ShareWindowDouble window;
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto choose = [&](const char *share, const char *entry) {
            menu_pick pick;
            pick.arm(entry);
            QPointer<ShareAction> action = new ShareAction(&window, share);
            EXPECT_TRUE(pick.entries.contains(entry)) << entry;
            EXPECT_TRUE(window_wait([&] { return action.isNull(); })) << entry;
        };
        link_base(false);
        const std::string new_link = "https://files.example.invalid/users/qelondurix/files.html?fid=" + fid("docs");
        choose("docs", "View &Online");
        EXPECT_EQ(opened(), new_link);
        choose("docs", "Locate on &Disk");
        EXPECT_EQ(opened(), "file:////" + folder + "/");
        choose("disks", "Locate on &Disk");
        EXPECT_EQ(opened(), "file://///");
        choose("$", "Locate on &Disk");
        EXPECT_EQ(opened(), "file:////" + qel_jox::shared_files("$").base());
        choose("gone", "Locate on &Disk");
        EXPECT_EQ(opened(1000), "");

        choose("docs", "E&dit Share");
        choose("docs", "&Stop Share");
        EXPECT_TRUE(window_wait([&] { return window.calls.size() == 2; }));
        EXPECT_EQ(window.calls, (QStringList{"edit docs", "delete docs"}));

        // The copied link, read back by another X client.
        choose("docs", "&Copy Share URL");
        platform::display::clipboard reader;
        std::string text;
        bool read = false;
        std::atomic<bool> done{false};
        std::thread t([&] {
            read = reader.read_text(text, 3000);
            done = true;
        });
        window_wait([&] { return done.load(); }, 4000);
        t.join();
        EXPECT_TRUE(read);
        EXPECT_EQ(text, new_link);

        // The old form joins the link as text.
        switch_flag(k_template_flag, 0);
        choose("docs", "View &Online");
        EXPECT_EQ(opened(), "https://files.example.invalid/users/qelondurix/files.html?fid=" + fid("docs"));
        switch_flag(k_template_flag, -1);
    }));
}

TEST_F(ShareMenus, TemplateInvitationOpensTheMailProgram)
{
    RUN_WITH_WINDOWS(([this] {
        link_base(true);
        ShareWindowDouble window;
        window.show();
        menu_pick pick;
        pick.arm("&Email Share URL");
        QPointer<ShareAction> action = new ShareAction(&window, "docs");
        EXPECT_TRUE(window_wait([&] { return action.isNull(); }));
        const std::string link = opened();
        EXPECT_EQ(link.rfind("mailto:?subject=Files%20of%20", 0), 0u) << link;
        EXPECT_NE(link.find("&body=Open%0ahttps%3a%2f%2ffiles%2eexample%2einvalid%2fusers%2fqelondurix%2ffiles%2ehtml"
                            "%3ffid%3d"),
                  std::string::npos)
            << link;
    }));
}

std::string share_value(const std::string &id, const char *field)
{
    return xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\fs_" + id + "/" + field);
}

using ShareDialog = ShareMenus;

TEST_F(ShareDialog, ShowsTheShareByTypeAndANewShareAsProposed)
{
    RUN_WITH_WINDOWS(([this] {
        jox_main::install_translator(false);
        qel_jox::shared_files("pub").write_share(2, qel_jox::shared_files::prepare_public(false));
        qel_jox::ShareSettings fresh(nullptr, "", QString::fromStdString(folder));
        Ui_JOXShareInfo &f = fresh.form();
        EXPECT_FALSE(fresh.share_id().isEmpty());
        EXPECT_EQ(fresh.windowTitle(), "Add new file share");
        EXPECT_TRUE(f.fs_custom->isChecked());
        EXPECT_EQ(f.folder->text().toStdString(), folder);
        EXPECT_EQ(f.folder->placeholderText(), "Select location to share");
        EXPECT_TRUE(f.downloadOnly->isChecked());
        EXPECT_TRUE(f.privateAccess->isChecked());
        EXPECT_TRUE(f.req_password->isChecked());
        EXPECT_TRUE(f.req_password->isEnabled());
        EXPECT_TRUE(f.fs_disk->isHidden());
        EXPECT_EQ(f.fs_user->text().toStdString(), "Public folder: " + qel_jox::shared_files::prepare_public(true));
        EXPECT_EQ(f.fs_disk->text().toStdString(), "Hard disk drives: /");
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&fresh));
        EXPECT_TRUE(window_screenshot(&fresh, "share_settings_new"));

        const struct {
            const char *id;
            QRadioButton *Ui_JOXShareInfo::*checked;
            bool folder_enabled;
            std::string folder;
        } cases[] = {
            {"pub", &Ui_JOXShareInfo::fs_user, false, ""},
            {"disks", &Ui_JOXShareInfo::fs_disk, false, ""},
            {"docs", &Ui_JOXShareInfo::fs_custom, true, folder + "/"},
            {"$", &Ui_JOXShareInfo::fs_custom, true, qel_jox::shared_files("$").full_path()},
        };
        for (const auto &c : cases) {
            qel_jox::ShareSettings edit(nullptr, c.id, "/ignored");
            EXPECT_EQ(edit.share_id().toStdString(), c.id);
            EXPECT_EQ(edit.windowTitle(), "Change file share") << c.id;
            EXPECT_TRUE((edit.form().*c.checked)->isChecked()) << c.id;
            EXPECT_EQ(edit.form().folder->isEnabled(), c.folder_enabled) << c.id;
            EXPECT_EQ(edit.form().folder->text().toStdString(), c.folder) << c.id;
            if (std::string(c.id) == "docs") {
                EXPECT_TRUE(QTest::qWaitForWindowExposed(&edit));
                EXPECT_TRUE(window_screenshot(&edit, "share_settings_edit"));
            }
        }
    }));
}

TEST_F(ShareDialog, AcceptStoresTheShareKeyByKey)
{
    RUN_WITH_WINDOWS(([this] {
        struct stored {
            std::string type, root, file, permission, auth;
            bool operator==(const stored &) const = default;
        };
        const auto read_back = [](const std::string &id) {
            return stored{share_value(id, "type"), share_value(id, "root"), share_value(id, "file"),
                          share_value(id, "permission"), share_value(id, "auth")};
        };
        write(folder + "/one.txt", "x");
        const struct {
            const char *name;
            std::string path;
            bool full, public_access, password;
            stored want;
        } cases[] = {
            {"granted, full", folder, true, false, false, {"0", folder, "", "full", "grant"}},
            {"public, download", folder, false, true, true, {"0", folder, "", "", "anon"}},
            {"password", folder, false, false, true, {"0", folder, "", "", ""}},
            {"one file", folder + "/one.txt", false, false, true, {"0", folder, "one.txt", "", ""}},
            // Nothing of a missing path, but the rights are stored.
            {"missing path", folder + "/none", true, false, false, {"", "", "", "full", "grant"}},
        };
        for (const auto &c : cases) {
            qel_jox::ShareSettings dialog(nullptr, "", QString::fromStdString(c.path));
            Ui_JOXShareInfo &f = dialog.form();
            (c.full ? f.fullcontrol : f.downloadOnly)->setChecked(true);
            (c.public_access ? f.publicAccess : f.privateAccess)->setChecked(true);
            f.req_password->setChecked(c.password);
            EXPECT_EQ(f.req_password->isEnabled(), !c.public_access) << c.name;
            dialog.show();
            f.okButton->click();
            EXPECT_EQ(dialog.result(), QDialog::Accepted) << c.name;
            EXPECT_TRUE(read_back(QtUtils::toUtf8(dialog.share_id())) == c.want) << c.name;
        }
        // The built-in share becomes a plain folder share.
        qel_jox::ShareSettings runtime(nullptr, "$", "");
        runtime.show();
        runtime.form().okButton->click();
        EXPECT_EQ(share_value("$", "type"), "0");
    }));
}

TEST_F(ShareDialog, RefusedLocationsKeepTheDialogOpen)
{
    RUN_WITH_WINDOWS(([this] {
        const std::string cannot =
            "This folder cannot be shared. Please select a folder that is seen by all users on this system.";
        const std::string shared = qel_jox::shared_files::prepare_public(true);
        const std::string elsewhere = root + "/elsewhere";
        std::filesystem::create_directories(elsewhere);
        std::filesystem::remove_all(shared);
        std::filesystem::create_directory_symlink(elsewhere, shared);
        const struct {
            const char *name;
            bool public_folder;
            std::string path;
            std::string box;
        } cases[] = {
            {"no folder", false, "", "Folder name must be entered."},
            {"public folder is a link", true, "", cannot},
        };
        for (const auto &c : cases) {
            qel_jox::ShareSettings dialog(nullptr, "", QString::fromStdString(c.path));
            if (c.public_folder)
                dialog.form().fs_user->click();
            dialog.show();
            box_answer box;
            box.arm();
            dialog.form().okButton->click();
            EXPECT_EQ(box.text.toStdString(), c.box) << c.name;
            EXPECT_TRUE(dialog.isVisible()) << c.name;
            EXPECT_EQ(share_value(QtUtils::toUtf8(dialog.share_id()), "type"), "") << c.name;
            EXPECT_EQ(share_value(QtUtils::toUtf8(dialog.share_id()), "auth"), "") << c.name;
        }
        // A real public folder is taken.
        std::filesystem::remove(shared);
        qel_jox::ShareSettings dialog(nullptr, "", "");
        dialog.form().fs_user->click();
        dialog.show();
        dialog.form().okButton->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(share_value(QtUtils::toUtf8(dialog.share_id()), "type"), "2");
        EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(shared)));
    }));
}

TEST_F(ShareDialog, BrowsePutsTheChosenFolderInTheField)
{
    RUN_WITH_WINDOWS(([this] {
        qel_jox::ShareSettings dialog(nullptr, "", QString::fromStdString(root));
        dialog.show();
        QString caption;
        auto *timer = new QTimer;
        timer->setInterval(20);
        QObject::connect(timer, &QTimer::timeout, [&, timer] {
            auto *chooser = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
            if (!chooser)
                return;
            timer->stop();
            timer->deleteLater();
            caption = chooser->windowTitle();
            chooser->setDirectory(QString::fromStdString(folder));
            QMetaObject::invokeMethod(chooser, "accept", Qt::QueuedConnection);
        });
        timer->start();
        dialog.form().browse->click();
        EXPECT_EQ(caption, "Select share folder");
        EXPECT_EQ(dialog.form().folder->text().toStdString(), folder);
    }));
}

} // namespace

#include "settings_share_test.moc"
