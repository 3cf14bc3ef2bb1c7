#pragma once
// The daemon's child programs: plug-ins it must stop on SIGTERM (recorded)
// and tools it only starts (not recorded).
//
// Guarantees:
// - A child is started from an argument vector, never through a shell: argv[0]
//   is the program's file name, the path is `dir` + `program`. Its standard
//   input and output are /dev/null (nothing can block on a full pipe); standard
//   error and the environment are the daemon's; signal dispositions and the
//   signal mask are reset to the defaults.
// - Every child started here is reaped with waitpid by this class only
//   (`isRunning`, `reapExited`, `terminateAll`), under one process-wide lock.
//   A recorded pid therefore always names our own child (live or not yet
//   reaped) and `terminateAll` can never hit a process that reused the id.
//   Nothing else in the process may wait for children or ignore SIGCHLD.
// - All operations are safe from any thread; none may run in a signal handler.
#include <string>
#include <sys/types.h>
#include <vector>

class CYNX2ChildProcessX
{
public:
    // Starts the child; not recorded, so SIGTERM does not stop it. The pid, or
    // -1 when the program cannot be started (missing, not executable).
    static pid_t launchAsChildWithNoCare(const std::string &dir, const std::string &program,
                                         const std::vector<std::string> &args = {});

    // A program that must outlive the daemon (an update that replaces and
    // restarts it, a delivered installer): under systemd it runs as a
    // service of its own named `label` with a random suffix, outside the
    // daemon's service and its sandbox, as under launchd it ran apart from
    // the daemon's job; elsewhere as launchAsChildWithNoCare. False, with
    // `why`, when it could not be started.
    static bool launchOnItsOwn(const std::string &dir, const std::string &program, const std::string &label,
                               std::string &why);

    // Starts the child and records its pid for `terminateAll`. The pid or -1;
    // always -1 once `terminateAll(..., true)` has run (the process is ending).
    static pid_t launchAsChild(const std::string &dir, const std::string &program,
                               const std::vector<std::string> &args = {});

    // True while `pid` is a child of ours that has not ended; an ended child
    // is reaped here and leaves the records.
    static bool isRunning(pid_t pid);

    // Reaps every child of ours that has ended (recorded or not).
    static void reapExited();

    // Stops every recorded child that is still running: SIGTERM first, so it
    // can save what it holds; waits for them (pidfds) up to `graceMs`, kills
    // those left (SIGKILL) and reaps them all, then empties the records. The
    // whole takes at most 20 s, the time the daemon's stop gives its children
    // (a grace period beyond 19 s is cut to it). With `forGood` (the daemon's
    // SIGTERM) no recorded child is started afterwards, so none that a timer
    // was about to restart can outlive the process.
    static void terminateAll(int graceMs = 5000, bool forGood = false);

    // The recorded pids, oldest first.
    static std::vector<pid_t> recordedChildren();
};
