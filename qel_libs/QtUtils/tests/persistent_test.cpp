#include <QtUtils/qtutils_persistent.h>
#include <QtUtils/qtutils_util.h>

#include "qt_environment.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDataStream>
#include <QDialog>
#include <QDockWidget>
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
#include <string>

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

// The window whose stored layouts were fuzzed: a tool bar "tools" at the
// top, a dock widget "dock" on the left.
void build_window(QMainWindow &window, const char *name)
{
    window.setObjectName(name);
    window.setCentralWidget(new QLabel("centre"));
    window.addToolBar("tools")->setObjectName("tools");
    auto *dock = new QDockWidget("dock", &window);
    dock->setObjectName("dock");
    window.addDockWidget(Qt::LeftDockWidgetArea, dock);
}

// What that window saves, field by field.
const std::string kHead = "000000ff" "00000000";
std::string dock_areas(const std::string &area = "00000000", const std::string &orientation = "02",
                       const std::string &corners = "00000004" "00000004" "00000008" "00000008")
{
    return "fd" "00000001" + area + "00000000" "00000000" // area, its size
           "fc" + orientation + "00000001"                // a sequence of one item
           "fb" "00000008" "0064006f0063006b" "01" "00000000" "ffffffff" "00000017" "00ffffff"
           "00000000" "00000000" + corners;               // central size, corners
}
const std::string kToolBars = "fc" "00000001" "00000002" "00000001"
                              "0000000a" "0074006f006f006c0073" "01" "00000000" "ffffffff" "00000000" "00000000";

// A dock area of `levels` splits within splits around the dock widget.
std::string nested_areas(int levels)
{
    std::string info = "fc" "02" "00000001" "fb" "00000008" "0064006f0063006b" "01" "00000000" "ffffffff"
                       "00000017" "00ffffff";
    for (int i = 0; i < levels; ++i)
        info = std::string("fc") + (i % 2 ? "02" : "01") + "00000001" "fc" "00000000" "ffffffff" "00000000"
               "00000000" + info;
    return "fd" "00000001" "00000000" "00000000" "00000000" + info +
           "00000000" "00000000" "00000004" "00000004" "00000008" "00000008";
}

// The messages left while `widget`'s stored layout is read back, one a line.
std::string restore_messages(QWidget *widget)
{
    g_messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(keep_message);
    QtUtils::persistentState(widget);
    qInstallMessageHandler(previous);
    return g_messages.join('\n').toStdString();
}

std::string repeat(const std::string &hex, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += hex;
    return out;
}

std::string refusal(const char *kind, const char *name, const char *fault)
{
    return QString("Stored layout of %1 \"%2\" not restored (%3): it opens with its default layout")
        .arg(kind, name, fault)
        .toStdString();
}

TEST_F(PersistentState, StoredWindowLayoutQtCannotReadSafelyIsLeftUnreadWithOneLine)
{
    struct row {
        const char *what;
        std::string hex;
        const char *fault;
    };
    const row rows[] = {
        // Fuzzed inputs on which Qt's own reader crashes: a dock area
        // number outside the four areas.
        {"area 9", "000000ff00000000fd00000001000000090000000000000000fc0200000001fb000000080064006f0063006b01000000"
                   "00ffffffff0000001700ffffff00000000000000000000000400000004000000080b000008fc000000010000000200"
                   "0000010000000a0074006f006f006c00730100000000ffffffff0000000300500000",
         "it names dock area 9"},
        {"area 512", "000000ff00000000fd00000001000002000000000000000000fc0200000001fb000000080064006f0063006b010000"
                     "0000000000000000000000000400000004000000080b000008fc000000010000000200000001000000000100000002"
                     "000000010000000a0074006f006f006c00730100000000ffffffff0000000000000000",
         "it names dock area 512"},
        {"area far out", "000000ff00000000fd000000010000515769646765742a0000fc0200000001fb00000008006400ef0063006b0100"
                         "000000ffffffff0000001700ffffff000000000000000000",
         "it names dock area 20823"},
        {"area negative", "000000ff00000000fd00000001bc0000000000000000000000fc020000000100000064fb0008006f0063006b01"
                          "00000000ffffffff0000001700ffffff000000000000000000",
         "it names dock area -1140850688"},
        {"area cut short", "000000ff00000000fd000000013f0000000000000000000000fc0200000001fb000000080064006f006300000001"
                           "00636c6f7365006f0000000000000000",
         "it names dock area 1056964608"},
        {"many areas", "000000ff00000000fd00696e74290000000000000000000000fc0200000001fb000000080064006f0063006b0100"
                       "000000ffffffff0000001700ffffff00000000000000000008000400000004000000080b000008fc00000001000000"
                       "02000000010000000a0074006f006f006c00730100000000ffffffff0000000300500000",
         "it claims 6909556 dock areas in 116 bytes"},
        // A fuzzed input that keeps Qt's reader counting for seconds.
        {"tool bar lines only", "000000ff00000000fc02000064000000000200000000fcfbffff00", "its dock areas are missing"},
        {"area 4", kHead + dock_areas("00000004") + kToolBars, "it names dock area 4"},
        {"tool bar area 4", kHead + dock_areas() + "fc" "00000001" "00000004" "00000000",
         "it names dock area 4"},
        {"tool bar lines", kHead + dock_areas() + "fc" "02000064" "00000002" "00000000",
         "it claims 33554532 tool bar lines in 8 bytes"},
        {"nested 17 deep", kHead + nested_areas(17) + kToolBars, "its dock areas nest deeper than 16"},
        {"orientation", kHead + dock_areas("00000000", "07") + kToolBars, "a dock area has orientation 7"},
        {"corner", kHead + dock_areas("00000000", "02", "00000004" "00000063" "00000008" "00000008") + kToolBars,
         "a corner belongs to dock area 99"},
        {"trailing byte", kHead + dock_areas() + kToolBars + "fc", "1 bytes follow it"},
        {"cut short", kHead + dock_areas() + kToolBars.substr(0, kToolBars.size() - 2), "it ends early"},
    };
    const QByteArray defaults = [] {
        QMainWindow window;
        build_window(window, "W");
        return window.saveState(0);
    }();
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const QByteArray stored = QByteArray::fromHex(QByteArray::fromStdString(r.hex));
        library()->setValue("W#state", stored);
        QMainWindow window;
        build_window(window, "W");
        EXPECT_EQ(restore_messages(&window), refusal("window", "W", r.fault));
        EXPECT_EQ(window.saveState(0), defaults);
        EXPECT_EQ(library()->value("W#state").toByteArray(), stored);
    }
}

