#pragma once
// Runs a system tool (systemctl, lsblk, ...) the agent asks something of.
//
// Guarantees:
// - The tool starts from an argument vector (argv[0] a full path), never
//   through a shell, with standard input and error on /dev/null and the
//   caller's environment.
// - At most `limit` bytes of its standard output are collected; output
//   beyond that is not read (the pipe is closed, so the tool cannot block on
//   it). A limit of 0 sends the output to /dev/null.
// - A tool that has not ended within `timeoutMs` is killed; every tool is
//   reaped before `run` returns. A timed-out tool gives no output.
// - Safe from any thread; not in a signal handler.
#include <cstddef>
#include <string>
#include <vector>

class CZQToolX
{
public:
    struct Result
    {
        enum Outcome { Exited, Signaled, NotStarted, TimedOut };
        Outcome outcome = NotStarted;
        int status = -1;      // the exit status when Exited
        int spawnError = 0;   // errno when NotStarted
        std::string output;   // standard output, at most `limit` bytes
    };

    static Result run(const std::vector<std::string> &argv, size_t limit, int timeoutMs);
};
