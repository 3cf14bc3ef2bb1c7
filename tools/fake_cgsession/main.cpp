// Fake CGSession: records its arguments in <root>/fake/CGSession.args
// (FakeTool.h) and locks nothing. Knobs, read at each run:
//   <root>/fake/CGSession.fail     exit 1, as a tool that could not suspend
//                                  the session would;
//   <root>/fake/CGSession.delay    seconds (fractions allowed) to take first,
//                                  as a slow session switch;
//   <root>/fake/CGSession.to_root  hand the console to the login window:
//                                  <root>/dev/console becomes uid 0's.
#include "../fake_tool/FakeTool.h"

#include <unistd.h>

int main(int argc, char **argv)
{
    const std::string root = fake_tool::begin("CGSession", argc, argv);
    double delay = 0;
    if (std::ifstream in(root + "/fake/CGSession.delay"); in >> delay && delay > 0)
        ::usleep(useconds_t(delay * 1e6));
    if (std::ifstream(root + "/fake/CGSession.to_root") && ::chown((root + "/dev/console").c_str(), 0, 0) != 0)
        return 2;
    return std::ifstream(root + "/fake/CGSession.fail") ? 1 : 0;
}
