// The translator's capture mode and the language menu on real windows of a
// private X server: a sample main window whose texts come through the
// installed recorder, photographed by the snapshot key, and a window whose
// language menu switches its texts.
#include "qt_environment.h"

#include <QtUtils/qtutils_translation_recorder.h>
#include <QtUtils/qtutils_translation_status.h>
#include <QtUtils/qtutils_translator.h>

#include <QApplication>
#include <QComboBox>
#include <QCursor>
#include <QDockWidget>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QStandardItemModel>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>
#include <QTreeView>
#include <QVBoxLayout>

#include <sys/stat.h>

#include <fstream>

namespace {

QString tr(const char *text) { return QCoreApplication::translate("sample", text); }

QMainWindow *sample_window()
{
    auto *window = new QMainWindow;
    window->setWindowTitle(tr("Sample window"));
    QMenu *file = window->menuBar()->addMenu(tr("&File"));
    file->addAction(tr("&Quit"));
    window->menuBar()->addMenu(tr("&Help"));
    auto *dock = new QDockWidget(tr("Computers"), window);
    auto *tree = new QTreeView;
    auto *tree_model = new QStandardItemModel(tree);
    tree_model->setHorizontalHeaderLabels({tr("Name")});
    auto *group = new QStandardItem(tr("Office"));
    group->appendRow(new QStandardItem(tr("Reception desk")));
    tree_model->appendRow(group);
    tree->setModel(tree_model);
    tree->expandAll();
    dock->setWidget(tree);
    window->addDockWidget(Qt::LeftDockWidgetArea, dock);
    auto *central = new QWidget;
    auto *layout = new QVBoxLayout(central);
    auto *status = new QLabel(tr("Connected to %1").arg("peer-7"));
    status->setObjectName("status_label");
    layout->addWidget(status);
    auto *combo = new QComboBox;
    combo->addItems({tr("Full control"), tr("View only")});
    layout->addWidget(combo);
    auto *tabs = new QTabWidget;
    auto *table = new QTableView;
    auto *table_model = new QStandardItemModel(2, 2, table);
    table_model->setHorizontalHeaderLabels({tr("Session"), tr("Started")});
    table_model->setItem(0, 0, new QStandardItem(tr("Support call")));
    table->setModel(table_model);
    tabs->addTab(table, tr("History"));
    tabs->addTab(new QLabel(tr("Nothing here")), tr("Options"));
    layout->addWidget(tabs);
    auto *box = new QGroupBox(tr("Access"));
    auto *box_layout = new QVBoxLayout(box);
    box_layout->addWidget(new QLabel(tr("%1 of %2 seats").arg(3).arg(5)));
    layout->addWidget(box);
    window->setCentralWidget(central);
    window->resize(800, 600);
    return window;
}

std::string python(const QStringList &args)
{
    QProcess p;
    p.start("/usr/bin/python3", args);
    if (!p.waitForFinished(20000))
        return "timeout";
    return p.readAllStandardOutput().toStdString();
}

QtUtils::TranslationStatus *open_status()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *s = qobject_cast<QtUtils::TranslationStatus *>(w); s && s->isVisible())
            return s;
    return nullptr;
}

int row_of(QTableWidget *list, const QString &cstring)
{
    for (int r = 0; r < list->rowCount(); ++r)
        if (list->item(r, 0)->text() == cstring)
            return r;
    return -1;
}

TEST(TranslationE2E, SnapshotKeyOverASampleWindowSavesWhatItShows)
{
    NEED_X();
    mirn::translation_recorder::header header;
    header.module_name = "sample";
    header.program_name = "QelOndurix";
    QtUtils::TranslationRecorder *recorder = QtUtils::enableTranslationRecorder(header, {{"sample", {"high"}}}, nullptr);
    struct uninstall {
        QtUtils::TranslationRecorder *r;
        ~uninstall()
        {
            QCoreApplication::removeTranslator(r);
            QCoreApplication::instance()->removeEventFilter(r);
            delete r;
        }
    } cleanup{recorder};

    std::unique_ptr<QMainWindow> window(sample_window());
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get(), 5000));
    QLabel *label = window->findChild<QLabel *>("status_label");
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(label->text().contains("Connected to _1_ ("));
    EXPECT_TRUE(label->text().endsWith(" (_1_=peer-7)")) << label->text().toStdString();
    qtutils_test::save_screenshot(window.get(), "translation_sample_window");

    // The pointer enters the window for real, then the snapshot key.
    QCursor::setPos(window->mapToGlobal(QPoint(400, 300)));
    ASSERT_TRUE(qtutils_test::wait_until([&] { return recorder->last_window == window.get(); }, 5000));
    QTest::keyClick(window.get(), Qt::Key_W, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(qtutils_test::wait_until([] { return open_status() != nullptr; }, 5000));
    QtUtils::TranslationStatus *status = open_status();
    EXPECT_EQ(status->snapshot_image.size(), QSize(window->width(), window->height() + 25));

    QTableWidget *list = status->ui.trList;
    for (const char *cstring : {"Sample window", "Connected to %1", "Computers", "Reception desk", "Full control",
                                "View only", "History", "Options", "Session", "Support call", "Access",
                                "%1 of %2 seats"}) {
        const int row = row_of(list, cstring);
        ASSERT_GE(row, 0) << cstring;
        EXPECT_EQ(list->item(row, 1)->text(), "Ok") << cstring;
    }
    // The label's row highlights the label's place in the image.
    const int row = row_of(list, "Connected to %1");
    list->selectRow(row);
    const QPoint at = label->mapTo(window.get(), QPoint(0, 0)) + QPoint(0, 25);
    EXPECT_EQ(status->overlay->geometry(), QRect(at, label->size()));
    EXPECT_TRUE(status->overlay->isVisibleTo(status->ui.image));
    const std::string shots = QTUTILS_SCREENSHOT_DIR;
    status->snapshot_image.save(QString::fromStdString(shots + "/translation_snapshot_image.png"), "PNG");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(status, 5000));
    qtutils_test::save_screenshot(status, "translation_status_window");

    qtutils_test::temp_dir dir;
    const std::string zip = dir.path() + "/sample.zip";
    QPointer<QtUtils::TranslationStatus> alive(status);
    status->saveData(QString::fromStdString(zip));
    ASSERT_TRUE(qtutils_test::wait_until([&] { return alive.isNull(); }, 5000));
    const std::string listing = python(
        {"-c",
         "import sys,zipfile,re\n"
         "z=zipfile.ZipFile(sys.argv[1])\n"
         "print(sorted(z.namelist()))\n"
         "x=z.read('translation_sources.xml').decode()\n"
         "m=re.search(r'<cString>Connected to %1</cString>.*?<image file=\"([^\"]*)\" x=\"(\\d+)\" y=\"(\\d+)\"', x, re.S)\n"
         "print(m.group(1), m.group(2), m.group(3))\n"
         "import io\n"
         "print(len(z.read('translation_sources_image.png')) > 0)",
         QString::fromStdString(zip)});
    EXPECT_EQ(listing, "['translation_sources.xml', 'translation_sources_image.png']\ntranslation_sources_image.png " +
                           std::to_string(at.x()) + " " + std::to_string(at.y()) + "\nTrue\n");
}

