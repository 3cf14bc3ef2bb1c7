// The capture mode: the recorder's keys and imports, the snapshot walk's
// image positions, and the status window's rows, highlight and archives.
#include "qt_environment.h"

#include <QtUtils/qtutils_translation_call.h>
#include <QtUtils/qtutils_translation_recorder.h>
#include <QtUtils/qtutils_translation_status.h>

#include <mirn-rpt/core/library_flags.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDockWidget>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace {

using QtUtils::TranslationRecorder;
using QtUtils::TranslationStatus;
using pos = mirn::translation_recorder::imagepos;

mirn::translation_recorder::header sample_header()
{
    mirn::translation_recorder::header h;
    h.module_name = "sample";
    h.program_name = "QelOndurix";
    h.version = "3.1";
    h.platform = "linux";
    h.translation_version = "12";
    return h;
}

// A recorder that is not installed: the tests ask it for texts directly.
struct capture {
    TranslationRecorder recorder{sample_header(), {{"sample", {"high"}}}};
    QString tr(const char *source, const char *context = "sample")
    {
        return recorder.translate2(context, source, nullptr, nullptr);
    }
};

const mirn::translation_recorder::source *find_source(TranslationStatus &s, const std::string &cstring,
                                                     const std::string &file = "translation_sources_image.png")
{
    for (const auto &entry : s.collector.sources)
        for (const auto &src : entry.second)
            if (src.cString == cstring && src.image.file == file)
                return &src;
    return nullptr;
}

std::string rect_of(const mirn::translation_recorder::source *s)
{
    if (s == nullptr)
        return "missing";
    return std::to_string(s->image.x) + "," + std::to_string(s->image.y) + " " + std::to_string(s->image.w) + "x"
        + std::to_string(s->image.h);
}

TranslationStatus *open_status_window()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *s = qobject_cast<TranslationStatus *>(w); s && s->isVisible())
            return s;
    return nullptr;
}

void close_status_windows()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *s = qobject_cast<TranslationStatus *>(w))
            delete s;
}

class extended : public QWidget {
    Q_OBJECT
public:
    QStringList texts;
    QMap<QString, QWidget *> widgets;
    Q_INVOKABLE void customTranslate(QStringList *out) { *out = texts; }
    Q_INVOKABLE void customTranslateWidgetImage(void *out)
    {
        *static_cast<QMap<QString, QWidget *> *>(out) = widgets;
    }
};

class Capture : public ::testing::Test {
protected:
    void TearDown() override { close_status_windows(); }
};

