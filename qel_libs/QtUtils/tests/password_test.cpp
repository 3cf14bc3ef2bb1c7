#include <QtUtils/qtutils_password.h>

#include "qt_environment.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest/QTest>

#include <mirn-rpt/core/errlog.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace password_tests {

using qtutils_test::when_modal;

QStringList g_messages;
void keep_message(QtMsgType, const QMessageLogContext &, const QString &text) { g_messages.append(text); }

qt_utils_pwd_private::enter_password *dialog_of(QWidget *w)
{
    return qobject_cast<qt_utils_pwd_private::enter_password *>(w);
}

void type_into(QLineEdit *edit, const QString &text)
{
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

void press_ok(QWidget *dialog)
{
    QTest::mouseClick(dialog_of(dialog)->buttonBox->button(QDialogButtonBox::Ok), Qt::LeftButton);
}

// Runs the dialog; `drive` acts on it once it is up.
bool run(int flags, QString &user, QString &password, bool *remember, const std::function<void(QWidget *)> &drive,
         QMap<QString, QString> *labels = nullptr)
{
    when_modal(drive);
    return QtUtils::enterPassword("PasswordTest", "Log in", QString("Password for the relay"), user, password,
                                  remember, flags, labels, nullptr);
}

TEST(PasswordDialog, FlagsChooseTheFieldsAndTheChecks)
{
    NEED_X();
    struct row {
        int flags;
        const char *name;
        bool user_shown, repeat_shown;
        const char *typed, *repeated; // repeated: null when there is none
        QStringList warnings;         // in order, each answered with OK
        const char *fix;              // the second field's text after the warnings
    };
    const QString match = "Passwords should match.";
    const QString strong =
        "Please enter strong password. Password should have at least 6 characters and 2 numbers in it.";
    const QString length = "Please enter strong password. Password should have at least 8 characters.";
    const row rows[] = {
        {0, "password_flags0", true, false, "", nullptr, {}, nullptr},
        {2, "password_flags2", true, true, "secret", "secrex", {match}, "secret"},
        {6, "password_flags6_ok", true, true, "ab12cd", "ab12cd", {}, nullptr},
        {6, "password_flags6_letters", true, true, "abcdefgh", "abcdefgh", {strong}, nullptr},
        {6, "password_flags6_short", true, true, "ab12c", "ab12c", {strong}, nullptr},
        {10, "password_flags10_ok", true, true, "abcdefgh", "abcdefgh", {}, nullptr},
        {10, "password_flags10_short", true, true, "ab12cd3", "ab12cd3", {length}, nullptr},
        {4, "password_flags4", true, false, "a", nullptr, {}, nullptr},
        {1, "password_flags1", false, false, "pw", nullptr, {}, nullptr},
    };
    for (const row &r : rows) {
        QString user = "bob";
        QString password;
        QStringList warnings;
        bool stayed_open = true;
        bool closed = false;
        const bool ok = run(r.flags, user, password, nullptr, [&](QWidget *w) {
            auto *d = dialog_of(w);
            ASSERT_NE(d, nullptr);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
            EXPECT_EQ(d->username->isVisible(), r.user_shown) << r.flags;
            EXPECT_EQ(d->label_u->isVisible(), r.user_shown) << r.flags;
            EXPECT_EQ(d->repeat_password->isVisible(), r.repeat_shown) << r.flags;
            EXPECT_EQ(d->label_r->isVisible(), r.repeat_shown) << r.flags;
            EXPECT_FALSE(d->remember->isVisible());
            // Focus comes with the window's activation, after it is exposed.
            EXPECT_TRUE(qtutils_test::wait_until([&] { return QApplication::focusWidget() == d->password; }, 5000))
                << r.flags; // bit 1, or a given user
            type_into(d->password, r.typed);
            if (r.repeated)
                type_into(d->repeat_password, r.repeated);
            EXPECT_TRUE(qtutils_test::save_screenshot(d, r.name));
            // Each warning comes up over the dialog; OK leaves the dialog.
            std::function<void(int)> next = [&, d](int i) {
                if (i == r.warnings.size()) {
                    stayed_open = d->isVisible();
                    if (r.fix)
                        type_into(d->repeat_password, r.fix);
                    if (!r.warnings.isEmpty() && !r.fix) {
                        closed = true;
                        QTest::mouseClick(d->buttonBox->button(QDialogButtonBox::Cancel), Qt::LeftButton);
                        return;
                    }
                    closed = true;
                    press_ok(d);
                    return;
                }
                when_modal([&, d, i, next](QWidget *m) {
                    auto *box = qobject_cast<QMessageBox *>(m);
                    ASSERT_NE(box, nullptr);
                    warnings.append(box->text());
                    EXPECT_EQ(box->windowTitle(), QString("Log in"));
                    if (i == 0) {
                        EXPECT_TRUE(qtutils_test::save_screenshot(box, std::string(r.name) + "_warning"));
                    }
                    QTest::keyClick(box, Qt::Key_Return);
                    QTimer::singleShot(0, [next, i] { next(i + 1); });
                });
                press_ok(d);
            };
            next(0);
        });
        EXPECT_TRUE(closed) << r.flags;
        EXPECT_TRUE(stayed_open) << r.flags;
        EXPECT_EQ(warnings, r.warnings) << r.flags;
        const bool refused_for_good = !r.warnings.isEmpty() && !r.fix;
        EXPECT_EQ(ok, !refused_for_good) << r.flags;
        if (!ok)
            continue;
        EXPECT_EQ(user, (r.flags & 1) ? QString() : QString("bob")) << r.flags;
        EXPECT_EQ(password, QString(r.fix ? r.fix : r.typed)) << r.flags;
    }
}

TEST(PasswordDialog, FocusStartsInTheUserNameWhenNoneIsGiven)
{
    NEED_X();
    QString user;
    QString password = "old";
    bool remember = true;
    const bool ok = run(0, user, password, &remember, [&](QWidget *w) {
        auto *d = dialog_of(w);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        EXPECT_TRUE(qtutils_test::wait_until([&] { return QApplication::focusWidget() == d->username; }, 5000));
        EXPECT_TRUE(d->remember->isVisible());
        EXPECT_TRUE(d->remember->isChecked());
        QTest::keyClicks(d->username, "alice");
        QTest::mouseClick(d->remember, Qt::LeftButton);
        press_ok(d);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(user, QString("alice"));
    EXPECT_EQ(password, QString("old"));
    EXPECT_FALSE(remember);
}

TEST(PasswordDialog, CancelChangesNothingAndLabelsCanBeRenamed)
{
    NEED_X();
    QString user = "bob";
    QString password = "keep";
    bool remember = true;
    QMap<QString, QString> labels{{"label_p", "Access &code:"}, {"no_such_label", "x"}};
    QString shown_p, shown_u;
    const bool ok = run(
        0, user, password, &remember,
        [&](QWidget *w) {
            auto *d = dialog_of(w);
            ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
            shown_p = d->label_p->text();
            shown_u = d->label_u->text();
            EXPECT_TRUE(qtutils_test::save_screenshot(d, "password_renamed_label"));
            type_into(d->password, "typed");
            QTest::mouseClick(d->remember, Qt::LeftButton);
            QTest::keyClick(d, Qt::Key_Escape);
        },
        &labels);
    EXPECT_FALSE(ok);
    EXPECT_EQ(shown_p, QString("Access &code:"));
    EXPECT_EQ(shown_u, QString("&Username:"));
    EXPECT_EQ(user, QString("bob"));
    EXPECT_EQ(password, QString("keep"));
    EXPECT_TRUE(remember);
}

TEST(PasswordDialog, ThePasswordReachesNoMessage)
{
    NEED_X();
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_message);
    QString user = "bob";
    QString password;
    run(6, user, password, nullptr, [&](QWidget *w) {
        auto *d = dialog_of(w);
        type_into(d->password, "zz98secretzz");
        type_into(d->repeat_password, "zz98secretzy");
        when_modal([d](QWidget *m) {
            QTest::keyClick(m, Qt::Key_Return);
            QTimer::singleShot(0, [d] { QTest::keyClick(d, Qt::Key_Escape); });
        });
        press_ok(d);
    });
    qInstallMessageHandler(previous);
    for (const QString &m : g_messages)
        EXPECT_FALSE(m.contains("secret")) << m.toStdString();
}

// Neither the base library's log nor any setting (Qt's or the store's, in
// a temporary home and system root) takes the password of an accepted
// dialog.
TEST(PasswordDialog, ThePasswordReachesNoLogAndNoSetting)
{
    NEED_X();
    qtutils_test::temp_dir dir;
    ASSERT_FALSE(dir.path().empty());
    const std::string log = dir.path() + "/error.log";
    const std::string previous_log = mirn::errlog::get_log_file();
    const QByteArray previous_home = qgetenv("HOME"), previous_root = qgetenv("QEL_SYSTEM_ROOT");
    qputenv("HOME", dir.qpath().toUtf8());
    qputenv("QEL_SYSTEM_ROOT", dir.qpath().toUtf8());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.qpath());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.qpath());
    mirn::errlog::set_log_file(log);
    const mirn::errlog marker("password test");
    marker.log(0, "before the dialog");
    {
        QSettings settings;
        settings.setValue("marker", "a value of the test");
    }

    const QString secret = "zz98secretzz";
    QString user = "bob";
    QString password;
    bool remember = false;
    const bool ok = run(6, user, password, &remember, [&](QWidget *w) {
        auto *d = dialog_of(w);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        type_into(d->password, secret);
        type_into(d->repeat_password, secret);
        QTest::mouseClick(d->remember, Qt::LeftButton);
        press_ok(d);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(password, secret);
    EXPECT_TRUE(remember);

    QSettings settings;
    settings.sync();
    for (const QString &key : settings.allKeys())
        EXPECT_FALSE(settings.value(key).toString().contains("secret")) << key.toStdString();
    marker.log(0, "after the dialog");
    mirn::errlog::wait_for_flush();
    size_t files = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.path(), ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        ++files;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(bytes.find("secret"), std::string::npos) << it->path();
    }
    // The places looked at are the ones written: the log and the settings file.
    std::ifstream in(log);
    const std::string lines((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(lines.find("after the dialog"), std::string::npos) << lines;
    EXPECT_TRUE(std::filesystem::exists(settings.fileName().toStdString())) << settings.fileName().toStdString();
    EXPECT_GE(files, 2u);

    mirn::errlog::set_log_file(previous_log);
    qputenv("HOME", previous_home);
    if (previous_root.isNull())
        qunsetenv("QEL_SYSTEM_ROOT");
    else
        qputenv("QEL_SYSTEM_ROOT", previous_root);
}

TEST(PasswordDialogDeathTest, OtherFlagBitsStopTheProgram)
{
    // Forked without running the program again: the child never starts a
    // second X server.
    const std::string style = ::testing::FLAGS_gtest_death_test_style;
    ::testing::FLAGS_gtest_death_test_style = "fast";
    QString user, password;
    for (int flags : {16, 17, 32, 0x100})
        EXPECT_DEATH(QtUtils::enterPassword("PasswordTest", "t", QString(), user, password, nullptr, flags, nullptr,
                                            nullptr),
                     "\\(pwdFlags&validFlags\\) == pwdFlags")
            << flags;
    ::testing::FLAGS_gtest_death_test_style = style;
}

TEST(PasswordRule, SixCharactersWithTwoDigitsOrEightOfAnyKind)
{
    struct row {
        QString password;
        bool strong; // at least 6 characters, 2 of them digits
        bool long_enough; // at least 8 characters
    };
    const row rows[] = {{"ab12cd", true, false}, {"123456", true, false}, {"abcdefgh", false, true},
                        {"ab12c", false, false}, {"abcde1", false, false}, {"", false, false},
                        {"a1b2c3d4", true, true}, {"ab12cd3", true, false}, {"rwv_vixvjcus_krdxy", false, true},
                        {QString::fromUtf8("päßwörtü"), false, true}, {QString::fromUtf8("päßwört"), false, false}};
    for (const row &r : rows) {
        EXPECT_EQ(qt_utils_pwd_private::strong_password(r.password), r.strong) << r.password.toStdString();
        EXPECT_EQ(qt_utils_pwd_private::long_password(r.password), r.long_enough) << r.password.toStdString();
    }
}

} // namespace password_tests