class switchable : public QMainWindow {
    Q_OBJECT
public:
    switchable()
    {
        label = new QLabel;
        setCentralWidget(label);
        language = menuBar()->addMenu("Language");
        resize(400, 200);
        connect(language, &QMenu::triggered, this, [](QAction *a) {
            QtUtils::TrEngineTranslator::get()->setLanguage(a->property("lang").toString().toStdString());
        });
    }
    QLabel *label;
    QMenu *language;
public slots:
    void retranslateUi()
    {
        label->setText(QCoreApplication::translate("main", "Open the session"));
        setWindowTitle(QCoreApplication::translate("main", "Sessions"));
    }
};

TEST(TranslationE2E, LanguageMenuSwitchesTheWindowsTexts)
{
    NEED_X();
    qtutils_test::temp_dir root;
    setenv("QEL_SYSTEM_ROOT", root.path().c_str(), 1);
    ::mkdir((root.path() + "/Library").c_str(), 0755);
    ::mkdir((root.path() + "/Library/Preferences").c_str(), 0755);
    std::ofstream(root.path() + "/Library/Preferences/AppleLanguages") << "en-US\n";
    mirn::tr_engine e;
    e.languages = {
        {"en", {{"NAME", "English"}, {"PRIORITY", "100"}, {"MATCH_MAC", "en"}}},
        {"de", {{"NAME", "German"}, {"NATIVE", "Deutsch"}, {"PRIORITY", "100"}}},
        {"fr", {{"NAME", "French"}, {"NATIVE", "Français"}}},
        {"ar", {{"NAME", "Arabic"}, {"NATIVE", "العربية"}, {"LAYOUT", "RTL"}}},
    };
    const std::map<std::string, std::pair<std::string, std::string>> texts = {
        {"de", {"Sitzung öffnen", "Sitzungen"}},
        {"fr", {"Ouvrir la session", "Sessions"}},
        {"ar", {"افتح الجلسة", "الجلسات"}},
    };
    for (const auto &t : texts) {
        e.tables["gui"]["main"]["Open the session"][t.first] = t.second.first;
        e.tables["gui"]["main"]["Sessions"][t.first] = t.second.second;
    }
    auto *t = QtUtils::TrEngineTranslator::get();
    struct uninstall {
        QtUtils::TrEngineTranslator *t;
        ~uninstall()
        {
            QCoreApplication::removeTranslator(t);
            t->installed = false;
            t->setLanguage("");
            unsetenv("QEL_SYSTEM_ROOT");
        }
    } cleanup{t};
    t->setLanguage("");
    QtUtils::useTrEngine(e, false);
    switchable window;
    t->translateUi(&window, true);
    t->fillMenu(window.language, true);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window, 5000));
    EXPECT_EQ(window.label->text().toStdString(), "Open the session");
    qtutils_test::save_screenshot(&window, "translation_language_before");

    auto action_for = [&](const char *code) -> QAction * {
        for (QAction *a : window.language->actions())
            if (a->property("lang").toString() == code)
                return a;
        return nullptr;
    };
    for (const char *code : {"de", "fr", "ar"}) {
        QAction *a = action_for(code);
        ASSERT_NE(a, nullptr) << code;
        a->trigger();
        EXPECT_EQ(t->language, code);
        EXPECT_EQ(window.label->text().toStdString(), texts.at(code).first) << code;
        EXPECT_EQ(window.windowTitle().toStdString(), texts.at(code).second) << code;
        EXPECT_EQ(window.layoutDirection(), Qt::LeftToRight) << code;
        ASSERT_TRUE(qtutils_test::wait_until([&] { return window.label->isVisible(); }, 1000));
        qtutils_test::save_screenshot(&window, std::string("translation_language_after_") + code);
    }
}

} // namespace

#include "translation_e2e_test.moc"
