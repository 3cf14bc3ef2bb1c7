#pragma once
// The process-wide settings model of every agent program: the fixed paths of
// the agent, the values of the configuration files in the conf directory,
// the login user and the per-user directories the send action collects from.
//
// Guarantees:
// - getCYNX2Settings() loads every file on first use; afterwards, whenever a
//   console user exists, it reloads all five files when setting.conf, the
//   log-ignore list or data.conf has a newer modification time than seen.
// - Every accessor reads under one process-wide mutex and hands out copies,
//   so a reload in another thread never shows a half-built value.
// - Fixed paths are resolved under VELMO_SYSTEM_ROOT when it is set (tests);
//   production uses them as written.
// - A configuration file that is missing, empty, cut or not the document
//   it should be, and a value the file may not hold, is said with the
//   file's path, what is wrong and what is used instead, in the log and on
//   standard error, once: a later load says it again only when it changed.
//   setting.conf and environment.conf never stop a load (built-in settings,
//   no server); system.conf and version.conf stop the first one.
// - The login hand-off file is trusted only when it is a regular file owned
//   by the account it names, that account's home is the one it gives, and
//   that account is the console user.
#include "CYNX2DeviceWhiteItem.h"
#include "CYNX2collectPlist.h"
#include "IntervalDate.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <vector>

// The first load failed: what() names the file and what is wrong with it.
// A std::bad_alloc, as callers of getCYNX2Settings() expect.
class CYNX2SettingsError : public std::bad_alloc
{
public:
    explicit CYNX2SettingsError(std::string why) : mWhy(std::move(why)) {}
    const char *what() const noexcept override { return mWhy.c_str(); }

private:
    std::string mWhy;
};

class CYNX2Settings
{
public:
    // Fixed paths as the installed agent uses them; accessors below give them
    // under the system root.
    static constexpr const char *USERS_DIR = "/Users/";
    static constexpr const char *USER_AGENT_DIR = ".VelmoMacAgent";
    static constexpr const char *AGENT_DIR = "/usr/local/VelmoMacAgent/bin64/";
    static constexpr const char *PLUGIN_DIR = "/usr/local/VelmoMacAgent/bin64/plugin/";
    static constexpr const char *CONF_DIR = "/usr/local/VelmoMacAgent/conf/";
    static constexpr const char *SPOOL_DIR = "/var/spool/VelmoMacAgent/";
    static constexpr const char *SOCKET_DIR = "/var/spool/VelmoMacAgent/socket/";
    static constexpr const char *UPDATER_DIR = "/var/spool/VelmoMacAgent/update/";
    static constexpr const char *LOG_DIR = "/var/log/VelmoMacAgent/";
    static constexpr const char *MARGE_DIR = "/var/spool/VelmoMacAgent/marge/";
    static constexpr const char *DELIVERY_DIR = "/var/spool/VelmoMacAgent/delivery/";
    static constexpr const char *SETTING_FILE = "/usr/local/VelmoMacAgent/conf/setting.conf";
    static constexpr const char *ID_FILE = "/usr/local/VelmoMacAgent/conf/system.conf";
    static constexpr const char *ENV_FILE = "/usr/local/VelmoMacAgent/conf/environment.conf";
    static constexpr const char *VERSION_FILE = "/usr/local/VelmoMacAgent/conf/version.conf";
    static constexpr const char *FONTS_FILE = "/usr/local/VelmoMacAgent/conf/fonts.conf";
    static constexpr const char *SAM_FILE = "/usr/local/VelmoMacAgent/conf/sam.conf";
    static constexpr const char *DATA_FILE = "/usr/local/VelmoMacAgent/conf/data.conf";
    static constexpr const char *LOG_TARGET_FILE = "/usr/local/VelmoMacAgent/conf/logIgnore.conf";
    static constexpr const char *LOG_TARGET_FILE_1015 = "/usr/local/VelmoMacAgent/conf/logIgnore_late10.15.conf";
    static constexpr const char *ASSET_LOG = "/var/spool/VelmoMacAgent/assets.log";
    static constexpr const char *ASSET_LOG_TMP = "/var/spool/VelmoMacAgent/.assets.log";
    static constexpr const char *OPERATION_LOG = "/var/spool/VelmoMacAgent/operation.log";
    static constexpr const char *OPERATION_LOG_TMP = "/var/spool/VelmoMacAgent/.operation.log";
    static constexpr const char *LISTENER = "/var/spool/VelmoMacAgent/socket/listner";
    static constexpr const char *BROADCASTER = "/var/spool/VelmoMacAgent/socket/broadcaster";
    static constexpr const char *YNX2_LOG = "/var/log/VelmoMacAgent/agent.log";
    static constexpr const char *LOGIN_USER_FILE = "/tmp/.VelmoMacLoginUser.xml";
    static constexpr const char *ASSET_LOG_PREFIX = "assets";
    static constexpr const char *OPERATION_LOG_PREFIX = "operation";
    static constexpr const char *MARGE_LOG_PREFIX = "mrgoperation";
    static constexpr const char *URL_PREFIX = "https://";
    static constexpr const char *URL_POSTFIX = "/velmomacserver/";

