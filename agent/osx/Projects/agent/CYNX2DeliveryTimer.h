#pragma once
// The delivery timer: its one once entry asks the manager server for the name
// of a program to deliver ("DELIVERYINFO"); unless the delivery folder holds a
// file of that name already, it fetches the file ("DELIVERYFILE"), stores it
// there in place of the earlier delivery, checks its code signature and runs
// it. Once the server's answer was dealt with, no later attempt is made in
// this process (`fileget`).
//
// Safe forms: a delivered name must be a plain file name of letters, digits,
// ".", "_" and "-", not starting with "." or "-"; anything else (a path, "..",
// ".", shell characters) is refused and nothing is fetched, removed or run.
// The file is written 0600 into the delivery folder (which must pass
// CYNX2TrustedFolder), verified there, and only then made executable and
// started from an argument vector (no shell, no arguments).
#include "CYNX2DateTimer.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class CYNX2DeliveryTimer : public CYNX2DateTimer
{
public:
    static constexpr const char *REQUEST_DELIVERYINFO = "DELIVERYINFO";
    static constexpr const char *REQUEST_DELIVERYFILE = "DELIVERYFILE";

    static CYNX2DeliveryTimer *newCYNX2DeliveryTimer(TimerDateList &list);
    explicit CYNX2DeliveryTimer(TimerDateList &list);
    ~CYNX2DeliveryTimer() override;

    // One delivery attempt; always 0.
    int fireTask(int type) override;

    // Removes the files of `existing` from the delivery folder, stores `bytes`
    // as `name` there and, when its signature holds, runs it.
    static void saveNewData(const std::string &name, const std::vector<std::string> &existing, const char *bytes,
                            int64_t length);

    // The file name of a DELIVERYINFO reply: between the first "<filename>"
    // and the first "</filename>", after its last "/"; "" when a tag is missing.
    static std::string fileNameOf(const std::string &reply);
    // The text between the tags, as sent.
    static std::string taggedName(const std::string &reply);
    // True for a name the daemon may store and run (see the class comment).
    static bool isAcceptableName(const std::string &name);

    static std::atomic<bool> fileget;
};
