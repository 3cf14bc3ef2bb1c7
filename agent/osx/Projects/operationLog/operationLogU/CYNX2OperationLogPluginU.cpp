#include "CYNX2OperationLogPluginU.h"

#include "CYNX2ClipboardFilesX.h"
#include "CYNX2EventLoop.h"
#include "CYNX2Logger.h"
#include "CYNX2OperationLogLoopU.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2PowerEventSource.h"
#include "CYNX2ScreenCapture.h"
#include "CYNX2Settings.h"
#include "CYNX2VolumeWatcher.h"
#include "CZQThreader.h"
#include "CZQUserAccountX.h"
#include "YNX2SystemLogX.h"

#include <cerrno>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex sCreateLock;
CYNX2OperationLogPluginU *sPlugin = nullptr;

struct StartError
{
    int number;
};

void logError(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
    }
}

} // namespace

CYNX2OperationLogPluginU *CYNX2OperationLogPluginU::getCYNX2OperationLogPluginU()
{
    std::lock_guard<std::mutex> lock(sCreateLock);
    if (!sPlugin)
        sPlugin = new CYNX2OperationLogPluginU();
    return sPlugin;
}

CYNX2OperationLogPluginU::CYNX2OperationLogPluginU() = default;

CYNX2OperationLogPluginU::~CYNX2OperationLogPluginU()
{
    if (mPower)
        mPower->stop();
    if (mVolumes)
        mVolumes->stop();
    std::lock_guard<std::mutex> lock(sCreateLock);
    if (sPlugin == this)
        sPlugin = nullptr;
}

bool CYNX2OperationLogPluginU::makeUserDir()
{
    std::string dir = CYNX2Settings::getUserAgentPath();
    if (dir.empty())
        return false; // no home: nowhere to keep anything
    if (dir.back() == '/')
        dir.pop_back();
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool CYNX2OperationLogPluginU::isKavdel()
{
    try {
        bool on = false;
        int32_t cdDvd = 0, other = 0;
        CYNX2Settings::getCYNX2Settings()->getKavdelStatus(&on, nullptr, &cdDvd, &other);
        return on && (cdDvd == 2 || other == 2);
    } catch (...) {
        return false;
    }
}

bool CYNX2OperationLogPluginU::isCollectOperationLog()
{
    try {
        if (CYNX2Settings::getCYNX2Settings()->isCollectOperationLog())
            return true;
    } catch (...) {
    }
    return isKavdel();
}

bool CYNX2OperationLogPluginU::isCollectSystemOperationLog()
{
    try {
        if (CYNX2Settings::getCYNX2Settings()->isCollectSystemOperationLog())
            return true;
    } catch (...) {
    }
    return isKavdel();
}

void CYNX2OperationLogPluginU::saveUnsaved()
{
    if (CYNX2OperationLogXMLMaker *maker = getXMLMaker())
        maker->saveXML(false);
}

int CYNX2OperationLogPluginU::startUp()
{
    try {
        if (!makeUserDir())
            throw StartError{ERROR_USER_DIR};
        CZQUserAccount account;
        CZQUserAccountX::byUid(getuid(), account);
        CYNX2Settings::setCurrentHomeDir(account.home);
        CYNX2ClipboardFilesX::init();
        auto *maker = new CYNX2OperationLogXMLMaker("log", "1.2", CYNX2Settings::getUserOperationLogFile(), nullptr);
        if (!maker->init()) {
            delete maker;
            throw StartError{ERROR_DOCUMENT};
        }
        setXMLMaker(maker);
        return 0;
    } catch (const StartError &error) {
        logError("[OperationLogU] Can not start by error. (" + std::to_string(error.number) + ")");
    } catch (...) {
        logError("[OperationLogU] Can not start by error.");
    }
    return -1;
}

int CYNX2OperationLogPluginU::run(void *)
{
    if (startUp() != 0)
        return -1;
    try {
        CYNX2ScreenCapture::requestOneImage();
        CYNX2EventLoop &loop = CYNX2EventLoop::main();
        mVolumes = std::make_unique<CYNX2VolumeWatcher>(loop);
        mVolumes->start();
        mPower = CYNX2PowerEventSource::newLogindSource();
        mPower->start([&loop](uint32_t kind) {
            CYNX2Event event;
            event.eventClass = YNX2SystemLogX::EVENT_CLASS;
            event.kind = kind;
            loop.post(std::move(event));
        });
        CZQThreader::newCZQThreader(new CYNX2OperationLogLoopU())->runThere();
        loop.run();
        return 0;
    } catch (...) {
        logError("[OperationLogU] Can not start by error.");
        return -1;
    }
}
