#include "CYNX2Settings.h"

#include "CYNX2Logger.h"
#include "CYNX2XMLReader.h"
#include "CZQSystemPropertyX.h"
#include "CZQSystemRoot.h"

#include <Poco/DOM/NodeList.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::mutex CYNX2Settings::sMutex;
CYNX2Settings *CYNX2Settings::sMyself = nullptr;
std::atomic<const char *> CYNX2Settings::log_target_file{CYNX2Settings::LOG_TARGET_FILE};
std::vector<std::string> CYNX2Settings::sSettingFiles;
std::vector<double> CYNX2Settings::sLastModTimes;
bool CYNX2Settings::sSettingWasChanged = false;
std::string CYNX2Settings::mCurrentHomeDir;

// --- fixed paths ---

std::string CYNX2Settings::getPluginDir() { return CZQSystemRoot::path(PLUGIN_DIR); }
std::string CYNX2Settings::getSpoolDir() { return CZQSystemRoot::path(SPOOL_DIR); }
std::string CYNX2Settings::getUpdaterDir() { return CZQSystemRoot::path(UPDATER_DIR); }
std::string CYNX2Settings::getConfDir() { return CZQSystemRoot::path(CONF_DIR); }
std::string CYNX2Settings::getEnvironmentFile() { return CZQSystemRoot::path(ENV_FILE); }
std::string CYNX2Settings::getSAMFile() { return CZQSystemRoot::path(SAM_FILE); }
std::string CYNX2Settings::getFontsFile() { return CZQSystemRoot::path(FONTS_FILE); }
std::string CYNX2Settings::getOperationLogTargetFile() { return CZQSystemRoot::path(log_target_file.load()); }
std::string CYNX2Settings::getLogignorePath() { return CZQSystemRoot::path(log_target_file.load()); }
std::string CYNX2Settings::getSettingConfPath() { return CZQSystemRoot::path(SETTING_FILE); }
std::string CYNX2Settings::getDataConfPath() { return CZQSystemRoot::path(DATA_FILE); }
std::string CYNX2Settings::getAssetLogFile() { return CZQSystemRoot::path(ASSET_LOG); }
std::string CYNX2Settings::getAssetLogFileTmp() { return CZQSystemRoot::path(ASSET_LOG_TMP); }
std::string CYNX2Settings::getAssetLogPrefix() { return ASSET_LOG_PREFIX; }
std::string CYNX2Settings::getOperationLogFile() { return CZQSystemRoot::path(OPERATION_LOG); }
std::string CYNX2Settings::getOperationLogFileTMP() { return CZQSystemRoot::path(OPERATION_LOG_TMP); }
std::string CYNX2Settings::getOperationLogPrefix() { return OPERATION_LOG_PREFIX; }
std::string CYNX2Settings::getMargeOperationLogPrefix() { return MARGE_LOG_PREFIX; }
std::string CYNX2Settings::getListenerSocket() { return CZQSystemRoot::path(LISTENER); }
std::string CYNX2Settings::getBroadcasterSocket() { return CZQSystemRoot::path(BROADCASTER); }
std::string CYNX2Settings::getYNX2LogFile() { return CZQSystemRoot::path(YNX2_LOG); }
std::string CYNX2Settings::getMargeDir() { return CZQSystemRoot::path(MARGE_DIR); }
std::string CYNX2Settings::getAgentLogDir() { return CZQSystemRoot::path(LOG_DIR); }
std::string CYNX2Settings::getLastDeliveryFileDir() { return CZQSystemRoot::path(DELIVERY_DIR); }
std::string CYNX2Settings::getLoginUserFile() { return CZQSystemRoot::path(LOGIN_USER_FILE); }
std::list<std::string> CYNX2Settings::getMargeDirList() { return {getMargeDir()}; }

// --- instance and watch ---

