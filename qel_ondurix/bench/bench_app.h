#pragma once
// The benchmark program's one base library and one QCoreApplication, made
// on first use and kept for the process's life.
#include <mirn-rpt/core/init.h>

#include <QCoreApplication>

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
    static QCoreApplication *a = new QCoreApplication(argc, argv);
    return *a;
}

} // namespace ondurix_bench