TEST_F(Capture, SnapshotPositionsFollowTheWidgets)
{
    NEED_X();
    capture c;
    QMainWindow window;
    window.setWindowTitle(c.tr("Sample window"));
    auto *central = new QWidget;
    window.setCentralWidget(central);
    window.resize(800, 600);
    auto *button = new QPushButton(c.tr("Press"), central);
    button->setGeometry(10, 40, 100, 30);
    auto *tall = new QGroupBox(c.tr("Tall group"), central);
    tall->setGeometry(150, 40, 200, 200);
    auto *flat = new QGroupBox(c.tr("Flat group"), central);
    flat->setGeometry(150, 260, 200, 15);
    auto *combo = new QComboBox(central);
    combo->setGeometry(400, 40, 150, 30);
    combo->addItems({c.tr("First item"), c.tr("Second item")});
    auto *tabs = new QTabWidget(central);
    tabs->setGeometry(400, 100, 300, 150);
    auto *page1 = new QLabel(c.tr("Shown page label"));
    auto *page2 = new QLabel(c.tr("Hidden page label"));
    tabs->addTab(page1, c.tr("Tab one"));
    tabs->addTab(page2, c.tr("Tab two"));
    auto *table = new QTableView(central);
    table->setGeometry(10, 300, 300, 150);
    auto *model = new QStandardItemModel(60, 1, table);
    for (int row = 0; row < 60; ++row)
        model->setItem(row, 0, new QStandardItem(c.tr(row == 0 ? "Top row" : row == 59 ? "Last row" : "Row")));
    table->setModel(model);
    auto *ext = new extended;
    ext->setParent(central);
    ext->setGeometry(600, 300, 100, 50);
    auto *target = new QLabel("x", central);
    target->setGeometry(610, 400, 40, 20);
    ext->texts = QStringList{c.tr("Custom text")};
    ext->widgets = {{c.tr("Custom placed"), target}, {c.tr("Custom unplaced"), nullptr}};
    window.show();
    ASSERT_TRUE(qtutils_test::wait_until([&] { return window.isVisible() && table->isVisible(); }, 5000));

    auto *status = new TranslationStatus(&c.recorder);
    status->do_qt_snapshot(&window, &c.recorder.calls);
    EXPECT_EQ(status->snapshot_image.size(), QSize(800, 625));
    EXPECT_EQ(status->title_height, 25);
    const QRect table_at(10, 325, 300, 150);
    const QPoint header_under = table->mapTo(&window, QPoint(0, 0));
    (void)header_under;
    const struct {
        const char *cstring;
        std::string where;
    } cases[] = {
        {"Sample window", "0,0 800x25"},
        {"Press", "10,65 100x30"},
        {"Tall group", "150,65 200x20"},
        {"Flat group", "150,285 200x15"},
        {"First item", "400,65 150x30"},
        {"Second item", "400,65 150x30"},
        {"Custom text", "600,325 100x50"},
        {"Custom placed", "610,425 40x20"},
        {"Custom unplaced", "600,325 100x50"},
    };
    for (const auto &k : cases)
        EXPECT_EQ(rect_of(find_source(*status, k.cstring)), k.where) << k.cstring;
    // Both tab titles at the tab bar, the hidden page's label not at all.
    const auto *tab_one = find_source(*status, "Tab one");
    const auto *tab_two = find_source(*status, "Tab two");
    ASSERT_NE(tab_one, nullptr);
    ASSERT_NE(tab_two, nullptr);
    EXPECT_EQ(rect_of(tab_one), rect_of(tab_two));
    EXPECT_NE(find_source(*status, "Shown page label"), nullptr);
    EXPECT_EQ(find_source(*status, "Hidden page label"), nullptr);
    EXPECT_EQ(find_source(*status, "Hidden page label", ""), nullptr);
    // The first row lies in the view, the last one is scrolled out of sight.
    const auto *top = find_source(*status, "Top row");
    ASSERT_NE(top, nullptr);
    EXPECT_TRUE(table_at.contains(QRect(top->image.x, top->image.y, top->image.w, top->image.h)));
    EXPECT_EQ(find_source(*status, "Last row"), nullptr);
    EXPECT_NE(find_source(*status, "Last row", ""), nullptr);
    qtutils_test::save_screenshot(&window, "capture_sample_window");
}

TEST_F(Capture, DocksAndMenuBarsGetTheirOwnRectangles)
{
    NEED_X();
    capture c;
    QMainWindow window;
    window.setWindowTitle(c.tr("Docked"));
    QMenu *file = window.menuBar()->addMenu(c.tr("File menu"));
    file->addAction(c.tr("Quit entry"));
    auto *dock = new QDockWidget(c.tr("Dock title"), &window);
    dock->setWidget(new QLabel(c.tr("Dock content")));
    window.addDockWidget(Qt::LeftDockWidgetArea, dock);
    window.setCentralWidget(new QLabel(c.tr("Centre")));
    window.resize(600, 400);
    window.show();
    ASSERT_TRUE(qtutils_test::wait_until([&] { return dock->isVisible() && window.menuBar()->isVisible(); }, 5000));
    auto *status = new TranslationStatus(&c.recorder);
    status->do_qt_snapshot(&window, &c.recorder.calls);
    const QPoint bar = window.menuBar()->mapTo(&window, QPoint(0, 0));
    EXPECT_EQ(rect_of(find_source(*status, "File menu")),
              std::to_string(bar.x()) + "," + std::to_string(bar.y() + 25) + " " +
                  std::to_string(window.menuBar()->width()) + "x" + std::to_string(window.menuBar()->height()));
    // The closed menu is not walked.
    EXPECT_EQ(find_source(*status, "Quit entry"), nullptr);
    const QPoint d = dock->mapTo(&window, QPoint(0, 0));
    EXPECT_EQ(rect_of(find_source(*status, "Dock title")),
              std::to_string(d.x()) + "," + std::to_string(d.y() + 25) + " " + std::to_string(dock->width()) + "x" +
                  std::to_string(dock->widget()->y()));
    EXPECT_GT(dock->widget()->y(), 0);

    // A floating dock as the root has no strip.
    dock->setFloating(true);
    ASSERT_TRUE(qtutils_test::wait_until([&] { return dock->isVisible() && dock->isWindow(); }, 5000));
    auto *floating = new TranslationStatus(&c.recorder);
    floating->do_qt_snapshot(dock, &c.recorder.calls);
    EXPECT_EQ(floating->title_height, 0);
    EXPECT_EQ(floating->snapshot_image.size(), dock->size());
}