namespace {

// Seconds between 1970-01-01 and 2001-01-01 00:00 UTC, the epoch of the
// platform's absolute time in which the watch keeps its dates.
constexpr double kAbsoluteTimeOffset = 978307200.0;

// The content-modification date of `path` on the absolute-time scale.
bool modificationTime(const std::string &path, double &time)
{
    struct stat info{};
    if (stat(path.c_str(), &info) != 0)
        return false;
    time = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9 - kAbsoluteTimeOffset;
    return true;
}

void logError(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
        // No log available: the program runs on without one.
    }
}

} // namespace

CYNX2Settings::CYNX2Settings()
{
    log_target_file = CZQSystemPropertyX::is1015orLater() ? LOG_TARGET_FILE_1015 : LOG_TARGET_FILE;
}

CYNX2Settings *CYNX2Settings::getCYNX2Settings()
{
    LoadNotes notes;
    std::string failure;
    CYNX2Settings *settings = nullptr;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        settings = getLocked(notes, failure);
    }
    // Said outside the model's lock, which never holds another.
    reportNotes(notes);
    if (!settings)
        throw CYNX2SettingsError(failure);
    return settings;
}

CYNX2Settings *CYNX2Settings::getLocked(LoadNotes &notes, std::string &failure)
{
    if (!sMyself) {
        auto *settings = new CYNX2Settings();
        sMyself = settings;
        const bool loaded = settings->init();
        notes = std::move(settings->mNotes);
        if (!loaded) {
            for (const auto &[path, texts] : notes)
                if (!texts.empty())
                    failure = texts.back();
            if (failure.empty())
                failure = "the agent's configuration cannot be read";
            delete settings;
            sMyself = nullptr;
            return nullptr;
        }
        return sMyself;
    }

    // Nobody at the console (or the login window): nothing is checked, and
    // the first call after a login picks up every change made meanwhile.
    if (CZQSystemPropertyX::getLoginUserName().empty())
        return sMyself;

    if (sSettingFiles.empty()) {
        sSettingFiles = {getSettingConfPath(), getLogignorePath(), getDataConfPath()};
        // The watch starts from each file's own date, not from the clock: the
        // kernel stamps files with a coarser clock, so a write right after
        // "now" can carry an earlier date and would be missed. A file that is
        // not there yet counts as changed once it appears.
        sLastModTimes.clear();
        for (const std::string &file : sSettingFiles) {
            double time = 0;
            sLastModTimes.push_back(modificationTime(file, time) ? time : -std::numeric_limits<double>::infinity());
        }
    }
    int changed = 0;
    for (size_t i = 0; i < sSettingFiles.size(); ++i) {
        double time = 0;
        if (modificationTime(sSettingFiles[i], time) && time > sLastModTimes[i]) {
            sLastModTimes[i] = time;
            ++changed;
        }
    }
    if (changed > 0) {
        sMyself->init();
        notes = std::move(sMyself->mNotes);
        sSettingWasChanged = true;
    }
    return sMyself;
}

namespace {
std::atomic<bool> sFaultsToParent{false};
} // namespace

void CYNX2Settings::leaveFaultsToParent() { sFaultsToParent = true; }

void CYNX2Settings::reportNotes(const LoadNotes &notes)
{
    if (sFaultsToParent)
        return;
    static std::mutex sReportMutex;
    static LoadNotes sReported;
    std::vector<std::string> fresh;
    {
        std::lock_guard<std::mutex> lock(sReportMutex);
        for (const auto &[path, texts] : notes) {
            std::vector<std::string> &said = sReported[path];
            for (const std::string &text : texts)
                if (std::find(said.begin(), said.end(), text) == said.end())
                    fresh.push_back(text);
            said = texts;
        }
    }
    for (const std::string &text : fresh) {
        logError("[Settings] " + text + ".");
        std::fprintf(stderr, "%s: %s.\n", program_invocation_short_name, text.c_str());
        std::fflush(stderr);
    }
}



bool CYNX2Settings::init()
{
    mAssetDate.clear();
    mUpdateDate.clear();
    mWhiteLists.clear();
    mPlistKeys.clear();
    mNotes.clear();
    // Without server settings the agent still runs, and fetches them; without
    // a server it runs and sends nothing. The computer's identity and the
    // agent's version cannot be made up, so the first load needs them; a
    // reload keeps what it read before.
    extractSettings();
    if (!extractIDs() && !mLoaded)
        return false;
    extractEnvironments();
    if (!extractVersions() && !mLoaded)
        return false;
    extractInternalData();
    mLoaded = true;
    return true;
}

