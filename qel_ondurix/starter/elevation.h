#pragma once
// The elevation starter's choice of road: how QelOndurixStarter runs a
// program with all its words, in order, with administrator rights.
//
//   root already            the program itself
//   a polkit authority      pkexec <program> <words>
//   otherwise, when sudo    sudo -A -- /usr/bin/env -- NAME=VALUE... <program> <words>
//     exists                (the starter itself is the askpass helper)
//   none of these           no road: the caller reports that rights cannot be had
//
// pkexec and sudo are the system's own, at fixed paths: a caller never
// chooses what root runs, so neither the system root nor any other variable
// of the caller moves them. pkexec runs the program itself, so the
// administrator's prompt names it (the installation's polkit action, whose
// exec.path is the installed QelOndurix, lets pkexec keep the display).
// sudo clears the environment; only the display, its authority, the
// language and the Qt platform name are carried, each checked against the
// form it must have, never a variable that moves paths or loads code. The
// program is an absolute path without "=", so neither `env` nor pkexec can
// take it for an option or a setting; sudo gets "--" before it. No road goes
// through a shell.
#include <string>
#include <vector>

#include <sys/types.h>

namespace qel_starter {

// The fixed tools of the elevated road.
constexpr const char *system_pkexec = "/usr/bin/pkexec";
constexpr const char *system_sudo = "/usr/bin/sudo";
constexpr const char *system_env = "/usr/bin/env";

// What the command line asks for.
struct request {
    std::string product; // "--ac=" (the title of the password prompt)
    std::string program; // absolute path
    std::vector<std::string> words;
};

// Parses "[--ac=<product>] [--at=<notice>] <program> [word...]"; false with
// `why` set when the command line is not of that form.
bool parse(const std::vector<std::string> &args, request &out, std::string &why);

// What the machine offers; tools are the paths the starter would run.
struct machine {
    bool root = false;
    bool polkit = false; // a polkit authority answered on the system bus
    std::string pkexec;  // "" when not there
    std::string sudo;    // "" when not there
    std::string env;     // the env program
    std::string self;    // this program, the askpass helper of sudo
    std::vector<std::string> carried; // NAME=VALUE of the environment carried to the program
};

enum class road { direct, pkexec, sudo, none };

struct plan {
    road how = road::none;
    std::vector<std::string> argv; // argv[0] is the program run
    std::vector<std::string> extra_env; // set for that program (sudo's askpass)
};

plan choose(const request &r, const machine &m);

// What the starter makes of the elevation tool's end (a wait status):
// `status` is its own exit status, 1 when rights could not be had, and
// `refusal` then says which tool refused with which status. pkexec ends
// with 126 when the prompt was dismissed and 127 when it was refused or
// authentication failed; sudo ends with 1 when the password was wrong or
// not given or the user may not run the program. A program that ran and
// ended with one of these statuses reads the same way: it is still 1.
struct outcome {
    int status = 1;
    std::string refusal;
};
outcome judge(road how, int wait_status);

// The NAME=VALUE entries of `environment` (a null-terminated array as
// `environ` is) that reach the elevated program: the carried names whose
// values have their expected form, in the order of the names. XAUTHORITY
// passes only when it names a plain file (not a link) that `caller` owns.
std::vector<std::string> carried_environment(char *const *environment, uid_t caller);

// True when the polkit authority answers on the system bus (sd-bus, bounded
// by a short time-out); false without a bus or an authority.
bool polkit_answers();

// The marker in the environment of the askpass run: sudo starts the starter
// with the prompt as its only word while this is set.
constexpr const char *askpass_marker = "QEL_STARTER_ASKPASS";

} // namespace qel_starter