TEST_F(Capture, RecordEverythingModeListsShortcutsAsNotTranslatable)
{
    capture c;
    c.tr("Alpha");
    c.tr("Ctrl+S");
    auto *status = new TranslationStatus(&c.recorder);
    status->do_qt_snapshot(nullptr, &c.recorder.calls);
    EXPECT_TRUE(status->collector.temporary);
    EXPECT_NE(find_source(*status, "Alpha", ""), nullptr);
    EXPECT_EQ(status->unmatched, QStringList{"Ctrl+S"});
    ASSERT_EQ(status->ui.trList->rowCount(), 2);
    EXPECT_EQ(status->ui.trList->item(0, 1)->text(), "No image");
    EXPECT_EQ(status->ui.trList->item(0, 0)->data(Qt::UserRole + 1).toString(), "background: rgb(255,0,0,64);");
    EXPECT_EQ(status->ui.trList->item(1, 0)->text(), "Ctrl+S");
    EXPECT_EQ(status->ui.trList->item(1, 1)->text(), "Not translatable");
    EXPECT_FALSE(status->ui.trList->item(1, 0)->data(Qt::UserRole).isValid());
}

TEST_F(Capture, StatusWindowRowsRolesAndHighlight)
{
    capture c;
    const QString shown = c.tr("Peer <x> & name");
    QPixmap image(300, 200);
    image.fill(Qt::white);
    auto *status = new TranslationStatus(&c.recorder);
    status->do_dummy_snapshot(image, &c.recorder.calls, {shown, "stray text"});
    ASSERT_EQ(status->ui.trList->rowCount(), 2);
    ASSERT_EQ(status->collector.sources.size(), 1u) << status->ui.status->toPlainText().toStdString() << " shown: "
                                                    << shown.toStdString();
    QTableWidgetItem *first = status->ui.trList->item(0, 0);
    EXPECT_EQ(first->data(Qt::UserRole).toRect(), QRect(1, 1, 298, 198));
    EXPECT_EQ(first->data(Qt::UserRole + 1).toString(), "background: rgb(0,255,0,64);");
    const QString columns[] = {"Ok", "gui", "sample"};
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(status->ui.trList->item(0, i + 1)->text(), columns[i]);
    EXPECT_EQ(status->ui.trList->item(1, 1)->text(), "Not translatable");
    // Header rows as copied from the owner.
    ASSERT_EQ(status->ui.trGeneric->rowCount(), 6);
    EXPECT_EQ(status->ui.trGeneric->item(0, 0)->text(), "module_name");
    EXPECT_EQ(status->ui.trGeneric->item(0, 1)->text(), "sample");
    EXPECT_EQ(status->ui.trGeneric->item(5, 1)->text(), "12");
    const std::string lead = mirn_rpt_flag_2017_04_18_add_output_to_translation_unique_id() ? "gui /// " : "";
    EXPECT_TRUE(status->ui.status->toPlainText().toStdString().find("info: added translation source for [" + lead
                                                                    + "sample /// ") == 0)
        << status->ui.status->toPlainText().toStdString();

    status->ui.trList->selectRow(0);
    ASSERT_TRUE(status->overlay->isVisibleTo(status->ui.image));
    EXPECT_EQ(status->overlay->geometry(), QRect(1, 1, 298, 198));
    EXPECT_EQ(status->overlay->styleSheet(), "background: rgb(0,255,0,64);");
    status->ui.trList->selectRow(1);
    EXPECT_FALSE(status->overlay->isVisibleTo(status->ui.image));
    // The recorded text arrives as plain text, never as markup.
    EXPECT_EQ(status->ui.trList->item(0, 0)->text().toStdString(),
              status->collector.sources.begin()->second.front().cString);
}

