#include <QtUtils/qtutils_filedialog.h>

#include "platform/openpanel/open_panel.h"
#include "qt_environment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QToolButton>
#include <QtTest/QTest>

#include <sys/stat.h>

namespace filedialog_tests {

// The scripted panel in place for one test.
class FileSelect : public ::testing::Test {
protected:
    void SetUp() override { platform::set_open_panel_backend(&panel); }
    void TearDown() override { platform::set_open_panel_backend(nullptr); }
    platform::scripted_open_panel panel;
};

TEST_F(FileSelect, RunAsksThePanelByModeAndTakesItsAnswer)
{
    struct row {
        int mode;
        QString title, check_text;
        bool accepted, ticked;
        std::vector<std::string> paths;
        bool start_checked;
        // expected
        std::string asked_title;
        bool multiple, folders, result, checked;
    };
    const row rows[] = {
        {1, "", "", true, false, {"/data/dir"}, false, "Select Folder", false, true, true, false},
        {2, "", "", true, false, {"/data/a"}, false, "Select File", false, false, true, false},
        {3, "", "", true, false, {"/data/a", "/data/b"}, false, "Select File(s)", true, false, true, false},
        {3, "Pick", "", true, false, {"/data/a"}, false, "Pick", true, false, true, false},
        {7, "", "", true, false, {"/x"}, false, "", false, false, true, false},
        // the check box: ticked and chosen sets it, ticked and cancelled
        // leaves it, unticked never resets it
        {2, "", "Send as zip", true, true, {"/data/a"}, false, "Select File", false, false, true, true},
        {2, "", "Send as zip", false, true, {}, false, "Select File", false, false, false, false},
        {2, "", "Send as zip", true, false, {"/data/a"}, true, "Select File", false, false, true, true},
        // without a check box text the state never counts
        {2, "", "", true, true, {"/data/a"}, false, "Select File", false, false, true, false},
        {1, "", "", false, false, {}, false, "Select Folder", false, true, false, false},
    };
    for (const row &r : rows) {
        panel.requests.clear();
        panel.answer = platform::open_panel_result{r.accepted, r.paths, r.ticked};
        QtUtils::file_select_opts opts;
        opts.mode = r.mode;
        opts.options["title"] = r.title;
        opts.options["path"] = "/data";
        opts.options["checkbox_text"] = r.check_text;
        opts.checked = r.start_checked;
        EXPECT_EQ(opts.run(), r.result) << r.mode;
        ASSERT_EQ(panel.requests.size(), 1u);
        const platform::open_panel_request &asked = panel.requests[0];
        EXPECT_EQ(asked.title, r.asked_title) << r.mode;
        EXPECT_EQ(opts.options["title"].toStdString(), r.asked_title);
        EXPECT_EQ(asked.directory, "/data");
        EXPECT_EQ(asked.check_text, r.check_text.toStdString());
        EXPECT_EQ(asked.multiple, r.multiple) << r.mode;
        EXPECT_EQ(asked.folders, r.folders) << r.mode;
        EXPECT_EQ(opts.checked, r.checked) << r.mode << " " << r.check_text.toStdString();
        QStringList expected;
        if (r.accepted)
            for (const std::string &p : r.paths)
                expected.append(QString::fromStdString(p));
        EXPECT_EQ(opts.results, expected);
    }
}

TEST_F(FileSelect, PanelCallLeavesTheCheckAloneWithoutACheckBox)
{
    panel.answer = platform::open_panel_result{false, {}, true};
    bool check = false;
    EXPECT_TRUE(QtUtils::mac_ops::getOpenFileNames("t", "", "", &check, "", false, false).empty());
    EXPECT_FALSE(check);
    EXPECT_TRUE(QtUtils::mac_ops::getOpenFileNames("t", "", "", &check, "box", false, false).empty());
    EXPECT_TRUE(check); // written whatever the panel's result
}

TEST(OpenPanelDirectory, TextsThatAreNoUrlLeaveTheDefault)
{
    struct row {
        const char *text;
        const char *start;
    };
    const row rows[] = {
        {"", ""},
        {"/Users/me/Documents", "/Users/me/Documents"},
        {"file:///Users/me/Documents", "/Users/me/Documents"},
        {"/Users/me/My Documents", ""},
        {"file:///Users/me/My%20Documents", "/Users/me/My Documents"},
    };
    for (const row &r : rows)
        EXPECT_EQ(platform::open_panel_start_directory(r.text), r.start) << r.text;
}

// The Qt panel, driven as a user would.
class QtOpenPanel : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        for (const char *f : {"/one.txt", "/two.txt"}) {
            QFile file(dir.qpath() + f);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ASSERT_EQ(::mkdir((dir.path() + "/folder").c_str(), 0755), 0);
    }
    static QFileDialog *panel_of(QWidget *w) { return qobject_cast<QFileDialog *>(w); }
    static void choose(QFileDialog *panel, const QString &typed)
    {
        auto *name = panel->findChild<QLineEdit *>("fileNameEdit");
        ASSERT_NE(name, nullptr);
        name->clear();
        QTest::keyClicks(name, typed);
        QTest::keyClick(name, Qt::Key_Return);
    }
    qtutils_test::temp_dir dir;
};