bool CYNX2Settings::wasChanged()
{
    std::lock_guard<std::mutex> lock(sMutex);
    bool changed = sSettingWasChanged;
    sSettingWasChanged = false;
    return changed;
}

void CYNX2Settings::resetForTesting()
{
    std::lock_guard<std::mutex> lock(sMutex);
    delete sMyself;
    sMyself = nullptr;
    sSettingFiles.clear();
    sLastModTimes.clear();
    sSettingWasChanged = false;
    mCurrentHomeDir.clear();
    log_target_file = LOG_TARGET_FILE;
}

// --- storing new server settings ---

bool CYNX2Settings::updateSettings(const char *bytes, long length)
{
    std::string problem;
    bool result = false;
    LoadNotes notes;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        mNotes.clear();
        result = storeSettingsLocked(bytes, length, problem);
        notes = std::move(mNotes);
        mNotes.clear();
    }
    // Logged outside the model's lock, which never holds another.
    if (!problem.empty())
        logError(problem);
    reportNotes(notes);
    return result;
}

bool CYNX2Settings::storeSettingsLocked(const char *bytes, long length, std::string &problem)
{
    if (!bytes || length < 0)
        return false;

    // The new document goes to a temporary file beside setting.conf and is
    // renamed over it only when complete and readable as settings, so that
    // readers see the old or the new file, never a part of one, and a bad
    // body never replaces good settings.
    const std::string target = getSettingConfPath();
    std::string temporary = target + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        problem = "[Settings] Can not store the new settings: " + std::string(std::strerror(errno)) + ".";
        return false;
    }
    bool written = fchmod(fd, 0644) == 0;
    for (long done = 0; written && done < length;) {
        ssize_t n = write(fd, bytes + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            written = false;
        else
            done += n;
    }
    written = written && fsync(fd) == 0;
    written = close(fd) == 0 && written;
    if (!written) {
        problem = "[Settings] Can not store the new settings completely; setting.conf is left as it was.";
        unlink(temporary.c_str());
        return false;
    }

    bool isSettings = false;
    try {
        CYNX2XMLReader reader(temporary, SETTING_ROOT_TAG);
        isSettings = reader.getElements() && reader.getElements()->length() > 0;
    } catch (...) {
    }
    if (!isSettings) {
        problem = "[Settings] The new settings are not a settings document; setting.conf is left as it was.";
        unlink(temporary.c_str());
        return false;
    }
    if (rename(temporary.c_str(), target.c_str()) != 0) {
        problem = "[Settings] Can not replace setting.conf: " + std::string(std::strerror(errno)) + ".";
        unlink(temporary.c_str());
        return false;
    }

    mAssetDate.clear();
    mUpdateDate.clear();
    mWhiteLists.clear();
    mPlistKeys.clear();
    bool result = extractSettings();

    // This program has read its own new file: its watch must not reload it.
    if (!sSettingFiles.empty()) {
        double time = 0;
        if (modificationTime(sSettingFiles[0], time))
            sLastModTimes[0] = time;
    }
    return result;
}

// --- setting accessors ---

#define LOCKED_GETTER(type, name, field)          \
    type CYNX2Settings::name() const              \
    {                                             \
        std::lock_guard<std::mutex> lock(sMutex); \
        return field;                             \
    }