TEST_F(Capture, ClipboardImportTakesAnImageFromTheFirstLine)
{
    NEED_X();
    qtutils_test::temp_dir dir;
    const QString png = dir.qpath() + "/shot.png";
    QPixmap image(300, 200);
    image.fill(Qt::gray);
    ASSERT_TRUE(image.save(png, "PNG"));
    const struct {
        QString clipboard;
        bool image;
        QStringList sources;
    } cases[] = {
        {png + "\r\nHello there\r\nSecond line\r\n", true, {"Hello there", "Second line"}},
        {"Only line", false, {"Only line"}},
        {dir.qpath() + "/missing.png\nNext", false, {dir.path().c_str() + QString("/missing.png"), "Next"}},
    };
    for (const auto &k : cases) {
        capture c;
        QApplication::clipboard()->setText(k.clipboard);
        ASSERT_TRUE(qtutils_test::wait_until([&] { return QApplication::clipboard()->text() == k.clipboard; }, 5000));
        c.recorder.createFromClipboard();
        TranslationStatus *status = open_status_window();
        ASSERT_NE(status, nullptr);
        EXPECT_EQ(!status->snapshot_image.isNull(), k.image);
        for (const QString &source : k.sources) {
            const auto *s = find_source(*status, source.toStdString(), k.image ? "translation_sources_image.png" : "");
            ASSERT_NE(s, nullptr) << source.toStdString();
            if (k.image) {
                EXPECT_EQ(rect_of(s), "1,1 298x198");
            }
        }
        EXPECT_EQ(int(status->collector.sources.size()), k.sources.size());
        delete status;
    }
    // An empty clipboard with no earlier calls opens nothing.
    capture empty;
    QApplication::clipboard()->setText("");
    empty.recorder.createFromClipboard();
    EXPECT_EQ(open_status_window(), nullptr);
}

TEST_F(Capture, SnapshotKeysAreConsumedOnlyWithControlAndShift)
{
    capture c;
    QMainWindow target;
    // With targets but no recorded text the posted snapshots do nothing.
    c.recorder.last_window = &target;
    c.recorder.last_top_level = &target;
    const struct {
        Qt::KeyboardModifiers modifiers;
        int key;
        bool consumed;
    } cases[] = {
        {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_W, true},
        {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_T, true},
        {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_A, true},
        {Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier, Qt::Key_W, false},
        {Qt::ControlModifier, Qt::Key_W, false},
        {Qt::ControlModifier | Qt::ShiftModifier, Qt::Key_Q, false},
        {Qt::MetaModifier | Qt::ShiftModifier, Qt::Key_W, false},
    };
    for (const auto &k : cases) {
        QKeyEvent press(QEvent::KeyPress, k.key, k.modifiers);
        EXPECT_EQ(c.recorder.eventFilter(&target, &press), k.consumed) << k.key << " " << int(k.modifiers);
    }
    // The posted snapshots run from the event loop and, with nothing
    // recorded, open nothing.
    qtutils_test::wait_until([] { return false; }, 50);
    EXPECT_EQ(open_status_window(), nullptr);
}

