#include "CYNX2OperationLogPluginR.h"

#include "CYNX2ClipboardFilesX.h"
#include "CYNX2FileSystemLogX.h"
#include "CYNX2Logger.h"
#include "CYNX2OperationLogLoop.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2RootLoggerRegistry.h"
#include "CYNX2Settings.h"
#include "CYNX2UserAgentDir.h"
#include "CZQDateUtils.h"
#include "CZQSystemPropertyX.h"
#include "CZQThreadMan.h"
#include "CZQThreader.h"
#include "CZQUserAccountX.h"

#include <Poco/DOM/Element.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace {

std::mutex gCreateLock;
CYNX2OperationLogPluginR *gPlugin = nullptr;
std::atomic<const CZQClock *> gClock{nullptr};
std::atomic<bool> gStop{false};

int64_t now()
{
    const CZQClock *clock = gClock.load();
    return (clock ? *clock : CZQClock::system()).now();
}

std::string utcText(int64_t seconds)
{
    return CZQDateUtils::dateValueToString(static_cast<time_t>(seconds), CZQDateUtils::HYPHENED_YYYY_MM_DD_HH_MM_SS,
                                           CZQDateUtils::AS_UTC_TIME);
}

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void logError(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
    }
}

bool operationOn()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->isCollectOperationLog();
    } catch (...) {
        return false;
    }
}

bool systemOn()
{
    try {
        const CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        return settings->isCollectOperationLog() && settings->isCollectSystemOperationLog();
    } catch (...) {
        return false;
    }
}

void pollPause() { std::this_thread::sleep_for(std::chrono::milliseconds(200)); }

// Reads one line of at most 254 characters, one trailing line end removed.
bool readLine(std::FILE *file, std::string &line)
{
    char buffer[256];
    if (!std::fgets(buffer, 255, file))
        return false;
    line = buffer;
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    return true;
}

} // namespace

CYNX2OperationLogPluginR *CYNX2OperationLogPluginR::getCYNX2OperationLogPluginR()
{
    std::lock_guard<std::mutex> lock(gCreateLock);
    if (!gPlugin)
        gPlugin = new CYNX2OperationLogPluginR();
    return gPlugin;
}

CYNX2OperationLogPluginR::~CYNX2OperationLogPluginR()
{
    std::lock_guard<std::mutex> lock(gCreateLock);
    if (gPlugin == this)
        gPlugin = nullptr;
}

void CYNX2OperationLogPluginR::setClock(const CZQClock *clock) { gClock = clock; }
void CYNX2OperationLogPluginR::requestStop() { gStop = true; }
void CYNX2OperationLogPluginR::resetForTesting()
{
    gStop = false;
    gClock = nullptr;
}

std::string CYNX2OperationLogPluginR::lastLoginPath() { return CYNX2Settings::getConfDir() + "lastlogin.log"; }

void CYNX2OperationLogPluginR::putLastLoginInfo(const std::string &state)
{
    const std::string path = lastLoginPath();
    const std::string temporary = path + ".tmp";
    const std::string text = state + "\n" + CZQSystemPropertyX::getLoginUserName() + "\n" + utcText(now());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    if (::close(fd) != 0 || !written || ::rename(temporary.c_str(), path.c_str()) != 0)
        ::unlink(temporary.c_str());
}

void CYNX2OperationLogPluginR::recordSystemLog(CYNX2OperationLogXMLMaker *maker, const std::string &command,
                                               const std::string &date)
{
    if (!maker || !systemOn())
        return;
    Poco::XML::Element *record = maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_COMMAND, command, nullptr);
    if (!record)
        return;
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DATE, date, record);
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DIFTIME, CZQDateUtils::getUtcDiftimeString(), record);
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_NAME, "", record);
    maker->addXMLElement(SYSTEM_LOG, SYSTEM_LOG_DEVICE_PATH, "", record);
    maker->incliment_save();
}

void CYNX2OperationLogPluginR::recordSystemLog(const std::string &command, const std::string &date)
{
    if (!systemOn())
        return;
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    recordSystemLog(getXMLMaker(), command, date);
}

void CYNX2OperationLogPluginR::recordSystemLog(const std::string &command) { recordSystemLog(command, utcText(now())); }

void CYNX2OperationLogPluginR::saveUnsaved()
{
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    if (CYNX2OperationLogXMLMaker *maker = getXMLMaker(); maker && maker->isDirty())
        maker->saveXML(true);
}

void CYNX2OperationLogPluginR::recoverLastLogin()
{
    const std::string path = lastLoginPath();
    if (::access(path.c_str(), F_OK) != 0)
        return;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    std::FILE *file = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
    if (!file) {
        if (fd >= 0)
            ::close(fd);
        return; // left as it is
    }
    std::string state, user, date;
    const bool whole = readLine(file, state) && readLine(file, user) && readLine(file, date);
    std::fclose(file);
    if (whole) {
        CYNX2OperationLogXMLMaker recovery(DOC_TYPE, DOC_VERSION, CYNX2Settings::getOperationLogFileTMP(),
                                           user.empty() ? nullptr : user.c_str());
        if (recovery.init()) {
            if (state == "login")
                recordSystemLog(&recovery, SYSTEM_LOG_COMMAND_LOG_OUT, date);
            recordSystemLog(&recovery, SYSTEM_LOG_COMMAND_POWER_OFF, date);
            // Unsaved (a full disk), the records come from this file again at
            // the next start.
            if (!recovery.saveXML(false))
                return;
        }
    }
    ::unlink(path.c_str());
}