    // setting.conf (root "ynx2").
    static constexpr const char *SETTING_ROOT_TAG = "ynx2";
    static constexpr const char *INTERVAL_SEC_TAG = "general_update_interval";
    static constexpr const char *AUTO_UPDATE_TAG = "general_exe_update_flg";
    static constexpr const char *COLLECT_ASSETS_TAG = "general_get_asset_flg";
    static constexpr const char *ASSET_INFO_TYPE_TAG = "general_get_asset_type";
    static constexpr const char *SEND_INTERVAL_TAG = "general_sending_interval";
    static constexpr const char *SEND_CAPACITY_TAG = "general_sending_capacity_limit";
    static constexpr const char *OPERATION_LOG_TAG = "general_get_operation_flg";
    static constexpr const char *FILE_OPR_LOG_TAG = "operation_file";
    static constexpr const char *ACTIVE_WINDOW_OPR_LOG_TAG = "operation_actwin";
    static constexpr const char *APPLICATION_OPR_LOG_TAG = "operation_application";
    static constexpr const char *SYSTEM_OPR_LOG_TAG = "operation_system";
    static constexpr const char *PRINT_OPR_LOG_TAG = "operation_print";
    static constexpr const char *AGENT_OPR_LOG_TAG = "operation_agent";
    static constexpr const char *WEB_OPR_LOG_TAG = "operation_web";
    static constexpr const char *CLIPBOARD_OPR_LOG_TAG = "operation_clipboard";
    static constexpr const char *ASSET_DATE_TYPE_TAG = "asset_type";
    static constexpr const char *ASSET_DAY_TAG = "asset_date";
    static constexpr const char *ASSET_DAY_OF_WEEK_TAG = "asset_week";
    static constexpr const char *ASSET_TIME_TAG = "asset_time";
    static constexpr const char *UPDATE_DATE_TYPE_TAG = "update_type";
    static constexpr const char *UPDATE_DAY_TAG = "update_date";
    static constexpr const char *UPDATE_DAY_OF_WEEK_TAG = "update_week";
    static constexpr const char *UPDATE_TIME_TAG = "update_time";
    static constexpr const char *GETPLIST = "general_get_plist";
    static constexpr const char *GETPLIST_FLAG = "flg";
    static constexpr const char *GETPLIST_PATH = "plist_file_path";
    static constexpr const char *GETPLIST_KEY = "plist_key";

