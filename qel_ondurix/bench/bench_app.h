#pragma once
// The benchmark program's one base library and one (widget) application, made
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

inline QCoreApplication &app()
{
    static int argc = 1;
    static char name[] = "qel-ondurix-bench";
    static char *argv[] = {name, nullptr};
    // A widget application (off screen unless a platform is named), so
    // window benchmarks can build their windows in the same run.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QCoreApplication *a = new QApplication(argc, argv);
    return *a;
}

} // namespace ondurix_bench
