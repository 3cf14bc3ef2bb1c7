#include <QtUtils/qtutils_messagebox.h>
#include <QtUtils/qtutils_util.h>

#include "qt_environment.h"

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

TEST(QtBridge, EncodedNulSurvivesBothWays)
{
    const QString with_nul = QString("a") + QChar(0) + QString::fromUtf8("b\xC3\xA9");
    const std::string bytes = QtUtils::toUtf8(with_nul);
    EXPECT_EQ(bytes, std::string("a\0b\xC3\xA9", 5));
    const QString back = QtUtils::fromUtf8(std::string("a\0b", 3));
    EXPECT_EQ(back.size(), 3);
    EXPECT_EQ(back.at(1).unicode(), 0);
    EXPECT_EQ(QtUtils::fromUtf8(bytes), with_nul);
    EXPECT_EQ(QtUtils::toUtf8(QString()), "");
}

TEST(QtBridge, NameFallsBackToTheApplicationObject)
{
    EXPECT_EQ(QtUtils::applicationName(), QString("qtutils-tests"));
    QCoreApplication::setApplicationVersion("9.9");
    EXPECT_EQ(QtUtils::applicationVersion(), QString("9.9"));
    QtUtils::setApplicationName("Qel");
    QtUtils::setApplicationVersion("1.2.3");
    EXPECT_EQ(QtUtils::applicationName(), QString("Qel"));
    EXPECT_EQ(QtUtils::applicationVersion(), QString("1.2.3"));
    QtUtils::setApplicationName(QString());
    EXPECT_EQ(QtUtils::applicationName(), QString("qtutils-tests"));
    QtUtils::init();
}

TEST(QtText, JoinSkipsEmptyAndEndOfLineKeepsLoneCr)
{
    struct row {
        QList<QString> items;
        const char *joined;
    };
    const row rows[] = {
        {{"a", "", "b"}, "a,b"}, {{}, ""}, {{"", ""}, ""}, {{"", "x"}, "x"}, {{"x", ""}, "x"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(QtUtils::join(r.items, ","), QString(r.joined));
    QString text("one\r\ntwo\rthree\nfour\r\n");
    QtUtils::nativeEndOfLine(text);
    EXPECT_EQ(text, QString("one\ntwo\rthree\nfour\n"));
}

class QtFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *base = std::getenv("TMPDIR");
        std::string p = std::string(base && *base ? base : "/tmp") + "/qtutils-XXXXXX";
        ASSERT_NE(mkdtemp(p.data()), nullptr);
        dir = p;
        saved_tmp = base ? base : "";
        setenv("TMPDIR", dir.c_str(), 1);
        saved_cwd = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(QString::fromStdString(dir)));
    }
    void TearDown() override
    {
        QDir::setCurrent(saved_cwd);
        setenv("TMPDIR", saved_tmp.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    static mode_t mode(const QString &path)
    {
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
    }
    std::string dir;
    std::string saved_tmp;
    QString saved_cwd;
};

TEST_F(QtFiles, TemporaryFileIsNewAndOwnerOnly)
{
    const QString path = QtUtils::temporaryFilePath("a", ".out");
    const QString prefix = QString::fromStdString(dir) + "/a_";
    ASSERT_TRUE(path.startsWith(prefix)) << path.toStdString();
    ASSERT_TRUE(path.endsWith(".out"));
    const QStringList parts = path.mid(prefix.size()).chopped(4).split('_');
    ASSERT_EQ(parts.size(), 2);
    EXPECT_NEAR(parts[0].toDouble(), static_cast<double>(::time(nullptr)), 5.0);
    bool number = false;
    EXPECT_LE(parts[1].toLongLong(&number), 0x7fffffffLL);
    EXPECT_TRUE(number);
    EXPECT_FALSE(QFile::exists(path)); // nothing is created

    std::unique_ptr<QFile> f(QtUtils::temporaryFile("t", ".bin"));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->isOpen());
    EXPECT_EQ(mode(f->fileName()), 0600u);
    EXPECT_EQ(f->write("xy"), 2);

    // A temporary "folder" nobody can create files in: a plain file.
    { QFile plain(QString::fromStdString(dir + "/plain")); ASSERT_TRUE(plain.open(QIODevice::WriteOnly)); }
    setenv("TMPDIR", (dir + "/plain").c_str(), 1);
    EXPECT_EQ(QtUtils::temporaryFile("t", ".bin"), nullptr);
}

