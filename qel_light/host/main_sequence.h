#pragma once
// The session host's start-up and main sequence, from the first instruction
// to the end of the process, and the pieces of it that decide from data
// alone (kept apart so they can be checked without a process).
#include <functional>
#include <string>
#include <vector>

namespace qel_light::host {

// What main reads itself from "app_args".
struct app_args_scan {
    bool connect = false;
    std::string job_name;
    std::string status_path;
    std::string gui;
    std::vector<std::string> grid_confs;
    // A job name that is no launchd label, refused.
    std::string refused_job_name;
};
// `obsolete_restart`: whether "--job-name" is still honoured.
app_args_scan scan_app_args(const std::vector<std::string> &args, bool obsolete_restart);

// [A-Za-z0-9_.-]+, not starting with "-".
bool valid_job_name(const std::string &name);

// "--on-connect" followed by "main?headless=true" anywhere in argv.
bool headless_exception(int argc, char **argv);

// The connect-lock wait: `check` is called until it succeeds, names no
// holder, names another holder than the first, or failed `limit` times in a
// row with one holder (then the wait ends as if it had succeeded). True:
// connect; false: give up.
struct connect_wait_seams {
    std::function<bool(std::string &holder)> check;
    std::function<void(int ms)> sleep_ms;
    std::function<void(const std::string &line)> log;
    int limit = 360;
};
bool wait_for_connect_lock(const connect_wait_seams &seams, std::string &last_holder);

// The named callbacks the session's options callback registers, in order.
std::vector<std::string> options_callback_names();

// The whole sequence; returns main's result where it returns.
int run_main_sequence(int argc, char **argv);

} // namespace qel_light::host
