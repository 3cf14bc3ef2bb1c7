// VelmoMacAgentUninstaller: removes the management agent from this computer.
#include "AgentUninstaller.h"
#include "CZQCommandLine.h"

#include <climits>
#include <string>

#include <unistd.h>

namespace {

// HelperTool sits in the bundle's Resources beside the program's MacOS folder.
std::string helperToolPath()
{
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    const size_t slash = path.rfind('/');
    const std::string macos = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    const size_t up = macos.rfind('/');
    const std::string contents = up == std::string::npos ? std::string("..") : macos.substr(0, up);
    return contents + "/Resources/HelperTool";
}

} // namespace

int main(int argc, char **argv)
{
    const std::string help =
        "Usage: VelmoMacAgentUninstaller\n"
        "Removes the management agent from this computer: its window tells the manager\n"
        "server, sends what the agent still holds and removes the agent, asking for an\n"
        "administrator's password. It needs a graphical session to show its window in.\n"
        "Exit status: 0 its window was closed; 1 there is no display to show it on;\n"
        "2 an unknown argument.\n";
    if (const int status = CZQCommandLine::check(argc, argv, help); status >= 0)
        return status;
    AgentUninstaller::makeApplication(argc, argv);
    AgentUninstaller::Options options;
    options.helperTool = helperToolPath();
    AgentUninstaller window(options);
    window.show();
    return AgentUninstaller::exec();
}