LOCKED_GETTER(std::string, getUserName, mUserName)
LOCKED_GETTER(int32_t, getIntervalSec, mIntervalSec)
LOCKED_GETTER(bool, isAutoUpdate, mAutoUpdate)
LOCKED_GETTER(bool, isCollectAssets, mCollectAssets)
LOCKED_GETTER(int32_t, getAssetInfoType, mAssetInfoType)
LOCKED_GETTER(int32_t, getSendInterval, mSendInterval)
LOCKED_GETTER(int32_t, getSendCapacity, mSendCapacity)
LOCKED_GETTER(std::list<IntervalDate>, getAssetDate, mAssetDate)
LOCKED_GETTER(std::list<IntervalDate>, getUpdateDate, mUpdateDate)
LOCKED_GETTER(bool, isCollectOperationLog, mCollectOperationLog)
LOCKED_GETTER(bool, isCollectFileOperationLog, mFileOperationLog)
LOCKED_GETTER(bool, isCollectActiveWindowOperationLog, mActiveWindowOperationLog)
LOCKED_GETTER(bool, isCollectApplicationOperationLog, mApplicationOperationLog)
LOCKED_GETTER(bool, isCollectSystemOperationLog, mSystemOperationLog)
LOCKED_GETTER(bool, isCollectPrintOperationLog, mPrintOperationLog)
LOCKED_GETTER(bool, isCollectAgentOperationLog, mAgentOperationLog)
LOCKED_GETTER(bool, isCollectWebOperationLog, mWebOperationLog)
LOCKED_GETTER(bool, isCollectClipboardOperationLog, mClipboardOperationLog)
LOCKED_GETTER(std::string, getComputerID, mComputerID)
LOCKED_GETTER(std::string, getAgentID, mAgentID)
LOCKED_GETTER(std::string, getAgentVersion, mAgentVersion)
LOCKED_GETTER(std::list<CYNX2DeviceWhiteItem>, getWhiteLists, mWhiteLists)
LOCKED_GETTER(std::list<CYNX2collectPlist>, getPlistKeys, mPlistKeys)
LOCKED_GETTER(bool, isSendAsset, mSendAsset)
LOCKED_GETTER(bool, isSendOprLog, mSendOprLog)
LOCKED_GETTER(int32_t, getOperationLogSaveTimer, mOperationLogSaveTimer)
LOCKED_GETTER(int32_t, getOperationLogSaveCount, mOperationLogSaveCount)
LOCKED_GETTER(int32_t, getAssetOnceDelay, mAssetStartDelay)
LOCKED_GETTER(int32_t, getDeliveryFileDelay, mDeliveryStartDelay)
LOCKED_GETTER(int32_t, getPrintlogInterval, mPrintlogInterval)
LOCKED_GETTER(int32_t, getSafarilogInterval, mSafarilogInterval)
LOCKED_GETTER(bool, getHttpHeadDump, mHttpHeadDump)
LOCKED_GETTER(bool, getHttpBodyDump, mHttpBodyDump)
LOCKED_GETTER(std::string, getLogLevel, mLogLevel)

#undef LOCKED_GETTER

void CYNX2Settings::setUserName(const std::string &name)
{
    std::lock_guard<std::mutex> lock(sMutex);
    mUserName = name;
}

void CYNX2Settings::setComputerID(const std::string &id)
{
    std::lock_guard<std::mutex> lock(sMutex);
    mComputerID = id;
}

void CYNX2Settings::getKavdelStatus(bool *flag, int32_t *fdd, int32_t *cdDvd, int32_t *other) const
{
    std::lock_guard<std::mutex> lock(sMutex);
    if (flag)
        *flag = mDeviceControl;
    if (fdd)
        *fdd = mFddStatus;
    if (cdDvd)
        *cdDvd = mCdDvdStatus;
    if (other)
        *other = mOtherStatus;
}

void CYNX2Settings::getServer(std::string &url) const
{
    std::lock_guard<std::mutex> lock(sMutex);
    url = std::string(URL_PREFIX) + mServerAddress + ":" + std::to_string(mServerPort) + URL_POSTFIX;
}

void CYNX2Settings::getServer(std::string &address, int32_t &port) const
{
    std::lock_guard<std::mutex> lock(sMutex);
    address = mServerAddress;
    port = mServerPort;
}

void CYNX2Settings::setCurrentHomeDir(const std::string &home)
{
    std::lock_guard<std::mutex> lock(sMutex);
    mCurrentHomeDir = home;
}

std::string CYNX2Settings::getCurrentHomeDir()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return mCurrentHomeDir;
}
