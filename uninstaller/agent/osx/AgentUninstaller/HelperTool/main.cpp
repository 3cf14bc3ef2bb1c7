// HelperTool: the uninstaller's privileged helper, run with administrator
// rights and one argument.
//   unload   unloads the agent daemon's LaunchDaemon (launchctl unload)
//   send     sends every stored file; prints "failed" when that fails
#include "CYNX2DeviceSettings.h"
#include "CZQSystemRoot.h"
#include "UninstallChild.h"
#include "YNX2AgentParts.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char **argv)
{
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs("Usage: HelperTool unload|send\n"
                   "The uninstaller's privileged helper, run with administrator rights.\n"
                   "  unload   stops the agent daemon and removes its service\n"
                   "  send     sends every stored file to the manager server; prints \"failed\" when that fails\n"
                   "Exit status: 0 done; 1 it failed or the arguments were not these.\n",
                   stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: HelperTool unload|send\n");
        return 1;
    }
    if (std::strcmp(argv[1], "unload") == 0) {
        const std::string plist = CZQSystemRoot::path(std::string("/Library/LaunchDaemons/") +
                                                      CYNX2DeviceSettings::LAUNCHD_PREFIX + ".VelmoMac.Agent64.plist");
        const uninstall::ChildResult result =
            uninstall::runChild({CZQSystemRoot::path("/bin/launchctl"), "unload", plist});
        return result.launched && result.status == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[1], "send") == 0) {
        if (YNX2AgentParts::sendAllStoreds() == 1)
            return 0;
        std::fputs("failed", stdout);
        std::fflush(stdout);
        return 1;
    }
    std::fprintf(stderr, "usage: HelperTool unload|send\n");
    return 1;
}