    // system.conf, environment.conf, version.conf (root "ynx2_system").
    static constexpr const char *SYSTEM_ROOT_TAG = "ynx2_system";
    static constexpr const char *COMPUTER_ID_TAG = "computer_id";
    static constexpr const char *AGENT_ID_TAG = "agent_id";
    static constexpr const char *SERVER_ADDRESS_TAG = "server_address";
    static constexpr const char *SERVER_PORT_TAG = "port_number";
    static constexpr const char *AGENT_VERSION_TAG = "agent_version";

    // data.conf (root "ynx2").
    static constexpr const char *AGENT_DATA_SEND_ASSET = "sendAsset";
    static constexpr const char *AGENT_DATA_SEND_OPR_LOG = "sendOprLog";
    static constexpr const char *AGENT_DATA_OPRATION_LOG_SAVE_TIMER = "operationLogSaveTimer";
    static constexpr const char *AGENT_DATA_OPRATION_LOG_SAVE_COUNT = "operationLogSaveCount";
    static constexpr const char *AGENT_DATA_LOG_LEVEL = "loglevel";
    static constexpr const char *AGENT_DATA_ASSET_START_DELAY = "AssetStartDelay";
    static constexpr const char *AGENT_DATA_DELIVERY_START_DELAY = "DeliveryFileStartDelay";
    static constexpr const char *AGENT_DATA_PRINTLOG_INTERVAL = "printlogInterval";
    static constexpr const char *AGENT_DATA_SAFARILOG_INTERVAL = "safarilogInterval";
    static constexpr const char *AGENT_DATA_HTTP_HEAD_DUMP = "dumphttphead";
    static constexpr const char *AGENT_DATA_HTTP_BODY_DUMP = "dumphttpbody";

    // --- instance and loading ---

    // The instance; created and loaded on first use, reloaded when a watched
    // file changed while a console user exists. Throws CYNX2SettingsError
    // when the first load fails; the next call starts again.
    static CYNX2Settings *getCYNX2Settings();

    // The load: empties the four lists, then reads setting.conf,
    // system.conf, environment.conf and version.conf (false at the first that
    // fails) and data.conf (never fails). The caller holds sMutex.
    bool init();

    // Stores `bytes` as the new setting.conf (temporary file, then rename)
    // and reads it. A body that cannot be stored completely, or that is not
    // an XML document, leaves the previous file and the model as they were,
    // logs why and returns false.
    bool updateSettings(const char *bytes, long length);

    // The change flag that every reload sets; reading clears it.
    static bool wasChanged();

    void setUserName(const std::string &name);

    // --- setting accessors ---
    std::string getUserName() const;
    int32_t getIntervalSec() const;
    bool isAutoUpdate() const;
    bool isCollectAssets() const;
    int32_t getAssetInfoType() const;
    int32_t getSendInterval() const;
    int32_t getSendCapacity() const;
    std::list<IntervalDate> getAssetDate() const;
    std::list<IntervalDate> getUpdateDate() const;
    bool isCollectOperationLog() const;
    bool isCollectFileOperationLog() const;
    bool isCollectActiveWindowOperationLog() const;
    bool isCollectApplicationOperationLog() const;
    bool isCollectSystemOperationLog() const;
    bool isCollectPrintOperationLog() const;
    bool isCollectAgentOperationLog() const;
    bool isCollectWebOperationLog() const;
    bool isCollectClipboardOperationLog() const;
    // `flag` must be given; each state is written only when its pointer is set.
    void getKavdelStatus(bool *flag, int32_t *fdd, int32_t *cdDvd, int32_t *other) const;
    // "https://" + address + ":" + port + "/velmomacserver/".
    void getServer(std::string &url) const;
    void getServer(std::string &address, int32_t &port) const;
    std::string getComputerID() const;
    void setComputerID(const std::string &id); // in memory only
    std::string getAgentID() const;
    std::string getAgentVersion() const;
    std::list<CYNX2DeviceWhiteItem> getWhiteLists() const;
    std::list<CYNX2collectPlist> getPlistKeys() const;
    bool isSendAsset() const;
    bool isSendOprLog() const;
    int32_t getOperationLogSaveTimer() const;
    int32_t getOperationLogSaveCount() const;
    int32_t getAssetOnceDelay() const;
    int32_t getDeliveryFileDelay() const;
    int32_t getPrintlogInterval() const;
    int32_t getSafarilogInterval() const;
    bool getHttpHeadDump() const;
    bool getHttpBodyDump() const;
    std::string getLogLevel() const;

