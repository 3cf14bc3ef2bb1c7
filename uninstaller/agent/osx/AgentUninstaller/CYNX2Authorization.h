#pragma once
// Administrator rights for the uninstall: root has them and runs each
// command directly; anyone else asks sudo (at its fixed path) once and then
// runs each command through it. Commands are argument vectors, never shell
// text. Used by the worker thread only.
#include "UninstallChild.h"

#include <string>
#include <vector>

namespace uninstall {

class CYNX2Authorization
{
public:
    static constexpr const char *SUDO_TOOL = "/usr/bin/sudo";
    // Set (under a system root only) to have every request for rights refused.
    static constexpr const char *REFUSE_VARIABLE = "VELMO_UNINSTALL_REFUSE_RIGHTS";

    // False when the rights were refused or the request was cancelled.
    bool obtain();
    // Runs `argv` with the rights. A program of ours (HelperTool, Kavdel64)
    // runs only when it and every folder above it are root's alone, and
    // then from the descriptor that was checked; otherwise it counts as not
    // launched.
    ChildResult execute(const std::vector<std::string> &argv, bool ourProgram, std::string *output = nullptr);
    // Gives the rights up; later executions are refused.
    void release();

    static void setRefusalForTesting(bool refuse);

private:
    bool mGranted = false;
};

} // namespace uninstall
