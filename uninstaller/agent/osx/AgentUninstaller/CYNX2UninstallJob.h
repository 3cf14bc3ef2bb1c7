#pragma once
// The uninstall itself, as the window's worker runs it: check the agent's
// configuration, obtain administrator rights, stop the agent, have its stored
// files sent, tell the manager server ("LOG", then "DELETEID"), switch device
// control off and remove the agent's files.
//
// Contract:
// - run() is called once, on the worker thread, and returns when the worker
//   ends; every change to the window goes through UninstallView, whose
//   implementation carries it over to the window's thread.
// - Nothing is removed before "DELETEID" was accepted (or skipped because
//   "LOG" was refused or HelperTool reported "failed"); every failure ends
//   the run with the end button enabled, and nothing is undone.
#include "CYNX2Authorization.h"

#include <functional>
#include <string>
#include <vector>

namespace uninstall {

// The window's elements as the worker changes them.
class UninstallView
{
public:
    virtual ~UninstallView() = default;
    virtual void addProgress(int delta) = 0;
    virtual void setProgress(int value) = 0;
    virtual void setProgressVisible(bool visible) = 0;
    virtual void setResult(const std::string &text) = 0; // the result line's text
    virtual void setResultVisible(bool visible) = 0;
    virtual void setMessage(const std::string &text) = 0;
    virtual void setExecEnabled(bool enabled) = 0;
    virtual void setEndEnabled(bool enabled) = 0;
};

struct UninstallSetup
{
    // <bundle>/Contents/Resources/HelperTool
    std::string helperTool;
    // The launchd prefix of the agent's labels and receipts.
    std::string launchdPrefix;
    // The pauses after stopping the agent (25 s) and between requests (1 s).
    std::function<void(int seconds)> pause;
    bool japanese = false;
};

class CYNX2UninstallJob
{
public:
    static constexpr const char *CONF_DIR = "/usr/local/VelmoMacAgent/conf/";
    static constexpr const char *RM_TOOL = "/bin/rm";
    static constexpr const char *SW_VERS_TOOL = "/usr/bin/sw_vers";
    static constexpr const char *AGENT_DIR_NAME = ".VelmoMacAgent";

    CYNX2UninstallJob(UninstallView &view, UninstallSetup setup);
    void run();

    // The receipt files for the first line of `sw_vers -productVersion`
    // (10.6 and 10.7: the pair under /var/db/receipts), under the system root.
    static std::vector<std::string> receiptPaths(const std::string &productVersion, const std::string &launchdPrefix);
    // The server URL: https://<address>:<port>/velmomacserver
    static std::string serverURL(const std::string &address, const std::string &port);

private:
    bool fail(const std::string &message, bool hideResult);
    void failC(const std::string &result);
    bool firstLine(const std::string &option, std::string &line) const;

    UninstallView &mView;
    UninstallSetup mSetup;
    CYNX2Authorization mAuthorization;
};

} // namespace uninstall