TEST_F(Capture, EnterEventsTrackWindowsAndTopLevels)
{
    capture c;
    QMainWindow main_window;
    QDialog dialog;
    QDockWidget dock;
    QWidget child(&main_window);
    const struct {
        QWidget *entered;
        bool window;
        bool top_level;
    } cases[] = {
        {&child, false, false},
        {&main_window, true, true},
        {&dock, false, true},
        {&dialog, true, true},
    };
    for (const auto &k : cases) {
        c.recorder.last_window = nullptr;
        c.recorder.last_top_level = nullptr;
        QEvent enter(QEvent::Enter);
        EXPECT_FALSE(c.recorder.eventFilter(k.entered, &enter));
        EXPECT_EQ(c.recorder.last_window.data() == k.entered, k.window);
        EXPECT_EQ(c.recorder.last_top_level.data() == k.entered, k.top_level);
    }
    QObject plain;
    QEvent enter(QEvent::Enter);
    EXPECT_FALSE(c.recorder.eventFilter(&plain, &enter));
}

TEST_F(Capture, SnapshotWithoutAWindowShowsTheInformation)
{
    NEED_X();
    capture c;
    c.tr("Anything");
    std::string title, text;
    qtutils_test::when_modal([&](QWidget *w) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box) {
            title = box->windowTitle().toStdString();
            text = box->text().toStdString();
        }
        static_cast<QDialog *>(w)->accept();
    });
    c.recorder.qt_snapshot(0);
    EXPECT_EQ(title, "Translation recorder");
    EXPECT_EQ(text, "Cannot take snapshot, mouse pointer is probably not over any translatable windows...?");
    EXPECT_EQ(open_status_window(), nullptr);
    // Every recorded text, without image; none at all opens nothing.
    c.recorder.qt_snapshot(2);
    TranslationStatus *all = open_status_window();
    ASSERT_NE(all, nullptr);
    EXPECT_NE(find_source(*all, "Anything", ""), nullptr);
    delete all;
    capture none;
    none.recorder.qt_snapshot(2);
    EXPECT_EQ(open_status_window(), nullptr);
}

TEST_F(Capture, AddTransKeepsTheFirstCall)
{
    capture c;
    auto *first = new QtUtils::translation_call("a", "Ctrl", nullptr, nullptr);
    auto *second = new QtUtils::translation_call("b", "Ctrl", nullptr, nullptr);
    c.recorder.add_trans("Ctrl", first);
    c.recorder.add_trans("Ctrl", second);
    ASSERT_EQ(c.recorder.calls.size(), 1);
    EXPECT_EQ(c.recorder.calls.value("Ctrl"), first);
}

TEST_F(Capture, SaveRequestNamesTheLastFolderOrTheDesktop)
{
    capture c;
    QString got = "none";
    QObject::connect(&c.recorder, &TranslationRecorder::save, [&](const QString &d) { got = d; });
    QSettings("Tevrin", "Qel Translations").remove("translations");
    c.recorder.emit_save();
    EXPECT_EQ(got.toStdString(), std::string(std::getenv("HOME")) + "/Desktop");
    QtUtils::setLastSavedTranslations("/data/work/last.zip");
    c.recorder.emit_save();
    EXPECT_EQ(got.toStdString(), "/data/work");
    QSettings("Tevrin", "Qel Translations").remove("translations");
}

// Reads an archive back with Debian's Python: each entry's name, method,
// date and size.
std::string zip_listing(const std::string &path)
{
    QProcess python;
    python.start("/usr/bin/python3",
                 {"-c", "import sys,zipfile\n"
                        "for i in zipfile.ZipFile(sys.argv[1]).infolist():\n"
                        " print(i.filename, i.compress_type, i.date_time[:3], i.file_size)",
                  QString::fromStdString(path)});
    if (!python.waitForFinished(20000))
        return "timeout";
    return python.readAllStandardOutput().toStdString();
}