void CYNX2OperationLogPluginR::dropDocument()
{
    setXMLMaker(nullptr); // withdrawn and released under the document mutex
}

void CYNX2OperationLogPluginR::logOff(const std::string &home, const std::string &user)
{
    recordSystemLog(SYSTEM_LOG_COMMAND_LOG_OUT);
    info(DETECT_LOGOUT_MESSAGE);
    putLastLoginInfo("logout");
    CYNX2UserAgentDir dir(home, user);
    if (dir.hasRegularFile("power.off")) {
        recordSystemLog(SYSTEM_LOG_COMMAND_POWER_OFF, utcText(now() + 2));
        dir.remove("power.off");
        ::unlink(lastLoginPath().c_str());
        info(DETECT_POWER_OFF_MESSAGE);
    }
    if (CYNX2OperationLogXMLMaker *maker = getXMLMaker())
        maker->saveXML(false);
    pollPause();
}

int CYNX2OperationLogPluginR::session()
{
    std::string &powerOnTime = mPowerOnTime;
    std::string logOnTime;
    // 1: a console user with a home from the hand-off file.
    std::string user = CZQSystemPropertyX::getLoginUserName();
    std::string home = user.empty() ? std::string() : CYNX2Settings::readLoginUserHome();
    if (user.empty() || home.empty()) {
        info(WAIT_LOGIN_MESSAGE);
        while (!gStop && (user.empty() || home.empty())) {
            pollPause();
            user = CZQSystemPropertyX::getLoginUserName();
            home = user.empty() ? std::string() : CYNX2Settings::readLoginUserHome();
        }
        if (systemOn())
            logOnTime = utcText(now());
    }
    // 2: operation logging on.
    if (!operationOn()) {
        info(WAIT_LOGGING_ON_MESSAGE);
        while (!gStop && !operationOn())
            pollPause();
    }
    if (gStop)
        return 0;
    // 3, 4: the listener socket of this program's user, the user's lists.
    const std::string listener = CYNX2Settings::getUserSocketListener();
    if (!listener.empty()) {
        ::unlink(listener.c_str());
        const size_t slash = listener.rfind('/');
        if (slash != std::string::npos)
            ::rmdir(listener.substr(0, slash).c_str());
    }
    CYNX2Settings::setCurrentHomeDir(home);
    CYNX2FileSystemLogX::setLoginHome(home);
    CYNX2ClipboardFilesX::init();
    info(START_OPERATION_LOG_MESSAGE);
    // 6: the session's document.
    auto *maker = new CYNX2OperationLogXMLMaker(DOC_TYPE, DOC_VERSION, CYNX2Settings::getOperationLogFileTMP(), nullptr);
    if (!maker->init()) {
        delete maker;
        throw 301;
    }
    setXMLMaker(maker); // publishes it under the document mutex
    if (!powerOnTime.empty()) {
        recordSystemLog(SYSTEM_LOG_COMMAND_POWER_ON, powerOnTime);
        powerOnTime.clear();
    }
    if (!logOnTime.empty())
        recordSystemLog(SYSTEM_LOG_COMMAND_LOG_IN, logOnTime);
    putLastLoginInfo("login");
    int64_t lastRewrite = now();
    CYNX2RootLoggerRegistry::runSessionStart();
    // The previous session's loggers must be off before this one switches.
    CYNX2OperationLogLoop::waitForFinished(10000);
    CYNX2OperationLogLoop::markStarted();
    CZQThreader::newCZQThreader(CYNX2OperationLogLoop::newCYNX2OperationLogLoop())->runThere();
    for (;;) {
        pollPause();
        if (gStop)
            break;
        const bool present = !CZQSystemPropertyX::getLoginUserName().empty();
        if (present && operationOn()) {
            if (now() - lastRewrite >= LAST_LOGIN_REWRITE) {
                putLastLoginInfo("login");
                lastRewrite = now();
            }
            continue;
        }
        if (CZQSystemPropertyX::getLoginUserName().empty())
            logOff(home, user);
        break;
    }
    // Switch-off steps.
    CZQThreadMan::stopAllThreads();
    dropDocument();
    CYNX2Settings::setCurrentHomeDir("");
    CYNX2FileSystemLogX::setLoginHome("");
    return 0;
}

int CYNX2OperationLogPluginR::run(void *)
{
    mPowerOnTime = systemOn() ? utcText(now()) : std::string();
    info(LOG_SEPARATOR);
    info("\tload logIgnore File : " + CYNX2Settings::getOperationLogTargetFile());
    recoverLastLogin();
    try {
        while (!gStop)
            session();
        CYNX2OperationLogLoop::waitForFinished(10000);
        return 0;
    } catch (int number) {
        logError(std::string(CAN_NOT_START_MESSAGE) + " (" + std::to_string(number) + ")");
    } catch (...) {
        logError(CAN_NOT_START_MESSAGE);
    }
    return -1;
}
