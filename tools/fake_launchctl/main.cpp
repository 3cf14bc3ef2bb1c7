// Fake launchctl: records its arguments in <root>/fake/launchctl.args
// (FakeTool.h). load, unload, bootstrap, bootout, remove and bsexec go on
// to a running tools/fake_launchd, whose answer is printed (on standard
// error when it failed) and whose status is the exit status; without one
// they succeed, as launchctl does for a load or unload. Run by another
// user than root, it talks to that user's login session instead.
#include "../fake_tool/FakeTool.h"

#include <platform/launchd/supervisor.h>

#include <unistd.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

int main(int argc, char **argv)
{
    const std::string root = fake_tool::begin("launchctl", argc, argv);
    static const std::set<std::string> handed = {"load", "unload", "bootstrap", "bootout", "remove", "bsexec"};
    if (root.empty() || argc < 2 || handed.count(argv[1]) == 0)
        return 0;
    const std::vector<std::string> args(argv + 1, argv + argc);
    const std::string socket = ::geteuid() == 0 ? root + "/fake/launchd.sock"
                                                : platform::launchd::session_socket_path(::geteuid());
    const platform::launchd::reply r = platform::launchd::send_command(args, socket);
    if (r.status < 0)
        return 0;
    if (!r.text.empty())
        std::fprintf(r.status == 0 ? stdout : stderr, "%s\n", r.text.c_str());
    return r.status;
}