TEST_F(PersistentState, StoredWindowLayoutRestoresAsSaved)
{
    QByteArray saved;
    {
        QMainWindow window;
        build_window(window, "R");
        auto *dock = window.findChild<QDockWidget *>("dock");
        window.addDockWidget(Qt::RightDockWidgetArea, dock);
        auto *notes = new QDockWidget("notes", &window);
        notes->setObjectName("notes");
        window.tabifyDockWidget(dock, notes);
        auto *extra = new QDockWidget("extra", &window);
        extra->setObjectName("extra");
        window.addDockWidget(Qt::BottomDockWidgetArea, extra);
        auto *split = new QDockWidget("split", &window);
        split->setObjectName("split");
        window.splitDockWidget(extra, split, Qt::Horizontal);
        window.addToolBar(Qt::LeftToolBarArea, window.findChild<QToolBar *>("tools"));
        window.setCorner(Qt::BottomLeftCorner, Qt::LeftDockWidgetArea);
        saved = window.saveState(0);
        library()->setValue("R#state", saved);
    }
    // Also the deepest nesting a stored layout may have.
    const QByteArray deepest = QByteArray::fromHex(QByteArray::fromStdString(kHead + nested_areas(16) + kToolBars));
    for (const QByteArray &stored : {saved, deepest}) {
        library()->setValue("R#state", stored);
        QMainWindow window;
        build_window(window, "R");
        for (const char *name : {"notes", "extra", "split"})
            (new QDockWidget(name, &window))->setObjectName(name);
        EXPECT_EQ(restore_messages(&window), "");
        if (stored == saved) {
            EXPECT_EQ(window.saveState(0), saved);
            EXPECT_EQ(window.dockWidgetArea(window.findChild<QDockWidget *>("dock")), Qt::RightDockWidgetArea);
            EXPECT_EQ(window.toolBarArea(window.findChild<QToolBar *>("tools")), Qt::LeftToolBarArea);
        }
    }
}

TEST_F(PersistentState, StoredSplitterLayoutRestoresOnlyAsQtWritesIt)
{
    QByteArray saved;
    {
        QSplitter splitter;
        splitter.addWidget(new QLabel("one"));
        splitter.addWidget(new QLabel("two"));
        splitter.setOrientation(Qt::Vertical);
        splitter.setSizes({30, 70});
        saved = splitter.saveState();
    }
    const std::string head = "000000ff" "00000001";
    const std::string sizes = "00000002" "0000001e" "00000046";
    struct row {
        const char *what;
        std::string hex;
        const char *fault; // null: restored
    };
    const row rows[] = {
        {"as saved", saved.toHex().toStdString(), nullptr},
        // Fuzzed inputs on which Qt's reader asks for gigabytes and dies.
        {"version 0", "000000ff0000000020ffff010000000100", "it is of version 0, not 1"},
        {"many sizes", "000000ff00000001" + repeat("35", 94) +
                           "0000000200283b0064000000c801f7ffffff010000000100",
         "it claims 892679477 sizes in 114 bytes"},
        {"version 0, text", "000000ff00000000696e742c696efd0000000002006401000000006cff6c" + repeat("00", 48),
         "it is of version 0, not 1"},
        {"sizes beyond the bytes", head + "20ffff01" "00000001" "00", "it claims 553647873 sizes in 5 bytes"},
        // Qt paints a handle as wide as stored.
        {"handle 2^31 - 1", head + sizes + "01" "7fffffff" "01" "00000002" "00", "its handle is 2147483647 pixels wide"},
        {"orientation", head + sizes + "01" "ffffffff" "01" "00000007" "00", "it has orientation 7"},
        {"flag", head + sizes + "02" "ffffffff" "01" "00000002" "00", "its collapsible flag is 2"},
        {"trailing bytes", head + sizes + "01" "ffffffff" "01" "00000002" "00" "0000", "2 bytes follow it"},
        {"cut short", head + sizes + "01" "ffffffff" "01" "00000002", "it claims 2 sizes in 18 bytes"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const QByteArray stored = QByteArray::fromHex(QByteArray::fromStdString(r.hex));
        QSettings().setValue("S#state", stored);
        QSplitter splitter;
        splitter.setObjectName("S");
        splitter.addWidget(new QLabel("one"));
        splitter.addWidget(new QLabel("two"));
        const QByteArray defaults = splitter.saveState();
        EXPECT_EQ(restore_messages(&splitter), r.fault ? refusal("splitter", "S", r.fault) : "");
        EXPECT_EQ(splitter.saveState(), r.fault ? defaults : saved);
        EXPECT_EQ(QSettings().value("S#state").toByteArray(), stored);
    }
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
