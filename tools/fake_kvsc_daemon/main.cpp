// fake_kvsc_daemon: the restart helper's launcher as the service runs it
// before a session start. Each run appends its arguments to
// <root>/fake/kvsc_daemon.args (FakeTool.h) and one line to
// <root>/fake/kvsc_daemon.runs:
//   uid=<uid> TAB cwd=<dir> TAB <arg 1> TAB <arg 2> ...
// Knobs, read at each start: <root>/fake/kvsc_daemon.sleep (seconds to
// stay, decimal fractions allowed) and <root>/fake/kvsc_daemon.exit (the
// exit code, 0 without it).
#include "../fake_tool/FakeTool.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>

namespace {

double knob(const std::string &path, double fallback)
{
    std::ifstream in(path);
    double value = fallback;
    return in && (in >> value) ? value : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string base = fake_tool::begin("kvsc_daemon", argc, argv);
    char cwd[PATH_MAX] = "?";
    if (!::getcwd(cwd, sizeof cwd))
        cwd[0] = '?', cwd[1] = 0;
    {
        std::ofstream runs(base + "/fake/kvsc_daemon.runs", std::ios::app);
        runs << "uid=" << ::getuid() << "\tcwd=" << cwd;
        for (int i = 1; i < argc; ++i)
            runs << "\t" << argv[i];
        runs << "\n";
    }
    const double stay = knob(base + "/fake/kvsc_daemon.sleep", 0);
    if (stay > 0)
        ::usleep(useconds_t(stay * 1e6));
    return int(knob(base + "/fake/kvsc_daemon.exit", 0));
}
