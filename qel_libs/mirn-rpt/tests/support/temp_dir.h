#pragma once
// A fresh directory for one test, so that tests running side by side never
// share a folder, and its removal with everything below it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace mirn_test {

// The temporary folder the test run was given ($TMPDIR, else /tmp), read
// once: tests point TMPDIR into their own directories afterwards.
inline const std::string &temp_base()
{
    static const std::string base = [] {
        const char *t = std::getenv("TMPDIR");
        return std::string(t && *t ? t : "/tmp");
    }();
    return base;
}

// Makes "<temporary folder>/<prefix>-XXXXXX" (mode 0700); "" when it cannot.
inline std::string make_temp_dir(const std::string &prefix)
{
    std::string path = temp_base() + "/" + prefix + "-XXXXXX";
    return mkdtemp(path.data()) ? path : std::string();
}

// Removes the directory and all it holds; false when something stayed.
inline bool remove_temp_dir(const std::string &path)
{
    if (path.empty())
        return true;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return !ec;
}

// Makes a folder as make_temp_dir does for a fixture kept for the life of
// the process; it goes, with all it holds, when the process exits, so that
// runs of the suite leave nothing behind.
inline std::string make_process_temp_dir(const std::string &prefix)
{
    std::string path = make_temp_dir(prefix);
    if (path.empty())
        return path;
    // Kept for the life of the process: the exit handler reads it. A child
    // made by fork that leaves through exit() runs the handler too: only the
    // process that made the folders removes them.
    static std::vector<std::string> *made = new std::vector<std::string>;
    static const pid_t owner = ::getpid();
    if (made->empty())
        std::atexit([] {
            if (::getpid() != owner)
                return;
            for (const auto &p : *made)
                remove_temp_dir(p);
        });
    made->push_back(path);
    return path;
}

} // namespace mirn_test
