#pragma once
// The benchmark program's one base library and one QCoreApplication, made
// on first use and kept for the process's life.
#include <mirn-rpt/core/init.h>

#include <QApplication>
#include <QCoreApplication>

#include <cstdlib>

namespace ondurix_bench {

inline mirn::init &library()
{
    static mirn::init *start = new mirn::init(nullptr);
    return *start;
}

// A widget application (the tray's benchmark needs one) on the offscreen
// platform unless a display was chosen.
inline QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "qel-ondurix-bench";
    static char *argv[] = {name, nullptr};
    static QCoreApplication *a = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return new QApplication(argc, argv);
    }();
    return *a;
}

} // namespace ondurix_bench