TEST_F(Capture, SavedArchiveHoldsTheDocumentAndTheImage)
{
    qtutils_test::temp_dir dir;
    for (bool with_image : {true, false}) {
        capture c;
        const QString shown = c.tr("Saved text");
        QPixmap image(40, 30);
        image.fill(Qt::blue);
        auto *status = new TranslationStatus(&c.recorder);
        QPointer<TranslationStatus> alive(status);
        status->do_dummy_snapshot(with_image ? image : QPixmap(), &c.recorder.calls, {shown});
        const std::string path = dir.path() + (with_image ? "/with.zip" : "/without.zip");
        status->saveData(QString::fromStdString(path));
        ASSERT_TRUE(qtutils_test::wait_until([&] { return alive.isNull(); }, 5000));
        const std::string xml_size = std::to_string(status ? 0 : 0);
        const std::string listing = zip_listing(path);
        EXPECT_EQ(listing.rfind("translation_sources.xml 8 (1980, 0, 0)", 0), 0u) << listing;
        EXPECT_EQ(listing.find("translation_sources_image.png 0 (1980, 0, 0)") != std::string::npos, with_image)
            << listing;
    }
    // Nothing but the two archives is left in the folder.
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        entries += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(entries, 2);
}

TEST_F(Capture, SaveAllWritesOneArchivePerWindowAndClosesThem)
{
    qtutils_test::temp_dir dir;
    capture c;
    const QString a = c.tr("First window text");
    const QString b = c.tr("Second window text");
    QPointer<TranslationStatus> one(new TranslationStatus(&c.recorder));
    QPointer<TranslationStatus> two(new TranslationStatus(&c.recorder));
    QPointer<TranslationStatus> empty(new TranslationStatus(&c.recorder));
    one->do_dummy_snapshot(QPixmap(), &c.recorder.calls, {a});
    two->do_dummy_snapshot(QPixmap(), &c.recorder.calls, {b});
    QtUtils::setLastSavedTranslations(dir.qpath() + "/earlier.zip");
    one->on_saveAll_clicked();
    ASSERT_TRUE(qtutils_test::wait_until([&] { return one.isNull() && two.isNull() && empty.isNull(); }, 5000));
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir.path()))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 2u);
    for (const auto &n : names) {
        EXPECT_EQ(n.rfind("translation_src_", 0), 0u) << n;
        EXPECT_EQ(n.substr(n.size() - 4), ".zip") << n;
    }
    QSettings("Tevrin", "Qel Translations").remove("translations");
}

TEST_F(Capture, FailedSavesShowTheErrorAndLeaveNoFile)
{
    NEED_X();
    qtutils_test::temp_dir dir;
    const std::string taken = dir.path() + "/taken.zip";
    ASSERT_EQ(::mkdir(taken.c_str(), 0755), 0);
    std::ofstream(taken + "/keep") << "x";
    // The PNG library refuses images wider than its million-pixel limit, so
    // such a snapshot cannot be turned into its PNG entry.
    QPixmap too_wide(1000001, 1);
    too_wide.fill(Qt::white);
    const struct {
        const char *name;
        QString target;
        bool by_directory;
        QPixmap image;
        std::string text;
    } cases[] = {
        {"target is a folder", QString::fromStdString(taken), false, QPixmap(), "Error saving ZIP file"},
        {"missing folder", dir.qpath() + "/no/such/a.zip", false, QPixmap(), "Error saving ZIP file"},
        {"empty save-all folder", QString(), true, QPixmap(), "Error saving ZIP file"},
        {"image too wide for PNG", dir.qpath() + "/wide.zip", false, too_wide, "Error generating PNG image"},
    };
    for (const auto &k : cases) {
        capture c;
        const QString shown = c.tr("Unsaved text");
        auto *status = new TranslationStatus(&c.recorder);
        QPointer<TranslationStatus> alive(status);
        status->do_dummy_snapshot(k.image, &c.recorder.calls, {shown});
        std::string title, text;
        qtutils_test::when_modal([&](QWidget *w) {
            if (auto *box = qobject_cast<QMessageBox *>(w)) {
                title = box->windowTitle().toStdString();
                text = box->text().toStdString();
            }
            static_cast<QDialog *>(w)->accept();
        });
        if (k.by_directory)
            status->saveAll(k.target);
        else
            status->saveData(k.target);
        EXPECT_EQ(title, "Save translation sources error") << k.name;
        EXPECT_EQ(text, k.text) << k.name;
        EXPECT_FALSE(alive.isNull()) << k.name;
        delete status;
    }
    int entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);
    EXPECT_TRUE(std::filesystem::exists(taken + "/keep"));
}

