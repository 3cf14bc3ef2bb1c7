#include <QtUtils/qtutils_persistent.h>
#include <QtUtils/qtutils_util.h>

#include "qt_environment.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDataStream>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QSettings>
#include <QSplitter>
#include <QStandardItemModel>
#include <QToolBar>
#include <QTreeView>
#include <QtTest/QTest>

#include <memory>

namespace persistent_tests {

using qtutils_test::wait_until;

QStringList g_messages;
void keep_message(QtMsgType, const QMessageLogContext &, const QString &text) { g_messages.append(text); }

// Settings of this test only, in a fresh folder.
class PersistentState : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.qpath());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.qpath());
        QCoreApplication::setOrganizationName("Tevrin");
        QtUtils::setApplicationName("PersistentLibrary");
    }
    void TearDown() override { QtUtils::setApplicationName(QString()); }
    static std::unique_ptr<QSettings> library()
    {
        return std::make_unique<QSettings>(QCoreApplication::organizationName(), QtUtils::applicationName());
    }
    static QByteArray widths(const QList<QVariant> &list)
    {
        QByteArray bytes;
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << list;
        return bytes;
    }
    qtutils_test::temp_dir dir;
};

TEST_F(PersistentState, DialogSavesOnCloseAfterTheThrottleAndReopensThere)
{
    NEED_X();
    {
        QDialog d;
        d.setObjectName("D");
        d.resize(300, 200);
        QtUtils::persistentState(&d);
        d.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
        d.move(140, 90);
        ASSERT_TRUE(wait_until([&] { return d.pos() == QPoint(140, 90); }, 2000));
        d.resize(320, 210);
        EXPECT_FALSE(library()->contains("D#geometry")); // not before the throttle's end
        ASSERT_TRUE(wait_until([&] { return library()->contains("D#geometry"); }, 2000));
        d.move(170, 110);
        ASSERT_TRUE(wait_until([&] { return d.pos() == QPoint(170, 110); }, 2000));
        QTest::keyClick(&d, Qt::Key_Escape); // rejected, no close event: saved at once
        EXPECT_FALSE(d.isVisible());
        QDialog probe;
        probe.restoreGeometry(library()->value("D#geometry").toByteArray());
        EXPECT_EQ(probe.geometry().topLeft(), d.geometry().topLeft());
    }
    QDialog again;
    again.setObjectName("D");
    QtUtils::persistentState(&again);
    again.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&again));
    EXPECT_EQ(again.size(), QSize(320, 210));
    EXPECT_EQ(again.pos(), QPoint(170, 110));
    EXPECT_TRUE(qtutils_test::save_screenshot(&again, "persistent_dialog"));
    again.move(60, 50);
    ASSERT_TRUE(wait_until([&] { return again.pos() == QPoint(60, 50); }, 2000));
    again.close(); // a close event saves at once too
    QDialog probe;
    probe.restoreGeometry(library()->value("D#geometry").toByteArray());
    EXPECT_EQ(probe.geometry().topLeft(), again.geometry().topLeft());
}

