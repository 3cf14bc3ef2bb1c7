#pragma once
// A fuzz process's own folder, <TMPDIR or /tmp>/<name>-XXXXXX, removed with
// everything in it when the process exits normally (the replay test does).
// Fork-mode workers end without exit handlers, so scripts/fuzz.sh points
// TMPDIR at a folder of its own per target and removes that one itself.
#include "fuzz_check.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

namespace qel_fuzz {

inline std::string make_temp_folder(const std::string &name)
{
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "-XXXXXX";
    QEL_FUZZ_CHECK(::mkdtemp(path.data()) != nullptr);
    // Kept for the life of the process: the exit handler reads it after
    // static objects are gone. A child made by fork that leaves through
    // exit() runs the handler too: only the process that made the folders
    // removes them.
    static std::vector<std::string> *made = new std::vector<std::string>;
    static const pid_t owner = ::getpid();
    if (made->empty())
        std::atexit([] {
            if (::getpid() != owner)
                return;
            for (const auto &p : *made) {
                std::error_code ec;
                std::filesystem::remove_all(p, ec);
            }
        });
    made->push_back(path);
    return path;
}

} // namespace qel_fuzz