    // --- fixed paths under the system root ---
    static std::string getPluginDir();
    static std::string getSpoolDir();
    static std::string getUpdaterDir();
    static std::string getConfDir();
    static std::string getEnvironmentFile();
    static std::string getSAMFile();
    static std::string getFontsFile();
    static std::string getOperationLogTargetFile();
    static std::string getLogignorePath();
    static std::string getSettingConfPath();
    static std::string getDataConfPath();
    static std::string getAssetLogFile();
    static std::string getAssetLogFileTmp();
    static std::string getAssetLogPrefix();
    static std::string getOperationLogFile();
    static std::string getOperationLogFileTMP();
    static std::string getOperationLogPrefix();
    static std::string getMargeOperationLogPrefix();
    static std::string getListenerSocket();
    static std::string getBroadcasterSocket();
    static std::string getYNX2LogFile();
    static std::string getMargeDir();
    static std::string getAgentLogDir();
    static std::string getLastDeliveryFileDir();
    static std::string getLoginUserFile();

    // --- per-user paths ---
    // Home of the account this process runs as (real uid) + "/.VelmoMacAgent/",
    // at most 255 characters; empty when the account database has no entry or
    // gives no home. Every path below is empty when the one it lies in is: a
    // caller given an empty path must do nothing (never fall back to "/" or to
    // the working directory).
    static std::string getUserAgentPath();
    static std::string getUserOperationLogFile(const std::string &unused = std::string());
    static std::string getUserOperationLogFileTMP(const std::string &unused = std::string());
    static std::string getUserAgentLogFile();
    static std::string getUserSocketListener();
    static std::string getUserAppdataDir();
    // <current home>/.VelmoMacAgent/, or empty while there is no current home
    // (nobody logged in, or the hand-off file was refused).
    static std::string getUserSpoolDir();
    // sendType 1: spool dir and the current user's agent dir; 2: spool dir and
    // the agent dir of every home getUserAccontDirList() gives; otherwise the
    // spool dir alone. Without a current home its entry is left out; the lists
    // never hold an empty path.
    static std::list<std::string> getUserSpoolDirList(int sendType);
    // The homes of the machine's users (the account database's regular users
    // with an existing home, each once, as the account gives it), then the
    // current home when it is not among them.
    static std::list<std::string> getUserAccontDirList();
    static std::list<std::string> getMargeDirList();

    // --- login hand-off file ---
    // Written by the user-side logger: "name:<account>\ndir:<home>" + NUL, for
    // the account of the real uid, whose home becomes the current one. The
    // file is replaced whole (a fresh name beside it, then a rename), so a
    // reader never sees it torn; a failed write leaves the old file.
    static void putLoginUserHome();
    // Whether the hand-off file is there and the calling user's own (a
    // plain file, no link): the user-side logger puts it back when not.
    static bool loginUserFileIsMine();
    // The home the hand-off file gives (and records it), or empty when the
    // file is missing, malformed or not to be trusted (see the class comment).
    static std::string readLoginUserHome();
    // Removes the file while it still names `userName` (or names nobody) and
    // forgets the current home. The daemon calls it at each logout with the
    // user who left: in the sticky /tmp a file left by a user who has gone
    // could not be replaced by the next user, while a file the next user's
    // logger has already written must stay.
    static void clrLoginUserHome(const std::string &userName);
    // The logged-in user's home as a program knows it without the hand-off
    // file (the user-side logger: its own account's home); empty for none.
    static void setCurrentHomeDir(const std::string &home);
    static std::string getCurrentHomeDir();

