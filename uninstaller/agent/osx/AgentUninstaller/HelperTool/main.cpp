// HelperTool: the uninstaller's privileged helper, run with administrator
// rights and one argument.
//   load     loads the agent daemon's LaunchDaemon (an installation's last
//            step: the daemon runs at once and at every boot)
//   unload   unloads the agent daemon's LaunchDaemon (launchctl unload) and
//            stops the user-side logger wherever it runs
//   send     sends every stored file; prints "failed" when that fails
#include "CYNX2DeviceSettings.h"
#include "CZQCommandLine.h"
#include "CZQLaunchctlX.h"
#include "CZQSystemRoot.h"
#include "YNX2AgentParts.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (CZQCommandLine::isHelp(argc, argv)) {
        std::fputs("Usage: HelperTool load|unload|send\n"
                   "The uninstaller's privileged helper, run with administrator rights.\n"
                   "  load     starts the agent daemon now and at every boot (the installation's last step)\n"
                   "  unload   stops the agent daemon and removes its service, and stops the user-side logger\n"
                   "  send     sends every stored file to the manager server; prints \"failed\" when that fails\n"
                   "Exit status: 0 done; 1 it failed or the arguments were not these.\n",
                   stdout);
        return 0;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: HelperTool load|unload|send\n");
        return 1;
    }
    const std::string prefix = CYNX2DeviceSettings::LAUNCHD_PREFIX;
    const std::string daemonPlist = CZQSystemRoot::path("/Library/LaunchDaemons/" + prefix + ".VelmoMac.Agent64.plist");
    const std::string loggerPlist =
        CZQSystemRoot::path("/Library/LaunchAgents/" + prefix + ".VelmoMac.plugin.OperationLogU64.plist");
    std::string why;
    if (std::strcmp(argv[1], "load") == 0) {
        std::vector<std::string> notes;
        const bool loaded = CZQLaunchctlX::load(daemonPlist, "", why, &notes);
        // What the administrator decided, and the load left so.
        for (const std::string &note : notes)
            std::fprintf(stderr, "HelperTool: %s\n", note.c_str());
        if (loaded)
            return 0;
        std::fprintf(stderr, "HelperTool: cannot load the agent daemon: %s\n", why.c_str());
        return 1;
    }
    if (std::strcmp(argv[1], "unload") == 0) {
        bool done = CZQLaunchctlX::unload(daemonPlist, "", why);
        if (!done)
            std::fprintf(stderr, "HelperTool: cannot unload the agent daemon: %s\n", why.c_str());
        if (access(loggerPlist.c_str(), F_OK) == 0 && !CZQLaunchctlX::unloadForEveryUser(loggerPlist, why)) {
            std::fprintf(stderr, "HelperTool: cannot stop the user-side logger: %s\n", why.c_str());
            done = false;
        }
        return done ? 0 : 1;
    }
    if (std::strcmp(argv[1], "send") == 0) {
        if (YNX2AgentParts::sendAllStoreds() == 1)
            return 0;
        std::fputs("failed", stdout);
        std::fflush(stdout);
        return 1;
    }
    std::fprintf(stderr, "usage: HelperTool load|unload|send\n");
    return 1;
}
