#pragma once
// How the user-side program takes signals 1 to 30 (by their macOS names; the
// two Linux lacks, EMT and INFO, are passed over): each delivery is logged
// with its sender on the signal dispatcher's thread. The first delivery of
// any of them but SIGUSR1 (30) gives the signal back its old disposition, so
// a second one acts as before (a second SIGINT ends the program). SIGTERM
// saves an unsaved document, lists the processes, and ends the program.
#include "CZQRunner.h"

#include <string>
#include <vector>

class CYNX2SignalLoggerU : public CZQRunner
{
public:
    // Installs the handler for every signal of the table; a signal whose
    // disposition cannot be changed (SIGKILL, SIGSTOP) is reported on the
    // standard error and keeps its behaviour.
    static void installAll();
    // The Linux numbers of the macOS signals 1 to 30, in that order.
    static std::vector<int> signalTable();

    // `context` is the CZQSignalEvent of the delivery.
    int run(void *context) override;
};
