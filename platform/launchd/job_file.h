#pragma once
// platform::launchd::job_file: what the stand-in launchd reads from a job's
// XML property list: its label, program and arguments, and when it runs
// (RunAtLoad, KeepAlive or the legacy OnDemand false, WatchPaths,
// LaunchOnlyOnce). Only the top-level dictionary's string, boolean and
// string-array values are understood; other keys are skipped. Bounded input: a document above 1 MiB or one
// without a label and a program is refused with its reason.
#include <string>
#include <vector>

namespace platform::launchd {

struct job_file {
    std::string label;
    // ProgramArguments; Program, when given, is the file run and
    // ProgramArguments only its vector.
    std::string program;
    std::vector<std::string> arguments;
    bool run_at_load = false;
    bool keep_alive = false;
    bool launch_only_once = false;
    std::vector<std::string> watch_paths;
    std::vector<std::string> session_types;

    // The file that is executed.
    const std::string &executable() const { return program.empty() ? arguments.at(0) : program; }
};

// Empty `error` on success.
job_file parse_job_file(const std::string &document, std::string &error);
// Reads and parses `path` (no link followed).
job_file read_job_file(const std::string &path, std::string &error);

} // namespace platform::launchd
