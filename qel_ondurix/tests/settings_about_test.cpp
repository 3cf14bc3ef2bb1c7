// The About dialog: its texts and version tool tip, the upgrade check's
// two ends (up to date, or the Upgrade button), the question before an
// upgrade that cuts connections off, and the start of the package.
#include "window_process.h"

#include <qel_ondurix/connection/jox_download.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/settings/jox_about.h>
#include <qel_ondurix/shell/jox_utils.h>
#include <qel_ondurix/shell/jox_version.h>

#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <filesystem>
#include <fstream>

namespace ondurix_test {
namespace {

using qel_jox::about;
using qel_jox::download;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A system root and an installation folder of the given product folder.
struct about_rig {
    explicit about_rig(const std::string &product = "Qel Ondurix")
    {
        root = mirn_test::make_temp_dir("jox-about");
        for (const char *d : {"/etc/tevrin", "/home/user", "/tmp"})
            std::filesystem::create_directories(root + d);
        std::filesystem::create_directories(root + "/install/" + product);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home/user").c_str(), 1);
        setenv("TMPDIR", (root + "/tmp").c_str(), 1);
        jox_utils::set_path_install(root + "/install/" + product);
        download::reset_hooks();
        download::hooks().temp_dir = root + "/tmp";
        // The program as it would be started (sudo's last argument).
        download::hooks().run = [this](const std::string &program, const std::vector<std::string> &args) {
            runs.push_back(args.empty() ? program : args.back());
        };
    }
    ~about_rig()
    {
        download::reset_hooks();
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    std::string root;
    std::vector<std::string> runs;
};

void up_to_date()
{
    about_rig rig;
    about dialog(nullptr);
    dialog.show();
    EXPECT_EQ(dialog.windowTitle().toStdString(), "About Qel Ondurix");
    EXPECT_EQ(dialog.ui.ver_info->text().toStdString(), qel_jox::jox_version());
    const std::string tip = dialog.ui.ver_info->toolTip().toStdString();
    EXPECT_NE(tip.find(std::string(">") + qel_jox::jox_version() + "<"), std::string::npos) << tip;
    EXPECT_NE(tip.find(qel_jox::jox_build_date()), std::string::npos) << tip;
    EXPECT_NE(tip.find(qel_jox::jox_build_command()), std::string::npos) << tip;
    EXPECT_FALSE(dialog.ui.label->isHidden());
    EXPECT_EQ(dialog.ui.label_up->text().toStdString(), "Checking for updates ...");
    EXPECT_TRUE(dialog.ui.check->isHidden());
    // No server answers: the round's end (its time-out) leaves nothing.
    ASSERT_NE(dialog.checker, nullptr);
    dialog.checker->upgrades_check_end();
    EXPECT_TRUE(window_wait([&] { return dialog.ui.label_up->text().contains("up to date"); }))
        << dialog.ui.label_up->text().toStdString();
    EXPECT_TRUE(dialog.ui.label_up->text().contains("klukica.png"));
    EXPECT_TRUE(dialog.ui.check->isHidden());
    window_screenshot(&dialog, "about_up_to_date");
}

TEST(AboutDialog, ShowsItsVersionAndEndsUpToDateWithoutServers) { RUN_WITH_WINDOWS(up_to_date); }

void checking_and_offer()
{
    about_rig rig;
    about dialog(nullptr);
    dialog.show();
    dialog.resume_upgrade({{"package", "4.5.1 <b>released</b> 2027-01-02"}}, QByteArray("#!/bin/sh\nexit 0\n"));
    dialog.upgrade_done();
    EXPECT_FALSE(dialog.ui.check->isHidden());
    EXPECT_TRUE(dialog.ui.label_up->isHidden()) << "an offer keeps the state text hidden";
    const QString tip = dialog.ui.check->toolTip();
    EXPECT_TRUE(tip.contains("&lt;b&gt;released")) << tip.toStdString();
    window_screenshot(&dialog, "about_upgrade");
    // Without notes the package starts at once.
    dialog.ui.check->click();
    ASSERT_EQ(rig.runs.size(), 1u);
    EXPECT_NE(rig.runs[0].find("JOXUpgrade"), std::string::npos) << rig.runs[0];
    EXPECT_EQ(read_file(rig.runs[0]), "#!/bin/sh\nexit 0\n") << "the offered bytes, as they came";
}

TEST(AboutDialog, AnOfferWithoutNotesStartsThePackageAtOnce) { RUN_WITH_WINDOWS(checking_and_offer); }

void question_before_cutting_off()
{
    about_rig rig;
    about dialog(nullptr);
    dialog.show();
    dialog.resume_upgrade({{"package", "4.5.1"}, {"computers", "Note: <i>lab</i> goes"}}, QByteArray("bytes"));
    struct row {
        QMessageBox::StandardButton answer;
        size_t runs;
    } rows[] = {{QMessageBox::No, 0}, {QMessageBox::Yes, 1}};
    for (const row &r : rows) {
        std::string text;
        int format = -1;
        QTimer::singleShot(0, &dialog, [&] {
            auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            text = box->text().toStdString();
            format = box->textFormat();
            box->done(r.answer);
        });
        dialog.ui.check->click();
        EXPECT_NE(text.find("4.5.1</_arg>\n<_arg _T=\"fail\">\nNote: <i>lab</i> goes\n\n</_arg>Do you want"),
                  std::string::npos)
            << text;
        EXPECT_EQ(format, int(Qt::PlainText));
        EXPECT_EQ(rig.runs.size(), r.runs);
    }
}

TEST(AboutDialog, AnUpgradeThatCutsComputersOffAsksFirst) { RUN_WITH_WINDOWS(question_before_cutting_off); }

void other_product()
{
    about_rig rig("Other Remote");
    about dialog(nullptr);
    EXPECT_TRUE(dialog.ui.label->isHidden());
    EXPECT_TRUE(dialog.ui.label_2->isHidden());
    EXPECT_FALSE(dialog.ui.label_how->text().isEmpty());
}

TEST(AboutDialog, AnotherProductNameShowsNoImages) { RUN_WITH_WINDOWS(other_product); }

} // namespace
} // namespace ondurix_test
