#pragma once
// What every fake system tool does before it answers: find the system root
// (VELMO_SYSTEM_ROOT, else QEL_SYSTEM_ROOT), append its arguments,
// tab-separated, to <root>/fake/<name>.args and, while <root>/fake/<name>.hang
// exists, hang for 20 s with its output open, as a stuck tool would; while
// <root>/fake/<name>.hold exists, wait until it is removed (20 s at most), so
// a test decides when a run ends.
// Header only: each fake is one program of its own.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace fake_tool {

inline std::string root()
{
    for (const char *name : {"VELMO_SYSTEM_ROOT", "QEL_SYSTEM_ROOT"}) {
        const char *value = std::getenv(name);
        if (value && *value)
            return value;
    }
    return std::string();
}

// The system root, after the call is recorded (and any hang is over).
inline std::string begin(const std::string &name, int argc, char **argv)
{
    const std::string base = root();
    {
        std::ofstream args(base + "/fake/" + name + ".args", std::ios::app);
        for (int i = 1; i < argc; ++i)
            args << (i > 1 ? "\t" : "") << argv[i];
        args << "\n";
    }
    if (std::ifstream(base + "/fake/" + name + ".hang"))
        std::this_thread::sleep_for(std::chrono::seconds(20));
    const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::ifstream(base + "/fake/" + name + ".hold") && std::chrono::steady_clock::now() < held_until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return base;
}

} // namespace fake_tool
