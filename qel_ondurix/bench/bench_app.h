#pragma once
// The benchmark program's one base library and one application object, made
// on first use and kept for the process's life. The object is a
// QApplication on the offscreen platform (unless the environment names
// another), so that window benchmarks run next to the others.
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
    static QCoreApplication *a = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        return static_cast<QCoreApplication *>(new QApplication(argc, argv));
    }();
    return *a;
}

} // namespace ondurix_bench
