// libFuzzer target: the stored layout of named widgets, read back when a
// window opens. The first byte picks the stored value (0: a dialog's
// geometry, 1: a main window's tool bar and dock state, 2: a tree view's
// column widths, 3: a splitter's handle positions), the rest is its bytes.
// Any stored bytes leave a usable widget: never a crash, never an
// allocation beyond what the bytes can describe.
#include <QtUtils/qtutils_persistent.h>
#include <QtUtils/qtutils_util.h>

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QDockWidget>
#include <QLabel>
#include <QMainWindow>
#include <QSettings>
#include <QSplitter>
#include <QStandardItemModel>
#include <QToolBar>
#include <QTreeView>

#include "fuzz_temp.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

// Qt's offscreen platform keeps its screens until the library is unloaded,
// and the font library its caches for the process's life: not leaks of the
// code under test. A module Qt unloads at exit would take its name with it,
// so modules stay mapped until the process ends.
extern "C" const char *__lsan_default_suppressions() { return "leak:libqoffscreen.so\nleak:libfontconfig.so\n"; }
extern "C" int dlclose(void *) { return 0; }

namespace {

void start_qt()
{
    static const bool started = [] {
        static const std::string home = qel_fuzz::make_temp_folder("persistent-state-fuzz");
        const char *dir = home.c_str();
        ::setenv("HOME", dir, 1);
        ::setenv("XDG_CONFIG_HOME", dir, 1);
        ::setenv("XDG_RUNTIME_DIR", dir, 1);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char program[] = "persistent-state-fuzz";
        static char *argv[] = {program, nullptr};
        new QApplication(argc, argv); // kept for the life of the process
        QCoreApplication::setOrganizationName("fuzz");
        QCoreApplication::setApplicationName("persistent");
        return true;
    }();
    (void)started;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 65536)
        return 0;
    start_qt();
    const QByteArray stored(reinterpret_cast<const char *>(data) + 1, int(size - 1));
    QSettings library(QCoreApplication::organizationName(), QtUtils::applicationName());
    QSettings defaults;
    library.clear();
    defaults.clear();
    switch (data[0] & 3) {
    case 0: {
        library.setValue("dialog#geometry", stored);
        library.sync();
        QDialog dialog;
        dialog.setObjectName("dialog");
        QtUtils::persistentState(&dialog);
        break;
    }
    case 1: {
        library.setValue("window#state", stored);
        library.sync();
        QMainWindow window;
        window.setObjectName("window");
        window.setCentralWidget(new QLabel("centre"));
        QToolBar *tools = window.addToolBar("tools");
        tools->setObjectName("tools");
        auto *dock = new QDockWidget("dock", &window);
        dock->setObjectName("dock");
        window.addDockWidget(Qt::LeftDockWidgetArea, dock);
        QtUtils::persistentState(&window);
        break;
    }
    case 2: {
        library.setValue("view#columns", stored);
        library.sync();
        QStandardItemModel model(2, 3);
        QTreeView view;
        view.setObjectName("view");
        view.setModel(&model);
        QtUtils::persistentState(&view);
        break;
    }
    default: {
        defaults.setValue("splitter#state", stored);
        defaults.sync();
        QSplitter splitter;
        splitter.setObjectName("splitter");
        splitter.addWidget(new QLabel("one"));
        splitter.addWidget(new QLabel("two"));
        QtUtils::persistentState(&splitter);
        break;
    }
    }
    return 0;
}