TEST_F(QtFiles, SingleFileReusesItsNameAndSkipsLinksAndForeignFiles)
{
    std::unique_ptr<QFile> first(QtUtils::singleFile("s", ".out"));
    ASSERT_TRUE(first);
    const QString name0 = QString::fromStdString(dir) + "/s_0.out";
    EXPECT_EQ(first->fileName(), name0);
    EXPECT_EQ(mode(name0), 0600u);
    first->write("data");
    first->close();
    std::unique_ptr<QFile> second(QtUtils::singleFile("s", ".out"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fileName(), name0);
    EXPECT_EQ(QFileInfo(name0).size(), 0); // emptied
    second->close();

    // A link in the way is skipped, and its target left alone.
    const std::string target = dir + "/target";
    { QFile t(QString::fromStdString(target)); ASSERT_TRUE(t.open(QIODevice::WriteOnly)); t.write("keep"); }
    ASSERT_EQ(::unlink(QFile::encodeName(name0).constData()), 0);
    ASSERT_EQ(::symlink(target.c_str(), QFile::encodeName(name0).constData()), 0);
    ASSERT_EQ(::mkfifo((dir + "/s_1.out").c_str(), 0600), 0);
    std::unique_ptr<QFile> third(QtUtils::singleFile("s", ".out"));
    ASSERT_TRUE(third);
    EXPECT_EQ(third->fileName(), QString::fromStdString(dir) + "/s_2.out");
    EXPECT_EQ(QFileInfo(QString::fromStdString(target)).size(), 4);
}

TEST(QtWindows, PutInFrontLeavesMaximisedAndSkipsNonModalChildren)
{
    NEED_X();
    QWidget top;
    top.resize(200, 100);
    top.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
    auto *modal = new QDialog(&top);
    modal->setWindowModality(Qt::WindowModal);
    modal->show();
    auto *plain = new QDialog(&top);
    plain->show();
    modal->setWindowState(Qt::WindowMinimized);
    plain->setWindowState(Qt::WindowMinimized);
    top.setWindowState(Qt::WindowMinimized | Qt::WindowMaximized);
    QtUtils::putInFront(&top);
    EXPECT_EQ(top.windowState(), Qt::WindowMaximized);
    EXPECT_FALSE(modal->windowState() & Qt::WindowMinimized);
    EXPECT_TRUE(plain->windowState() & Qt::WindowMinimized);

    QWidget popup;
    QtUtils::notificationStyle(&popup);
    EXPECT_EQ(static_cast<int>(popup.windowFlags()), 0x4080D);
    EXPECT_TRUE(popup.testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(popup.testAttribute(Qt::WA_MacAlwaysShowToolWindow));

    QWidget holder;
    auto *button = new QPushButton("b", &holder);
    auto *inner = new QWidget(&holder);
    auto *grandchild = new QPushButton("g", inner);
    QtUtils::fixMacLayout(&holder);
    EXPECT_TRUE(button->testAttribute(Qt::WA_LayoutUsesWidgetRect));
    EXPECT_FALSE(grandchild->testAttribute(Qt::WA_LayoutUsesWidgetRect));
    QtUtils::flashWindow(&holder);
}

TEST(QtWindows, CheckMessageBoxWritesTheStateBackAfterEscape)
{
    NEED_X();
    bool checked = true;
    bool saw_box = false;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        saw_box = QTest::qWaitForWindowExposed(box);
        auto *check = box->findChild<QCheckBox *>();
        if (!check)
            return;
        EXPECT_TRUE(check->isChecked());
        EXPECT_EQ(check->text(), QString("Do not ask again"));
        QTest::mouseClick(check, Qt::LeftButton);
        QCoreApplication::processEvents();
        EXPECT_TRUE(qtutils_test::save_screenshot(box, "check_message_box"));
        QTest::keyClick(box, Qt::Key_Escape);
    });
    const int result = QtUtils::CheckMessageBox(QMessageBox::Question, "Confirm", "Allow the operator in?",
                                                "Do not ask again", checked, nullptr,
                                                QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
    EXPECT_TRUE(saw_box);
    EXPECT_EQ(result, QMessageBox::Cancel);
    EXPECT_FALSE(checked);
}

} // namespace
