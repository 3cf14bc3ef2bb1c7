// The settings side's small windows on a private X server: the connection
// description dialog, the remote-access switch and its writes, the
// grant-in-progress window's counter and closing rule, and the one-time
// password list with its digests, its layout, its PDF (read back with
// pdftotext) and its printing.
#include "shell_root.h"
#include "window_process.h"

#include <qel_ondurix/control/jox_shared_files.h>
#include <qel_ondurix/settings/jox_description.h>
#include <qel_ondurix/settings/jox_enabler.h>
#include <qel_ondurix/settings/jox_grant_running.h>
#include <qel_ondurix/settings/jox_one_time_passwords.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_translator.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/unixtime.h>

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPrinter>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextTable>

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;

std::string stored(const char *key) { return xstd::get_config_string_ex(xstd::system, key); }

void put(const char *key, const char *value) { xstd::set_config_string_ex(xstd::system, key, value, xstd::file); }

void show_exposed(QWidget &w)
{
    w.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&w));
}

class SettingsDialogs : public ondurix_test::shell_root {};

TEST(OneTimePasswordText, AlphabetIndexTable)
{
    // Six bytes give eight sextets; these eight groups give the sextets 0 to 63 in order.
    std::string bytes;
    for (int i = 0; i < 64; i += 4) {
        const unsigned v = unsigned(i) << 18 | unsigned(i + 1) << 12 | unsigned(i + 2) << 6 | unsigned(i + 3);
        bytes += char(v >> 16);
        bytes += char(v >> 8 & 0xff);
        bytes += char(v & 0xff);
    }
    ASSERT_EQ(bytes.size(), 48u);
    std::string text;
    for (std::size_t at = 0; at < bytes.size(); at += 6)
        text += qel_jox::encode_one_time_password(bytes.substr(at, 6));
    EXPECT_EQ(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZ8BC9EFGH3JKL4NOP5RST6VWX7Z012345678901");
    EXPECT_EQ(std::string(qel_jox::jox_base64_encoding).size(), 65u);
}

TEST(OneTimePasswordText, DigestPacketInListOrder)
{
    const struct {
        std::vector<std::string> passwords;
    } cases[] = {{{}}, {{"AAAAAAAA"}}, {{"Z141TUSH", "FECM2RWO", "Z141TUSH"}}};
    for (const auto &c : cases) {
        std::string packed = qel_jox::pack_password_digests(c.passwords);
        ASSERT_FALSE(packed.empty()) << "an empty list is still a packet";
        std::vector<std::string> digests{"left over"};
        mirn_packet<std::vector<std::string>>::pop(packed, digests);
        ASSERT_EQ(digests.size(), c.passwords.size());
        for (std::size_t i = 0; i < digests.size(); ++i) {
            EXPECT_EQ(digests[i].size(), 16u);
            EXPECT_EQ(digests[i], mirn::get_md5(c.passwords[i]));
        }
    }
    const auto made = qel_jox::make_one_time_passwords(3);
    EXPECT_EQ(made.size(), 3u);
    EXPECT_TRUE(qel_jox::make_one_time_passwords(0).empty());
}

TEST_F(SettingsDialogs, DescriptionReturnsTheEditedTextAndCancelSendsNothing)
{
    const std::function<void()> body = [] {
        const struct {
            const char *what;
            const char *typed; // null: the text stays
            bool escape;
            int result;
            const char *text;
        } cases[] = {
            {"ok keeps", nullptr, false, QDialog::Accepted, "ann's mac"},
            {"ok edited", "Front desk", false, QDialog::Accepted, "Front desk"},
            {"ok emptied", "", false, QDialog::Accepted, ""},
            {"escape", "Other", true, QDialog::Rejected, "Other"},
        };
        for (const auto &c : cases) {
            qel_jox::ConnectionDescription dialog(nullptr, "ann's mac");
            show_exposed(dialog);
            EXPECT_EQ(dialog.windowTitle(), "Change Qel Ondurix Connection Description");
            EXPECT_EQ(dialog.ui.descriptionGroup->title(), "Qel Ondurix Connection Description");
            EXPECT_FALSE(dialog.ui.label_2->pixmap(Qt::ReturnByValue).isNull()) << "the triangle icon";
            if (std::string(c.what) == "ok keeps") {
                EXPECT_TRUE(window_screenshot(&dialog, "connection_description"));
            }
            if (c.typed) {
                dialog.ui.connection_desc->selectAll();
                QTest::keyClick(dialog.ui.connection_desc, Qt::Key_Delete);
                QTest::keyClicks(dialog.ui.connection_desc, c.typed);
            }
            if (c.escape)
                QTest::keyClick(&dialog, Qt::Key_Escape);
            else
                dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
            EXPECT_FALSE(dialog.isVisible()) << c.what;
            EXPECT_EQ(dialog.result(), c.result) << c.what;
            EXPECT_EQ(dialog.ui.connection_desc->text().toStdString(), c.text) << c.what;
        }
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(SettingsDialogs, SwitchShowsTheStoredStateAndWritesOnOkOnly)
{
    const std::function<void()> body = [] {
        int installs = 0;
        qel_jox::GlobalEnabler::install_starter() = [&] { ++installs; };
        const struct {
            const char *enabled, *desktop, *file; // stored values, "" for none
            bool access_shown, desktop_shown, file_shown, sharing_enabled;
        } states[] = {
            {"", "", "", true, true, true, true},
            {"false", "", "", false, true, true, false},
            {"true", "false", "", true, false, true, true},
            {"yes", "", "false", true, true, false, true},
        };
        for (const auto &s : states) {
            put("Qel Ondurix\\enabled", s.enabled);
            put("Qel Ondurix\\desktop_sharing", s.desktop);
            put("Qel Ondurix\\file_sharing", s.file);
            qel_jox::GlobalEnabler dialog(nullptr);
            EXPECT_EQ(dialog.ui.access->isChecked(), s.access_shown) << s.enabled;
            EXPECT_EQ(dialog.ui.desktop->isChecked(), s.desktop_shown) << s.desktop;
            EXPECT_EQ(dialog.ui.file->isChecked(), s.file_shown) << s.file;
            EXPECT_EQ(dialog.ui.desktop->isEnabled(), s.sharing_enabled);
            EXPECT_EQ(dialog.ui.file->isEnabled(), s.sharing_enabled);
        }

        // The texts, set again on every language change.
        {
            qel_jox::GlobalEnabler dialog(nullptr);
            EXPECT_EQ(dialog.objectName(), "enabler");
            dialog.ui.access->setText("stale");
            dialog.setWindowTitle("stale");
            Q_EMIT QtUtils::TrEngineTranslator::get()->retranslateUi();
            EXPECT_EQ(dialog.windowTitle(), "Computer Status");
            EXPECT_EQ(dialog.ui.access->text(), "Remote Access");
            EXPECT_EQ(dialog.ui.desktop->text(), "Desktop Sharing");
            EXPECT_EQ(dialog.ui.file->text(), "File Sharing");
        }

        // Switched off with both kinds of sharing on: OK stores "false" with
        // its time, keeps the sharing keys empty and installs nothing.
        put("Qel Ondurix\\enabled", "false");
        put("Qel Ondurix\\desktop_sharing", "");
        put("Qel Ondurix\\file_sharing", "");
        {
            qel_jox::GlobalEnabler dialog(nullptr);
            show_exposed(dialog);
            EXPECT_TRUE(window_screenshot(&dialog, "computer_status_off"));
            const int64_t before = int64_t(::time(nullptr));
            dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
            EXPECT_EQ(dialog.result(), QDialog::Accepted);
            EXPECT_EQ(stored("Qel Ondurix\\enabled"), "false");
            EXPECT_GE(std::stoll("0" + stored("Qel Ondurix\\changed")), before);
            EXPECT_FALSE(xstd::exists_config_storage(xstd::system, "Qel Ondurix\\desktop_sharing"));
            EXPECT_FALSE(xstd::exists_config_storage(xstd::system, "Qel Ondurix\\file_sharing"));
            EXPECT_EQ(installs, 0);
        }
        // Unchecking access and checking it again checks both kinds of
        // sharing; one of them off again is written as "false".
        {
            qel_jox::GlobalEnabler dialog(nullptr);
            show_exposed(dialog);
            dialog.ui.access->click();
            EXPECT_TRUE(dialog.ui.access->isChecked());
            EXPECT_TRUE(dialog.ui.desktop->isChecked() && dialog.ui.file->isChecked());
            EXPECT_TRUE(dialog.ui.desktop->isEnabled() && dialog.ui.file->isEnabled());
            dialog.ui.access->click();
            EXPECT_FALSE(dialog.ui.desktop->isChecked() || dialog.ui.file->isChecked());
            EXPECT_FALSE(dialog.ui.desktop->isEnabled() || dialog.ui.file->isEnabled());
            dialog.ui.access->click();
            EXPECT_TRUE(dialog.ui.desktop->isChecked() && dialog.ui.file->isChecked());
            dialog.ui.file->click();
            EXPECT_TRUE(window_screenshot(&dialog, "computer_status_on"));
            dialog.ui.buttonBox->button(QDialogButtonBox::Ok)->click();
            EXPECT_EQ(stored("Qel Ondurix\\enabled"), "true");
            EXPECT_EQ(stored("Qel Ondurix\\desktop_sharing"), "");
            EXPECT_EQ(stored("Qel Ondurix\\file_sharing"), "false");
            EXPECT_EQ(installs, 1);
        }
        // Cancel writes nothing.
        {
            const std::string changed = stored("Qel Ondurix\\changed");
            qel_jox::GlobalEnabler dialog(nullptr);
            dialog.ui.access->click();
            dialog.ui.buttonBox->button(QDialogButtonBox::Cancel)->click();
            EXPECT_EQ(dialog.result(), QDialog::Rejected);
            EXPECT_EQ(stored("Qel Ondurix\\enabled"), "true");
            EXPECT_EQ(stored("Qel Ondurix\\changed"), changed);
            EXPECT_EQ(installs, 1);
        }
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(SettingsDialogs, DefaultInstallStarterRunsTheServiceUpdate)
{
    const std::function<void()> body = [] {
        std::atomic<int> updates{0};
        std::atomic<bool> install_word{false};
        jox_main::hooks().service_update = [&](bool install) {
            install_word = install;
            ++updates;
            return true;
        };
        put("Qel Ondurix\\enabled", "false");
        qel_jox::GlobalEnabler dialog(nullptr);
        dialog.ui.access->setChecked(true);
        dialog.accept();
        EXPECT_TRUE(window_wait([&] { return updates.load() == 1; }));
        EXPECT_TRUE(install_word.load());
        EXPECT_EQ(stored("Qel Ondurix\\enabled"), "true");
    };
    RUN_WITH_WINDOWS(body);
}

TEST_F(SettingsDialogs, GrantWindowCountsGrantsAndClosesOnlyWithoutTheLink)
{
    const std::function<void()> body = [] {
        using qel_jox::GlobalGrantRunning;
        GlobalGrantRunning::reset();
        GlobalGrantRunning::enable(true);
        EXPECT_EQ(GlobalGrantRunning::window(), nullptr) << "enable before any grant makes no window";

        GlobalGrantRunning::running(true);
        QPointer<GlobalGrantRunning> first = GlobalGrantRunning::window();
        ASSERT_NE(first, nullptr);
        GlobalGrantRunning::running(true);
        EXPECT_EQ(GlobalGrantRunning::window(), first.data()) << "a second grant shows no second window";
        EXPECT_EQ(GlobalGrantRunning::count(), 2);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(first));
        EXPECT_EQ(first->windowTitle(), "Allow Qel Ondurix Remote Access");
        EXPECT_EQ(first->ui.label->text(), "Allow remote access in progress. Please wait ...");
        EXPECT_TRUE(first->windowFlags() & Qt::Tool);
        EXPECT_FALSE(first->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_TRUE(window_screenshot(first, "grant_in_progress"));

        GlobalGrantRunning::enable(true);
        QTest::keyClick(first, Qt::Key_Escape);
        first->close();
        EXPECT_TRUE(first->isVisible()) << "no closing while the server link is up";
        EXPECT_EQ(GlobalGrantRunning::count(), 2);

        GlobalGrantRunning::enable(false);
        EXPECT_TRUE(first->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_TRUE(QTest::qWaitForWindowExposed(first)) << "shown again in its new form";
        QTest::keyClick(first, Qt::Key_Escape);
        EXPECT_TRUE(window_wait([&] { return first.isNull(); })) << "closed and removed";
        EXPECT_EQ(GlobalGrantRunning::count(), 0);
        EXPECT_FALSE(GlobalGrantRunning::shown());

        GlobalGrantRunning::running(true);
        QPointer<GlobalGrantRunning> second = GlobalGrantRunning::window();
        ASSERT_NE(second, nullptr);
        GlobalGrantRunning::running(false);
        EXPECT_TRUE(window_wait([&] { return second.isNull(); })) << "one running(false) removes it";
        EXPECT_EQ(GlobalGrantRunning::window(), nullptr);
        GlobalGrantRunning::reset();
    };
    RUN_WITH_WINDOWS(body);
}

// The cells of the list's table, row by row.
std::vector<std::pair<std::string, std::string>> shown_rows(QTextEdit *edit)
{
    std::vector<std::pair<std::string, std::string>> rows;
    QTextCursor cursor(edit->document());
    cursor.movePosition(QTextCursor::End);
    QTextTable *table = nullptr;
    for (QTextBlock b = edit->document()->begin(); b.isValid() && !table; b = b.next())
        table = QTextCursor(b).currentTable();
    if (!table)
        return rows;
    for (int r = 0; r < table->rows(); ++r) {
        auto cell = [&](int c) {
            QTextTableCell t = table->cellAt(r, c);
            QTextCursor from = t.firstCursorPosition();
            from.setPosition(t.lastCursorPosition().position(), QTextCursor::KeepAnchor);
            return from.selectedText().toStdString();
        };
        rows.emplace_back(cell(0), cell(1));
    }
    return rows;
}

std::string run_text(const std::string &command)
{
    std::string out;
    FILE *p = ::popen(command.c_str(), "r");
    if (!p)
        return out;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    ::pclose(p);
    return out;
}

TEST_F(SettingsDialogs, OneTimePasswordsDigestsLayoutAndPdf)
{
    if (::access("/usr/bin/pdftotext", X_OK) != 0)
        GTEST_SKIP() << "pdftotext is not installed (poppler-utils)";
    const std::function<void()> body = [this] {
        // The application's translator renders the texts' argument markup.
        QCoreApplication::installTranslator(QtUtils::TrEngineTranslator::get());
        qel_jox::OneTimePasswords dialog(nullptr);
        EXPECT_EQ(dialog.windowTitle(), "Generate new passwords");
        EXPECT_EQ(dialog.ui.label->text(), "New passwords are prepared. Please store them to safe location.");
        const std::vector<std::string> &passwords = dialog.passwords();
        ASSERT_EQ(passwords.size(), 50u);
        const std::regex form("[A-Z0-9]{8}");
        for (const std::string &p : passwords)
            EXPECT_TRUE(std::regex_match(p, form)) << "8 capitals or digits, no padding";
        EXPECT_NE(passwords[0], passwords[1]);

        // The stored form: 50 digests of 16 bytes in list order.
        std::string packed = dialog.finalize();
        EXPECT_EQ(packed, dialog.finalize());
        std::vector<std::string> digests;
        mirn_packet<std::vector<std::string>>::pop(packed, digests);
        ASSERT_EQ(digests.size(), 50u);
        for (std::size_t i = 0; i < 50; ++i)
            EXPECT_EQ(digests[i], mirn::get_md5(passwords[i])) << i;

        // Shown: row r pairs r with r + 25.
        const auto rows = shown_rows(dialog.ui.textEdit);
        ASSERT_EQ(rows.size(), 25u);
        for (std::size_t r = 0; r < 25; ++r) {
            EXPECT_EQ(rows[r].first, std::to_string(r + 1) + ". " + passwords[r]);
            EXPECT_EQ(rows[r].second, std::to_string(r + 26) + ". " + passwords[r + 25]);
        }
        EXPECT_TRUE(dialog.ui.textEdit->isReadOnly());
        std::string host, domain;
        xstd::get_hostname(host, domain);
        const std::string title = "Qel Ondurix access passwords for " + domain + "\\" + host + ".";
        EXPECT_TRUE(dialog.ui.textEdit->toPlainText().toStdString().rfind(title, 0) == 0)
            << dialog.ui.textEdit->toPlainText().toStdString();
        EXPECT_EQ(qel_jox::OneTimePasswords::title_text("", "mini").toStdString(),
                  "Qel Ondurix access passwords for \\mini.");
        EXPECT_EQ(qel_jox::OneTimePasswords::title_text("corp.example", "mini").toStdString(),
                  "Qel Ondurix access passwords for corp.example\\mini.");
        show_exposed(dialog);
        EXPECT_TRUE(window_screenshot(&dialog, "one_time_passwords"));

        // Save To PDF: the proposed name on the Desktop; a cancelled
        // dialog makes nothing; the file is the owner's alone and holds
        // every password in its row.
        QString proposed;
        QString answer;
        qel_jox::OneTimePasswords::hooks().save_name = [&](QWidget *, const QString &caption, const QString &name,
                                                           const QString &filter) {
            EXPECT_EQ(caption, "Save Qel Ondurix password file");
            EXPECT_EQ(filter, "PDF files (*.pdf)");
            proposed = name;
            return answer;
        };
        QPushButton *save = nullptr;
        QPushButton *print = nullptr;
        for (QAbstractButton *b : dialog.ui.buttonBox->buttons()) {
            if (b->text() == "Save To PDF")
                save = qobject_cast<QPushButton *>(b);
            if (b->text() == "Print")
                print = qobject_cast<QPushButton *>(b);
            if (b->text() != "Close") {
                EXPECT_EQ(dialog.ui.buttonBox->buttonRole(b), QDialogButtonBox::ApplyRole);
            }
        }
        ASSERT_TRUE(save && print);
        save->click();
        EXPECT_EQ(proposed.toStdString(), root + "/home/user/Desktop/pwd.pdf");
        EXPECT_FALSE(std::filesystem::exists(root + "/home/user/Desktop/pwd.pdf"));
        // A file already at the name, with another link to it, is replaced:
        // the other name keeps its bytes, and no folder the file was
        // written in is left behind.
        const std::string pdf = root + "/tmp/list.pdf";
        const std::string other = root + "/tmp/other_name";
        write(pdf, "old content");
        ::chmod(pdf.c_str(), 0644);
        ASSERT_EQ(::link(pdf.c_str(), other.c_str()), 0);
        answer = QString::fromStdString(pdf);
        save->click();
        struct stat st {};
        ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read(other), "old content");
        for (const auto &entry : std::filesystem::directory_iterator(root + "/tmp"))
            EXPECT_NE(entry.path().filename().string().rfind(".pwd_", 0), 0u) << entry.path();
        auto check_pdf = [&](const std::string &file) {
            const std::string text = run_text("/usr/bin/pdftotext -layout '" + file + "' -");
            EXPECT_NE(text.find(title), std::string::npos) << text;
            for (std::size_t r = 0; r < 25; ++r) {
                const std::regex row(std::to_string(r + 1) + "\\. " + passwords[r] + " +" + std::to_string(r + 26)
                                     + "\\. " + passwords[r + 25]);
                EXPECT_TRUE(std::regex_search(text, row)) << "row " << r + 1 << " in\n" << text;
            }
            EXPECT_EQ(run_text("/usr/bin/pdfinfo '" + file + "' | grep -c '^Pages: *1$'"), "1\n") << "one page";
        };
        check_pdf(pdf);
        // The page as the user would see it, for the developer to look at.
        if (::access("/usr/bin/pdftoppm", X_OK) == 0) {
            std::filesystem::create_directories(QEL_ONDURIX_SCREENSHOT_DIR);
            run_text("/usr/bin/pdftoppm -png -r 60 -singlefile '" + pdf + "' '" QEL_ONDURIX_SCREENSHOT_DIR
                     "/one_time_passwords_pdf'");
            EXPECT_TRUE(std::filesystem::exists(QEL_ONDURIX_SCREENSHOT_DIR "/one_time_passwords_pdf.png"));
        }

        // Print: nothing without the dialog's OK; with it one page of the
        // same list (the printer writes a PDF here).
        int asked = 0;
        const std::string printed = root + "/tmp/printed.pdf";
        bool accept_print = false;
        qel_jox::OneTimePasswords::hooks().print_dialog = [&](QPrinter &printer, QWidget *parent, const QString &t) {
            ++asked;
            EXPECT_EQ(parent, &dialog);
            EXPECT_EQ(t, "Print Qel Ondurix one-time passwords");
            EXPECT_EQ(printer.resolution(), QPrinter(QPrinter::HighResolution).resolution());
            printer.setOutputFormat(QPrinter::PdfFormat);
            printer.setOutputFileName(QString::fromStdString(printed));
            return accept_print;
        };
        print->click();
        EXPECT_EQ(asked, 1);
        EXPECT_FALSE(std::filesystem::exists(printed));
        accept_print = true;
        print->click();
        EXPECT_EQ(asked, 2);
        check_pdf(printed);
        qel_jox::OneTimePasswords::hooks() = {};
    };
    RUN_WITH_WINDOWS(body);
}

} // namespace
