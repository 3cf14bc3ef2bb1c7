#include "CYNX2Agent.h"

#include "CYNX2ActionRegistry.h"
#include "CYNX2AgentListener.h"
#include "CYNX2AgentLog.h"
#include "CYNX2BroadcasterAddress.h"
#include "CYNX2ChildProcessX.h"
#include "CYNX2DeviceSettings.h"
#include "CYNX2ListenerAddress.h"
#include "CYNX2LoginLogoutDetector.h"
#include "CYNX2OperationLogAction.h"
#include "CYNX2Settings.h"
#include "CYNX2Terminate.h"
#include "CZQProcessInfo.h"
#include "CZQShareTime.h"
#include "CZQSignalHandlerX.h"
#include "CZQLaunchctlX.h"
#include "CZQSystemPropertyX.h"
#include "CZQSystemRoot.h"
#include "CZQUserAccountX.h"
#include "CZQThreader.h"

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

CYNX2Agent *sAgent = nullptr;
std::atomic<bool> sWakeup{false};
std::atomic<pid_t> sWakeupSender{0};

std::string addressOf(const void *p)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%p", p);
    return text;
}

std::string userName()
{
    try {
        return CYNX2Settings::getCYNX2Settings()->getUserName();
    } catch (const std::exception &) {
        return std::string();
    }
}

// The user's agent directory, mode 0755 and the user's, made relative to the
// home's descriptor so that no link in the home is followed.
void makeUserAgentDir(const CZQUserAccount &account)
{
    const int home = open(account.home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (home < 0)
        return;
    mkdirat(home, CYNX2Settings::USER_AGENT_DIR, 0755);
    const int dir = openat(home, CYNX2Settings::USER_AGENT_DIR, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir >= 0) {
        struct stat info{};
        // A folder the user made is the user's already; another owner's stays as it is.
        if (fstat(dir, &info) == 0 && (info.st_uid == 0 || info.st_uid == account.uid)) {
            if (fchown(dir, account.uid, account.gid) == 0)
                fchmod(dir, 0755);
        }
        close(dir);
    }
    close(home);
}

// At a login the user's side starts: the user's agent directory, then the
// user-side logger's LaunchAgent, loaded and started in that user's domain.
// A machine installed without that LaunchAgent has nothing to start.
void startUserSide(const std::string &name)
{
    CZQUserAccount account;
    if (CZQUserAccountX::byName(name, account) && !account.home.empty())
        makeUserAgentDir(account);
    const std::string prefix = CYNX2DeviceSettings::LAUNCHD_PREFIX;
    const std::string plist =
        CZQSystemRoot::path("/Library/LaunchAgents/" + prefix + ".VelmoMac.plugin.OperationLogU64.plist");
    if (access(plist.c_str(), F_OK) != 0)
        return;
    std::string why;
    std::vector<std::string> notes;
    const bool loaded = CZQLaunchctlX::load(plist, name, why, &notes);
    for (const std::string &note : notes)
        CYNX2AgentLog::information("[Agent] The user-side logger: " + note + ".");
    if (!loaded || !CZQLaunchctlX::start(prefix + ".VelmoMac.plugin.OperationLogU", name, why))
        CYNX2AgentLog::error("[Agent] Can NOT start the user-side logger: " + why + ".");
}

void waitForListener()
{
    const std::string path = CYNX2ListenerAddress().getLocalPath();
    for (int i = 0; i < 200; ++i) {
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            return;
        CZQShareTime::shareNano(10 * 1000 * 1000);
    }
}

} // namespace

CYNX2Agent *CYNX2Agent::getCYNX2Agent()
{
    if (sAgent)
        return sAgent;
    auto *agent = new CYNX2Agent;
    agent->setDeleteWithThread(false); // the singleton outlives every thread
    sAgent = agent;
    if (!agent->init()) {
        sAgent = nullptr;
        delete agent;
        throw std::runtime_error("the agent could not be initialised");
    }
    CYNX2OperationLogAction::getCYNX2OperationLogAction()->start();
    return sAgent;
}

bool CYNX2Agent::isOK()
{
    if (!CZQSystemPropertyX::is104orLater())
        return false;
    std::ifstream environment(CYNX2Settings::getEnvironmentFile());
    return environment.is_open();
}

bool CYNX2Agent::init()
{
    CYNX2AgentLog::information(SEPARATOR);
    CYNX2AgentLog::information("[Agent] Begin x86_64.");
    CYNX2AgentLog::information(BUILD_TAG);
    if (!isOK()) {
        const int error = errno;
        CYNX2AgentLog::errorToo("[Agent] " + CYNX2Settings::getEnvironmentFile() + " cannot be read (" +
                                std::strerror(error) + ").");
        CYNX2AgentLog::fatalToo("[Agent] Can not launch.");
        return false;
    }
    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        CYNX2AgentLog::information("\tCYNX2Settings is " + addressOf(settings) + ".");
        CZQSignalHandlerX::ignoreThisSignal(SIGPIPE);
        CZQSignalHandlerX::installSignalHandler(SIGTERM, new CYNX2Terminate);
        CYNX2ListenerAddress().clearWorkFiles();
        CYNX2BroadcasterAddress().clearWorkFiles();
        CZQThreader::newCZQThreader(CYNX2AgentListener::newCYNX2AgentListener())->runThere();
        // The detector reports a user who is already at the console only
        // once; give the listener a moment to be bound so that report is heard.
        waitForListener();
        CZQThreader::newCZQThreader(CYNX2LoginLogoutDetector::newCYNX2LoginLogoutDetector())->runThere();
    } catch (const CYNX2SettingsError &) {
        // The settings model has said which file and what is wrong with it.
        CYNX2AgentLog::fatalToo("[Agent] Can not launch.");
        return false;
    } catch (const std::exception &e) {
        CYNX2AgentLog::errorToo(std::string("[Agent] ") + e.what() + ".");
        CYNX2AgentLog::fatalToo("[Agent] Can not launch.");
        return false;
    } catch (...) {
        CYNX2AgentLog::fatalToo("[Agent] Can not launch.");
        return false;
    }
    return true;
}