    // The daemon's side of the hand-off (it runs as root): a file at the
    // hand-off path that is not a regular file of `consoleUser` is removed,
    // so that the console user's logger can put its own in the sticky
    // folder. True when one was removed; `why` then says whose it was.
    static bool removeForeignLoginUserFile(const std::string &consoleUser, std::string &why);

    // A program whose parent reads the same files and writes the same log
    // (the root-side logger, started by the daemon) leaves their faults to
    // the parent, so that each is said once.
    static void leaveFaultsToParent();

    // Forgets the instance and the watch, so that the next getCYNX2Settings()
    // loads afresh. For tests, which run many cases in one process.
    static void resetForTesting();

    // A leading decimal number as atoi reads it (white space, sign), else 0;
    // out-of-range values are held at the int limits.
    static int32_t readInt(const std::string &text);

private:
    CYNX2Settings();

    bool extractSettings();
    bool storeSettingsLocked(const char *bytes, long length, std::string &problem);
    bool extractIDs();
    bool extractEnvironments();
    bool extractVersions();
    bool extractInternalData();
    bool extractSystemFile(const std::string &path, int which);

    static std::string userSpoolDirLocked();

    // What one load found wrong, by file; a file read without fault has an
    // empty list, which ends what was said of it before.
    using LoadNotes = std::map<std::string, std::vector<std::string>>;
    static CYNX2Settings *getLocked(LoadNotes &notes, std::string &failure);
    static void reportNotes(const LoadNotes &notes);
    void beginFile(const std::string &path) { mNotes[path]; }
    void note(const std::string &path, const std::string &text) { mNotes[path].push_back(text); }
    // The integer `text` reads as; a note when it is not a plain number.
    int32_t readIntNoted(const std::string &path, const char *key, const std::string &text);

    static std::mutex sMutex;
    static CYNX2Settings *sMyself;
    // Chosen at construction; read without the lock by the path accessors.
    static std::atomic<const char *> log_target_file;
    static std::vector<std::string> sSettingFiles;
    static std::vector<double> sLastModTimes;
    static bool sSettingWasChanged;
    static std::string mCurrentHomeDir;

    LoadNotes mNotes;
    bool mLoaded = false; // a first load succeeded

    std::string mUserName;
    int32_t mIntervalSec = 0;
    bool mAutoUpdate = false;
    bool mCollectAssets = false;
    int32_t mAssetInfoType = 0;
    int32_t mSendInterval = 0;
    int32_t mSendCapacity = 0;
    std::list<IntervalDate> mAssetDate;
    std::list<IntervalDate> mUpdateDate;
    bool mCollectOperationLog = false;
    bool mFileOperationLog = false;
    bool mActiveWindowOperationLog = false;
    bool mApplicationOperationLog = false;
    bool mSystemOperationLog = false;
    bool mPrintOperationLog = false;
    bool mAgentOperationLog = false;
    bool mWebOperationLog = false;
    bool mClipboardOperationLog = false;
    bool mDeviceControl = false;
    int32_t mFddStatus = 0;
    int32_t mCdDvdStatus = 0;
    int32_t mOtherStatus = 0;
    std::string mServerAddress;
    int32_t mServerPort = 0;
    std::string mComputerID;
    std::string mAgentID;
    std::string mAgentVersion;
    std::list<CYNX2DeviceWhiteItem> mWhiteLists;
    std::list<CYNX2collectPlist> mPlistKeys;
    bool mSendAsset = false;
    bool mSendOprLog = false;
    int32_t mOperationLogSaveTimer = 0;
    int32_t mOperationLogSaveCount = 0;
    int32_t mAssetStartDelay = 0;
    int32_t mDeliveryStartDelay = 0;
    int32_t mPrintlogInterval = 0;
    int32_t mSafarilogInterval = 0;
    bool mHttpHeadDump = false;
    bool mHttpBodyDump = false;
    std::string mLogLevel;
};
