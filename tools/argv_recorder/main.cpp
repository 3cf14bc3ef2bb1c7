// argv_recorder: a program that others start, recording how it was
// started. Each run appends its arguments to <root>/fake/argv_recorder.args
// (FakeTool.h) and one line to <root>/fake/argv_recorder.runs:
//   uid=<uid> TAB cwd=<dir> TAB pid=<pid> TAB <arg 1> TAB <arg 2> ...
// Knobs, read at each start: <root>/fake/argv_recorder.sleep (seconds to
// stay, decimal fractions allowed) and <root>/fake/argv_recorder.exit (the
// exit code, 0 without it); <root>/fake/argv_recorder.env, variable names
// one a line: each run first appends a line to
// <root>/fake/argv_recorder.environ with NAME=value for each that it has,
// tab-separated.
#include "../fake_tool/FakeTool.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

double read_number(const std::string &path, double fallback)
{
    std::ifstream in(path);
    double value = fallback;
    if (in && (in >> value))
        return value;
    return fallback;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("argv_recorder", argc, argv);
    char cwd[PATH_MAX] = "?";
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = '?', cwd[1] = 0;
    {
        std::ifstream names(base + "/fake/argv_recorder.env");
        if (names) {
            std::ofstream out(base + "/fake/argv_recorder.environ", std::ios::app);
            std::string name, sep;
            while (std::getline(names, name))
                if (const char *value = name.empty() ? nullptr : std::getenv(name.c_str()))
                    out << sep << name << "=" << value, sep = "\t";
            out << "\n";
        }
    }
    {
        std::ofstream runs(base + "/fake/argv_recorder.runs", std::ios::app);
        runs << "uid=" << ::getuid() << "\tcwd=" << cwd << "\tpid=" << ::getpid();
        for (int i = 1; i < argc; ++i)
            runs << "\t" << argv[i];
        runs << "\n";
    }
    const double stay = read_number(base + "/fake/argv_recorder.sleep", 0);
    if (stay > 0)
        ::usleep(useconds_t(stay * 1e6));
    return int(read_number(base + "/fake/argv_recorder.exit", 0));
}
