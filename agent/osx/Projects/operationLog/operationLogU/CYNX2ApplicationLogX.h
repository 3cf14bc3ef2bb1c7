#pragma once
// Records each start and end of an application with a bundle in the user's
// session: RUN_APP at a launch, QUIT_APP at the end of an application whose
// launch it recorded.
//
// Threads: run() scans the processes every cycle on the logger's thread (the
// user's processes whose executable lies in a *.app bundle, new since the
// last scan) and posts launches and ends to the main loop; gotEvent and the
// launched list belong to the main thread. Processes present when the
// logger is built are never reported. The destructor removes the handler
// before anything else goes (see CYNX2AbstractSystemLogX).
#include "CYNX2AbstractSystemLogX.h"
#include "CYNX2UserLoggerRegistry.h"
#include "CYNX2ProcessSource.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

struct LaunchedApplication
{
    ProcessSerialNumber psn;
    std::string bundlePath;
};

// What the scan saw of the process an event names.
struct CYNX2ProcessEvent
{
    ProcessSerialNumber psn;
    std::string executable;
};

class CYNX2ApplicationLogX : public CYNX2AbstractSystemLogX
{
public:
    static constexpr uint32_t APPLICATION_CLASS = fourCharCode("appl");
    static constexpr uint32_t APP_LAUNCHED = 5;
    static constexpr uint32_t APP_TERMINATED = 6;

    static constexpr const char *APPLICATION_LOG = "ynx2_operation_applications";
    static constexpr const char *APPLICATION_LOG_COMMAND = "command";
    static constexpr const char *APPLICATION_LOG_DATE = "collected";
    static constexpr const char *APPLICATION_LOG_DIFTIME = "utc_diftime";
    static constexpr const char *APPLICATION_LOG_PATH = "app_path";
    static constexpr const char *APPLICATION_LOG_COMMAND_LAUNCH = "RUN_APP";
    static constexpr const char *APPLICATION_LOG_COMMAND_QUIT = "QUIT_APP";
    static constexpr const char *GOT_LAUNCH = "[OperationLogU] Launch";
    static constexpr const char *GOT_QUIT = "[OperationLogU] Quit";

    static CZQRunner *newLogger();
    // Takes ownership of `source` (null: the /proc source).
    explicit CYNX2ApplicationLogX(CYNX2EventLoop &loop = CYNX2EventLoop::main(), CYNX2ProcessSource *source = nullptr);
    ~CYNX2ApplicationLogX() override;

    int run(void *) override;
    void gotEvent(const CYNX2Event &event) override;

    LaunchedApplication psnToLaunchedApplication(const CYNX2ProcessEvent &process) const;
    void recordLaunched(const LaunchedApplication &application);
    LaunchedApplication getLaunched(const ProcessSerialNumber &psn) const;
    void deleteLaunched(const LaunchedApplication &application);
    void saveAsXML(const std::string &command, const std::string &path) const;
    const std::vector<LaunchedApplication> &launched() const { return mLaunched; }

private:
    CYNX2LoggerThreadLife mLife;
    void post(uint32_t kind, const ProcessSerialNumber &psn, const std::string &executable);

    std::vector<LaunchedApplication> mLaunched; // main thread
    CYNX2EventLoop &mLoop;
    std::unique_ptr<CYNX2ProcessSource> mSource; // logger thread
    std::set<ProcessSerialNumber> mSeen;         // logger thread
    uid_t mUid;
};