TEST_F(PersistentState, ColumnsRestoreAsFarAsBothListsGoAndHiddenOnesSaveTheDefault)
{
    QStandardItemModel model(1, 4);
    struct row {
        QList<QVariant> saved;
        QList<int> expected; // -1: left at its size
        QByteArray raw = {};  // stored instead of `saved` when not empty
    };
    // A list claiming 2^31 - 2^24 entries, alone and as the second element.
    const QByteArray huge = QByteArray::fromHex("7f000000");
    const row rows[] = {
        {{50, 60, 70, 80, 90, 100}, {50, 60, 70, 80}},
        {{55, 65}, {55, 65, -1, -1}},
        {{QVariant("wide"), 44}, {-1, 44, -1, -1}},
        {{}, {-1, -1, -1, -1}},
        {{}, {-1, -1, -1, -1}, huge + QByteArray::fromHex("00000002")},
        {{}, {-1, -1, -1, -1}, QByteArray::fromHex("00000002" "000000020000000032" "0000000900") + huge},
        {{}, {-1, -1, -1, -1}, QByteArray::fromHex("00000002" "000000020000000032")},
    };
    for (const row &r : rows) {
        library()->setValue("T#columns", r.raw.isEmpty() ? widths(r.saved) : r.raw);
        QTreeView view;
        view.setObjectName("T");
        view.setModel(&model);
        QList<int> before;
        for (int i = 0; i < 4; ++i)
            before.append(view.header()->sectionSize(i));
        QtUtils::persistentState(&view);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(view.header()->sectionSize(i), r.expected[i] < 0 ? before[i] : r.expected[i]) << i;
    }
    QTreeView view;
    view.setObjectName("T");
    view.setModel(&model);
    QtUtils::persistentState(&view);
    view.header()->resizeSection(0, 123);
    view.header()->hideSection(2);
    ASSERT_TRUE(wait_until(
        [&] {
            QByteArray bytes = library()->value("T#columns").toByteArray();
            QDataStream in(bytes);
            QList<QVariant> list;
            in >> list;
            return !list.isEmpty() && list.at(0).toInt() == 123;
        },
        2000));
    QByteArray bytes = library()->value("T#columns").toByteArray();
    QDataStream in(bytes);
    QList<QVariant> list;
    in >> list;
    ASSERT_EQ(list.size(), 4);
    EXPECT_EQ(list.at(2).toInt(), view.header()->defaultSectionSize());
}

TEST_F(PersistentState, ClipboardLinesOfMainWindowAndDialog)
{
    NEED_X();
    QMainWindow window;
    window.setObjectName("M");
    window.addToolBar("tools")->setObjectName("tools");
    window.setCentralWidget(new QLabel("main"));
    QtUtils::persistentState(&window);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QTest::keyRelease(&window, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    const QString expected = QString("restoreState(QByteArray::fromBase64(\"%1\")); "
                                     "restoreGeometry(QByteArray::fromBase64(\"%2\"));")
                                 .arg(QString::fromLatin1(window.saveState(0).toBase64()),
                                      QString::fromLatin1(window.saveGeometry().toBase64()));
    EXPECT_EQ(QApplication::clipboard()->text(), expected);

    QDialog d;
    d.setObjectName("DC");
    QtUtils::persistentState(&d);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    QTest::keyRelease(&d, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(QApplication::clipboard()->text(),
              QString("restoreGeometry(QByteArray::fromBase64(\"%1\"));")
                  .arg(QString::fromLatin1(d.saveGeometry().toBase64())));
    // Another modifier set is no shortcut.
    QApplication::clipboard()->setText("kept");
    QTest::keyRelease(&d, Qt::Key_R, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), QString("kept"));
}

TEST_F(PersistentState, UnnamedAndUnsupportedWidgetsGetOneDebugMessage)
{
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_message);
    QDialog unnamed;
    QtUtils::persistentState(&unnamed);
    QWidget plain;
    plain.setObjectName("P");
    QtUtils::persistentState(&plain);
    qInstallMessageHandler(previous);
    EXPECT_EQ(g_messages, (QStringList{"Cannot save state for unnamed widget of type QDialog",
                                       "Persistent state not yet supported for class QWidget"}));
    EXPECT_TRUE(unnamed.children().isEmpty());
    EXPECT_TRUE(plain.children().isEmpty());
}

TEST_F(PersistentState, SplitterAndMainWindowOfOneNameUseTwoSettings)
{
    const QString app_name = QCoreApplication::applicationName();
    QCoreApplication::setApplicationName("PersistentDefaults");
    {
        QMainWindow window;
        window.setObjectName("N");
        QtUtils::persistentState(&window);
        QSplitter splitter;
        splitter.setObjectName("N");
        splitter.addWidget(new QLabel("a"));
        splitter.addWidget(new QLabel("b"));
        QtUtils::persistentState(&splitter);
        window.close(); // saves the window at once
        splitter.setSizes({30, 70});
        emit splitter.splitterMoved(30, 1);
        ASSERT_TRUE(wait_until([&] { return QSettings().contains("N#state"); }, 2000));
        EXPECT_EQ(QSettings().value("N#state").toByteArray(), splitter.saveState());
        EXPECT_EQ(library()->value("N#state").toByteArray(), window.saveState(0));
    }
    EXPECT_NE(QSettings().fileName(), library()->fileName());
    QCoreApplication::setApplicationName(app_name);
}

} // namespace persistent_tests
