#include "YNX2AgentParts.h"

#include "CYNX2SendTimer.h"
#include "CYNX2Settings.h"
#include "CZQFindDirectories.h"
#include "CZQFindFiles.h"
#include "CZQSystemPropertyX.h"

#include <exception>

#include <sys/stat.h>

namespace {

// The uninstaller's send step: nothing is merged (the merge would leave files
// behind in a folder that is about to go), and the operation logs are sent
// only after every asset was accepted.
class CYNX2UninstallSendTimer : public CYNX2SendTimer
{
public:
    CYNX2UninstallSendTimer() : CYNX2SendTimer(0, 1, SEND_ALL_USERS) {}

    int fireTask(int) override
    {
        CZQFindFiles assets(CYNX2Settings::getAssetLogPrefix());
        assets.iterate(CYNX2Settings::getSpoolDir());
        if (!sendFiles(assets, "ASSET") || !allSent(assets))
            return -1;
        CZQFindFiles operationLogs(CYNX2Settings::getOperationLogPrefix());
        for (const std::string &dir : CYNX2Settings::getUserSpoolDirList(SEND_ALL_USERS))
            operationLogs.iterate(dir);
        return sendFiles(operationLogs, "LOG") && allSent(operationLogs) ? 0 : -1;
    }

private:
    // The daemon's list send goes on past a single refused file; here every
    // file must have been taken, and a taken file is deleted.
    static bool allSent(const CZQFindFiles &files)
    {
        struct stat st{};
        for (const std::string &path : files.getList())
            if (::lstat(path.c_str(), &st) == 0)
                return false;
        return true;
    }
};

} // namespace

namespace YNX2AgentParts {

std::string &getLoginUserName(std::string &name) { return name = CZQSystemPropertyX::getLoginUserName(); }
std::string &getLocalHostName(std::string &name) { return name = CZQSystemPropertyX::getLocalHostName(); }
std::string &getComputerName(std::string &name) { return name = CZQSystemPropertyX::getComputerName(); }
std::string &getCurrentIPAddress(std::string &address) { return address = CZQSystemPropertyX::getCurrentIP(); }

std::list<std::string> &findDirectories(std::list<std::string> &found, const std::string &prefix,
                                        const std::string &startDir)
{
    CZQFindDirectories finder(prefix);
    finder.iterate(startDir);
    found.assign(finder.getList().begin(), finder.getList().end());
    return found;
}

std::list<std::string> &findFiles(std::list<std::string> &found, const std::string &prefix,
                                  const std::string &startDir)
{
    CZQFindFiles finder(prefix);
    finder.iterate(startDir);
    found.assign(finder.getList().begin(), finder.getList().end());
    return found;
}

int sendAllStoreds()
{
    try {
        CYNX2UninstallSendTimer timer;
        return timer.run(nullptr) == 0 ? 1 : 0;
    } catch (const std::exception &) {
        return 0;
    } catch (...) {
        return 0;
    }
}

} // namespace YNX2AgentParts
