// VelmoMacOperationLogU64: the operation logger of one user's session.
#include "CYNX2Logger.h"
#include "CYNX2OperationLogPluginU.h"
#include "CYNX2ScreenCapture.h"
#include "CYNX2Settings.h"
#include "CYNX2SignalLoggerU.h"
#include "CZQCommandLine.h"
#include "CZQSystemPropertyX.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
    const std::string help =
        "Usage: VelmoMacOperationLogU64 [system_preference]\n"
        "The management agent's operation logger of one user's session: application\n"
        "launches and quits, active windows, clipboard copies and drags, printing, power\n"
        "and volume events. The agent daemon starts it in the user's session at each\n"
        "login. \"system_preference\" asks once for the screen-capture permission and exits;\n"
        "any other command line is the normal run.\n"
        "Log: agent.log in the user's agent folder (~/.VelmoMacAgent/).\n"
        "Exit status: 0 it ended normally; 255 it could not start.\n";
    if (CZQCommandLine::isHelp(argc, argv)) {
        std::fputs(help.c_str(), stdout);
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "system_preference") == 0) {
        std::printf("screen capture system_preference start\n");
        if (CZQSystemPropertyX::is1015orLater()) {
            std::printf("call CGWindowListCreateImage()\n");
            std::fflush(stdout);
            CYNX2ScreenCapture::requestOneImage();
        }
        std::printf("return\n");
        return 0;
    }
    try {
        const std::string agentDir = CYNX2Settings::getUserAgentPath();
        if (!agentDir.empty())
            CYNX2Logger::setLogFile(agentDir + "agent.log");
        CYNX2SignalLoggerU::installAll();
        CYNX2OperationLogPluginU::getCYNX2OperationLogPluginU()->run(nullptr);
        return 0;
    } catch (...) {
        return 255;
    }
}