void CYNX2Agent::step()
{
    CZQShareTime::shareNano(0);
    CYNX2ChildProcessX::reapExited();
    if (sWakeup.exchange(false))
        handleWakeup();
}

int CYNX2Agent::run(void *)
{
    for (;;) {
        while (userName().empty())
            step();
        // The user-side logger writes the hand-off file, so it starts first.
        const std::string reported = userName();
        startUserSide(reported);
        // A login counts once the hand-off file of that user's session gives
        // the home.
        while (!userName().empty() && CYNX2Settings::readLoginUserHome().empty()) {
            // Another user's file in the sticky folder would keep the console
            // user's logger from putting its own there, for the whole login.
            std::string why;
            if (CYNX2Settings::removeForeignLoginUserFile(userName(), why))
                CYNX2AgentLog::errorToo("[Agent] " + why + ".");
            step();
        }
        if (userName().empty())
            continue;
        const std::string name = userName();
        std::string server;
        try {
            CYNX2Settings::getCYNX2Settings()->getServer(server);
        } catch (const std::exception &) {
        }
        CYNX2AgentLog::information("[Agent] Login " + name + ".");
        CYNX2AgentLog::information("[Agent] Server is " + server + ".");
        mLoginLogoutAction.start();

        while (!userName().empty())
            step();
        CYNX2AgentLog::information("[Agent] Logout " + name + ".");
        CYNX2AgentLog::information(SEPARATOR);
        CYNX2AgentLog::information(BUILD_TAG);
        mLoginLogoutAction.end();
        // The user has left: the next one must be able to leave a hand-off
        // file in the sticky folder, which this one's would block.
        CYNX2Settings::clrLoginUserHome(name);
    }
}

void CYNX2Agent::notifyChangedSettings()
{
    CYNX2LoginLogoutAction::restartForNewSettings();
    applyDeviceControl();
}

bool CYNX2Agent::applyDeviceControl()
{
    bool wanted = false;
    int32_t wantedCd = 0, wantedOther = 0;
    try {
        CYNX2Settings::getCYNX2Settings()->getKavdelStatus(&wanted, nullptr, &wantedCd, &wantedOther);
    } catch (const std::exception &) {
        return false;
    }
    bool saved = false;
    int savedCd = 0, savedOther = 0;
    CYNX2DeviceSettings::getLatestSaved(saved, savedCd, savedOther);
    // With control off nothing of the states is applied, so they cannot differ.
    if (!wanted && !saved)
        return false;
    if (wanted == saved && wantedCd == savedCd && wantedOther == savedOther)
        return false;

    const std::vector<std::string> args = kavdelArguments(wanted, wantedCd, wantedOther);
    std::string line = KAVDEL;
    for (const std::string &a : args)
        line += " " + a;
    CYNX2AgentLog::information("\tLaunch " + line);
    return CYNX2ChildProcessX::launchAsChildWithNoCare(CYNX2Settings::getPluginDir(), KAVDEL, args) > 0;
}

std::vector<std::string> CYNX2Agent::kavdelArguments(bool control, int cdDvd, int other)
{
    return {"device_flg", control ? "1" : "0", "device_cd_dvd", std::to_string(cdDvd), "device_other",
            std::to_string(other)};
}

bool CYNX2Agent::isAssetProcessedToday(const std::string &lastAssetTime, int year, int month, int day)
{
    if (lastAssetTime.empty())
        return false;
    if (lastAssetTime.size() < 16)
        return true;
    auto number = [&](size_t at, size_t length) {
        int value = 0;
        for (size_t i = at; i < at + length; ++i) {
            const char c = lastAssetTime[i];
            if (c < '0' || c > '9')
                return -1;
            value = value * 10 + (c - '0');
        }
        return value;
    };
    return number(0, 4) == year && number(5, 2) == month && number(8, 2) == day;
}

void CYNX2Agent::setWakeupAssetTimer() const
{
    const CYNX2ActionRegistry::LastRunReader reader = CYNX2ActionRegistry::lastRunReader(CYNX2ActionRole::Asset);
    const std::string last = reader ? reader() : std::string();
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    localtime_r(&now, &local);
    if (isAssetProcessedToday(last, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday)) {
        CYNX2AgentLog::information("[Asset] Processed asset. (by wakeup).");
        return;
    }
    if (CYNX2LoginLogoutAction::restartAsset())
        CYNX2AgentLog::information("[Asset] Scheduled start. (by wakeup).");
}

void CYNX2Agent::noteWakeup(pid_t senderPid)
{
    sWakeupSender = senderPid;
    sWakeup = true;
}

void CYNX2Agent::handleWakeup()
{
    const pid_t sender = sWakeupSender;
    std::fprintf(stderr, "signal sender pid=%d, name=%s.\n", static_cast<int>(sender),
                 CZQProcessInfo::getProcessNameByID(sender).c_str());
    std::fflush(stderr);
    setWakeupAssetTimer();
}
