// VelmoMacOperationLogU64: the operation logger of one user's session.
#include "CYNX2Logger.h"
#include "CYNX2OperationLogPluginU.h"
#include "CYNX2ScreenCapture.h"
#include "CYNX2Settings.h"
#include "CYNX2SignalLoggerU.h"
#include "CZQSystemPropertyX.h"

#include <cstdio>
#include <cstring>

int main(int argc, char **argv)
{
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
