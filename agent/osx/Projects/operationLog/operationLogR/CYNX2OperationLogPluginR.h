#pragma once
// The root program's plug-in: records the console user's log-on and log-off
// and the machine's power-on and power-off into the operation-log document
// it keeps in the spool directory, and runs the session's loggers through
// the supervision loop (CYNX2OperationLogLoop).
//
// Guarantees:
// - The last-login file (<conf>/lastlogin.log: state, user, UTC time) is
//   rewritten whole, under a temporary name then renamed, at the start of a
//   session and every 60 s of it; at start a left-over file gives the
//   LOG_OFF (state exactly "login") and POWER_OFF records of the session
//   that ended while the program did not run, then goes.
// - The login home is read once per session; the power-off marker in it is
//   tested and deleted only through the user's own agent directory, opened
//   without following links, and only when it is the user's regular file.
// - A session's supervision thread starts only after the previous one has
//   finished switching its loggers off.
// - Records are written only while operation and system logging are on, and
//   only into a document that exists; a switch-off drops unsaved records.
#include "CYNX2OperationLogPlugin.h"
#include "CZQClock.h"

#include <string>

class CYNX2OperationLogXMLMaker;

class CYNX2OperationLogPluginR : public CYNX2OperationLogPlugin
{
public:
    static constexpr const char *DOC_TYPE = "log";
    static constexpr const char *DOC_VERSION = "1.2";
    static constexpr const char *SYSTEM_LOG = "ynx2_operation_systems";
    static constexpr const char *SYSTEM_LOG_COMMAND = "command";
    static constexpr const char *SYSTEM_LOG_COMMAND_LOG_IN = "LOG_ON";
    static constexpr const char *SYSTEM_LOG_COMMAND_LOG_OUT = "LOG_OFF";
    static constexpr const char *SYSTEM_LOG_COMMAND_POWER_ON = "POWER_ON";
    static constexpr const char *SYSTEM_LOG_COMMAND_POWER_OFF = "POWER_OFF";
    static constexpr const char *SYSTEM_LOG_DATE = "collected";
    static constexpr const char *SYSTEM_LOG_DIFTIME = "utc_diftime";
    static constexpr const char *SYSTEM_LOG_DEVICE_NAME = "device_name";
    static constexpr const char *SYSTEM_LOG_DEVICE_PATH = "device_path";
    static constexpr const char *AGENT_LOG = "ynx2_operation_agents";
    static constexpr const char *AGENT_LOG_COMMAND_UPDATE_SETTINGS = "UPDATE_SETTING";
    static constexpr const char *LOG_SEPARATOR = "[OperationLogR] ====================";
    static constexpr const char *START_OPERATION_LOG_MESSAGE = "[OperationLogR] Start working.";
    static constexpr const char *WAIT_LOGIN_MESSAGE = "[OperationLogR] Wait user login...";
    static constexpr const char *WAIT_LOGGING_ON_MESSAGE = "[OperationLogR] Wait logging ON...";
    static constexpr const char *CAN_NOT_START_MESSAGE = "[OperationLogR] Can not start by error.";
    static constexpr const char *DETECT_LOGOUT_MESSAGE = "[OperationLogR] Detect logout.";
    static constexpr const char *DETECT_POWER_OFF_MESSAGE = "[OperationLogR] Detect power off.";
    static constexpr int64_t LAST_LOGIN_REWRITE = 60;

    static CYNX2OperationLogPluginR *getCYNX2OperationLogPluginR();
    ~CYNX2OperationLogPluginR() override;

    // The program's life; returns -1 after a start failure, 0 once
    // requestStop() was called (tests).
    int run(void *) override;

    // The steps of run, for tests.
    void recoverLastLogin();
    static void putLastLoginInfo(const std::string &state);
    static std::string lastLoginPath();
    void recordSystemLog(const std::string &command, const std::string &date);
    void recordSystemLog(const std::string &command);
    static void recordSystemLog(CYNX2OperationLogXMLMaker *maker, const std::string &command, const std::string &date);
    // Saves a dirty document (SIGTERM).
    void saveUnsaved();

    static void setClock(const CZQClock *clock);
    static void requestStop();
    static void resetForTesting();

private:
    CYNX2OperationLogPluginR() = default;
    int session();
    void logOff(const std::string &home, const std::string &user);
    void dropDocument();

    std::string mPowerOnTime; // taken at start, written into the first session only
};