TEST_F(QtOpenPanel, ModesOfferWhatTheyChooseAndTheCheckBoxComesBack)
{
    NEED_X();
    struct row {
        int mode;
        const char *typed;
        bool tick;
        QStringList chosen; // relative to the folder
        bool can_create_folders;
        const char *shot;
        const char *title;
    };
    const row rows[] = {
        {1, "folder", true, {"folder"}, true, "open_panel_folder", "Select Folder"},
        {2, "one.txt", false, {"one.txt"}, false, "open_panel_one_file", "Select File"},
        {3, "\"one.txt\" \"two.txt\"", true, {"one.txt", "two.txt"}, false, "open_panel_files", "Select File(s)"},
    };
    for (const row &r : rows) {
        QtUtils::file_select_opts opts;
        opts.mode = r.mode;
        opts.options["path"] = dir.qpath();
        opts.options["checkbox_text"] = "Send as a zip file";
        QString title;
        QDir::Filters filters;
        bool create_enabled = false;
        QFileDialog::FileMode mode = QFileDialog::AnyFile;
        QString directory;
        qtutils_test::when_modal([&](QWidget *w) {
            QFileDialog *panel = panel_of(w);
            ASSERT_NE(panel, nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
            title = panel->windowTitle();
            mode = panel->fileMode();
            directory = panel->directory().absolutePath();
            auto *create = panel->findChild<QToolButton *>("newFolderButton");
            create_enabled = create && create->isEnabled();
            auto *check = panel->findChild<QCheckBox *>("openPanelCheckBox");
            ASSERT_NE(check, nullptr);
            EXPECT_TRUE(check->isVisible());
            if (r.tick)
                QTest::keyClick(check, Qt::Key_Space);
            QTest::qWait(100); // the folder's listing fills in
            EXPECT_TRUE(qtutils_test::save_screenshot(panel, r.shot));
            choose(panel, r.typed);
        });
        ASSERT_TRUE(opts.run()) << r.mode;
        QStringList expected;
        for (const QString &c : r.chosen)
            expected.append(QDir(dir.qpath()).absoluteFilePath(c));
        EXPECT_EQ(opts.results, expected) << r.mode;
        EXPECT_EQ(opts.checked, r.tick) << r.mode;
        EXPECT_EQ(create_enabled, r.can_create_folders) << r.mode;
        EXPECT_EQ(directory, QDir(dir.qpath()).absolutePath());
        EXPECT_EQ(mode, r.mode == 1 ? QFileDialog::Directory
                                    : (r.mode == 3 ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile));
        EXPECT_EQ(title, QString(r.title));
    }
}

TEST_F(QtOpenPanel, CancelWithTheBoxTickedAndADirectoryWithASpace)
{
    NEED_X();
    const QString spaced = dir.qpath() + "/with space";
    ASSERT_TRUE(QDir().mkpath(spaced));
    QtUtils::file_select_opts opts;
    opts.mode = 2;
    opts.options["path"] = spaced;
    opts.options["checkbox_text"] = "Send as a zip file";
    QString directory;
    bool had_check = false;
    qtutils_test::when_modal([&](QWidget *w) {
        QFileDialog *panel = panel_of(w);
        ASSERT_NE(panel, nullptr);
        directory = panel->directory().absolutePath();
        auto *check = panel->findChild<QCheckBox *>("openPanelCheckBox");
        had_check = check != nullptr;
        if (check)
            QTest::keyClick(check, Qt::Key_Space);
        QTest::keyClick(panel, Qt::Key_Escape);
    });
    EXPECT_FALSE(opts.run());
    EXPECT_TRUE(had_check);
    EXPECT_FALSE(opts.checked);
    EXPECT_TRUE(opts.results.isEmpty());
    EXPECT_NE(directory, QDir(spaced).absolutePath());

    // Without a check box text there is no box.
    QtUtils::file_select_opts plain;
    plain.mode = 2;
    bool found_check = true;
    qtutils_test::when_modal([&](QWidget *w) {
        found_check = w->findChild<QCheckBox *>("openPanelCheckBox") != nullptr;
        QTest::keyClick(w, Qt::Key_Escape);
    });
    EXPECT_FALSE(plain.run());
    EXPECT_FALSE(found_check);
}

} // namespace filedialog_tests