TEST_F(Capture, ReplacingAFileKeepsTheOldOneUntilTheNewIsWhole)
{
    qtutils_test::temp_dir dir;
    const std::string path = dir.path() + "/a.zip";
    ASSERT_TRUE(QtUtils::replaceFileSafely(path, "first"));
    ASSERT_TRUE(QtUtils::replaceFileSafely(path, "second"));
    std::ifstream in(path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "second");
    EXPECT_FALSE(QtUtils::replaceFileSafely("/a.zip", "x"));
    EXPECT_FALSE(QtUtils::replaceFileSafely("a.zip", "x"));
    EXPECT_FALSE(QtUtils::replaceFileSafely(dir.path() + "/", "x"));
}

TEST_F(Capture, SaveProposesTheDesktopThenThePathLastUsed)
{
    NEED_X();
    qtutils_test::temp_dir dir;
    QSettings("Tevrin", "Qel Translations").remove("translations");
    const std::string home = std::getenv("HOME");
    std::filesystem::create_directories(home + "/Desktop");
    const std::string desktop = home + "/Desktop/translation_sources.zip";
    const std::string first = dir.path() + "/first.zip";
    const std::string second = dir.path() + "/second.zip";
    const struct {
        std::string proposal;
        std::string chosen;
    } rounds[] = {{desktop, first}, {first, second}};
    for (const auto &round : rounds) {
        const std::string &proposal = round.proposal;
        const std::string &chosen = round.chosen;
        capture c;
        const QString shown = c.tr("Dialog text");
        auto *status = new TranslationStatus(&c.recorder);
        QPointer<TranslationStatus> alive(status);
        status->do_dummy_snapshot(QPixmap(), &c.recorder.calls, {shown});
        std::string caption, proposed;
        qtutils_test::when_modal([&](QWidget *w) {
            auto *dialog = qobject_cast<QFileDialog *>(w);
            if (dialog == nullptr) {
                static_cast<QDialog *>(w)->reject();
                return;
            }
            caption = dialog->windowTitle().toStdString();
            const QStringList selected = dialog->selectedFiles();
            proposed = selected.isEmpty() ? std::string() : selected.front().toStdString();
            // The dialog leaves its file-name field as it is while that field
            // has the keyboard focus, which arrives from the X server at a
            // time of its own: the proposal, kept there, would be taken and
            // ask to be overwritten. Taken away first, as a click elsewhere.
            if (QWidget *focused = QApplication::focusWidget())
                focused->clearFocus();
            dialog->selectFile(QString::fromStdString(chosen));
            const QStringList now = dialog->selectedFiles();
            if (now.size() != 1 || now.front().toStdString() != chosen) {
                ADD_FAILURE() << "the dialog holds " << now.join(",").toStdString() << " instead of " << chosen;
                static_cast<QDialog *>(dialog)->reject();
                return;
            }
            static_cast<QDialog *>(dialog)->accept();
        });
        status->on_saveDump_clicked();
        EXPECT_EQ(caption, "Save translation sources");
        EXPECT_EQ(proposed, proposal);
        ASSERT_TRUE(qtutils_test::wait_until([&] { return alive.isNull(); }, 5000));
        EXPECT_EQ(QtUtils::lastSavedTranslations().toStdString(), chosen);
        EXPECT_TRUE(std::filesystem::exists(chosen));
    }
    QSettings("Tevrin", "Qel Translations").remove("translations");
}

TEST_F(Capture, EmptyCollectorClosesOnSave)
{
    capture c;
    QPointer<TranslationStatus> status(new TranslationStatus(&c.recorder));
    status->do_dummy_snapshot(QPixmap(), &c.recorder.calls, {});
    status->on_saveDump_clicked();
    EXPECT_TRUE(qtutils_test::wait_until([&] { return status.isNull(); }, 5000));
}

} // namespace

#include "translation_status_test.moc"
