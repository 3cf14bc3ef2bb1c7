/*
 * Carries out the uninstall as one straight sequence: read the agent's configuration, get the
 * rights, stop the agent, send the stored files and the notices to the server, then delete the
 * agent's files. run() shows each stage in the view and leaves early when a required step fails.
 * No file is deleted until the server stages are over, so an early exit leaves the agent's files
 * in place. The configuration values are reused by position in the later stages.
 */
#include "CYNX2UninstallJob.h"

#include "CZQLaunchctlX.h"

#include "CYNX2Settings.h"
#include "CZQSystemRoot.h"
#include "CZQUserAccountX.h"
#include "UninstallNetSender.h"
#include "UninstallTexts.h"
#include "UninstallXMLCreater.h"
#include "UninstallXMLReader.h"
#include "CYNX2XMLNodeCreater.h"
#include "YNX2AgentParts.h"

#include <optional>

#include <sys/stat.h>

namespace uninstall {

namespace {

constexpr size_t kMaxOSName = 127;

std::string confFile(const char *name) { return CZQSystemRoot::path(std::string(CYNX2UninstallJob::CONF_DIR) + name); }

} // namespace

CYNX2UninstallJob::CYNX2UninstallJob(UninstallView &view, UninstallSetup setup) : mView(view), mSetup(std::move(setup))
{
    // An empty pause gets a real sleep, so run() can call it unchecked; a caller that passes its
    // own decides how long the waits take.
    if (!mSetup.pause)
        mSetup.pause = [](int seconds) { ::sleep(static_cast<unsigned>(seconds)); };
}

std::string CYNX2UninstallJob::serverURL(const std::string &address, const std::string &port)
{
    return "https://" + address + ":" + port + "/velmomacserver";
}

std::vector<std::string> CYNX2UninstallJob::receiptPaths(const std::string &productVersion,
                                                         const std::string &launchdPrefix)
{
    // Cuts at the second dot: "10.7.5" has dots at 2 and 4 and gives "10.7". With fewer than two
    // dots `second` is npos and the whole text is kept, so "10.6" matches too. An empty version
    // falls through to the /Library/Receipts path.
    const size_t first = productVersion.find('.');
    const size_t second = first == std::string::npos ? std::string::npos : productVersion.find('.', first + 1);
    const std::string majorMinor = productVersion.substr(0, second);
    if (majorMinor == "10.6" || majorMinor == "10.7") {
        const std::string base = "/var/db/receipts/" + launchdPrefix + ".VelmoMac.Agent.pkg";
        return {CZQSystemRoot::path(base + ".bom"), CZQSystemRoot::path(base + ".plist")};
    }
    return {CZQSystemRoot::path("/Library/Receipts/VelmoMacAgent.pkg")};
}

// False only when the tool did not start. Its exit status is not looked at, so a tool that prints
// nothing gives true and an empty line.
bool CYNX2UninstallJob::firstLine(const std::string &option, std::string &line) const
{
    std::string output;
    const ChildResult result = runChild({CZQSystemRoot::path(SW_VERS_TOOL), option}, &output);
    if (!result.launched)
        return false;
    line = output.substr(0, output.find('\n'));
    return true;
}

// Leaves the view so that the run can only be ended, not started again. It does not touch the
// rights, which suits the checks made before obtain().
bool CYNX2UninstallJob::fail(const std::string &message, bool hideResult)
{
    mView.setProgressVisible(false);
    mView.setExecEnabled(false);
    mView.setEndEnabled(true);
    if (hideResult)
        mView.setResultVisible(false);
    mView.setMessage(message);
    return false;
}

// For failures once the rights are held: the general message comes from fail(), the particular
// reason goes to the result, and the grant ends.
void CYNX2UninstallJob::failC(const std::string &result)
{
    fail(uninstall::text(Text::Failed, mSetup.japanese), true);
    mView.setResult(result);
    mAuthorization.release();
}

void CYNX2UninstallJob::run()
{
    const bool jp = mSetup.japanese;
    auto say = [jp](Text which) { return std::string(uninstall::text(which, jp)); };

    // 1, 2: the configuration.
    mView.setResultVisible(true);
    mView.setResult(say(Text::CheckingConfiguration));
    // system.conf stands for the whole installation; without it the run ends before any value is
    // read.
    struct stat st{};
    if (::stat(confFile("system.conf").c_str(), &st) != 0) {
        fail(say(Text::NotInstalled), true);
        return;
    }
    struct Value {
        const char *file;
        const char *key;
        Text missing;
        std::string value;
    };
    // Later steps pick these by index: 0 and 1 build the URL, 2 to 4 go into both notices. A row
    // added anywhere but at the end shifts them.
    Value values[] = {
        {"environment.conf", "server_address", Text::NoServerURL, {}},
        {"environment.conf", "port_number", Text::NoServerPort, {}},
        {"system.conf", "computer_id", Text::NoComputerID, {}},
        {"system.conf", "agent_id", Text::NoAgentID, {}},
        {"version.conf", "agent_version", Text::NoAgentVersion, {}},
    };
    for (Value &v : values) {
        const auto found = CYNX2XMLReader::XMLFilePath(confFile(v.file), CYNX2XMLNodeCreater::rootNodeName("ynx2_system", v.key));
        // The first value not found ends the run with its own message, before any rights are asked
        // for.
        if (!found) {
            fail(say(v.missing), false);
            return;
        }
        v.value = *found;
    }

    // 3: rights.
    mView.addProgress(10);
    mView.setResult(say(Text::CheckingSavedFiles));
    // A refusal is not final: execution is enabled again for another try, and nothing on the
    // computer has been changed yet.
    if (!mAuthorization.obtain()) {
        mView.setExecEnabled(true);
        mView.setEndEnabled(true);
        mView.setResultVisible(false);
        return;
    }

    // 4, 5: stop the agent.
    const std::string url = serverURL(values[0].value, values[1].value);
    std::string consoleUser;
    YNX2AgentParts::getLoginUserName(consoleUser);
    const std::string prefix = mSetup.launchdPrefix;
    const std::string loggerPlist = CZQSystemRoot::path("/Library/LaunchAgents/" + prefix + ".VelmoMac.plugin.OperationLogU64.plist");
    // The logger is a per-user launch agent, so it is unloaded for a named user and skipped when
    // there is none. The outcome does not affect the run.
    if (!consoleUser.empty()) {
        std::string ignored;
        CZQLaunchctlX::unload(loggerPlist, consoleUser, ignored);
    }
    const ChildResult unload = mAuthorization.execute({mSetup.helperTool, "unload"}, true);
    mView.addProgress(10);
    mView.setResult(say(Text::StoppingAgent));
    mSetup.pause(25);
    // Here and after "send", what ends the run is a helper that did not start; its exit status is
    // not consulted.
    if (!unload.launched) {
        mView.setEndEnabled(true);
        mView.setExecEnabled(false);
        mView.setResult(say(Text::AuthorizationError));
        mAuthorization.release();
        return;
    }

    // 6: the stored files.
    mView.addProgress(10);
    mView.setResult(say(Text::TransferringLogFiles));
    std::string helperOutput;
    const ChildResult send = mAuthorization.execute({mSetup.helperTool, "send"}, true, &helperOutput);
    if (!send.launched) {
        mView.setProgressVisible(false);
        mView.setEndEnabled(true);
        mView.setExecEnabled(false);
        mView.setResult(say(Text::HelperToolError));
        mAuthorization.release();
        return;
    }

    // Only output that is exactly "failed" skips both notices; the run then goes straight on to
    // the removal.
    if (helperOutput != "failed") {
        // 7: what the notice says about this computer.
        mSetup.pause(1);
        mView.addProgress(10);
        mView.setResult(say(Text::GettingInformation));
        std::string productName, productVersion;
        if (!firstLine("-productName", productName)) {
            failC(say(Text::NoOSName));
            return;
        }
        if (!firstLine("-productVersion", productVersion)) {
            failC(say(Text::NoVersion));
            return;
        }
        // "macOS" and "10.15.7" give "macOS 10.15.7". The cut at 127 bytes is made at the end, so
        // a long name loses the version first.
        const std::string osName = (productName + " " + productVersion).substr(0, kMaxOSName);

        // 8, 9: the notice.
        std::string hostName, ip;
        YNX2AgentParts::getLocalHostName(hostName);
        YNX2AgentParts::getCurrentIPAddress(ip);
        const std::string body = CYNX2XMLCreater::computerName(hostName, osName, consoleUser, ip);
        mView.addProgress(10);
        mView.setResult(say(Text::TransferringUninstallLogs));
        const bool logged = CYNX2NetSender::sendSystemIdentifies(url, "LOG", values[2].value, values[3].value,
                                                                 values[4].value, osName, hostName, body);
        // A log notice that did not go through skips DELETEID but not the removal. Once it has
        // gone through, a refused DELETEID ends the run, with the agent stopped and its files
        // still there.
        if (logged) {
            mSetup.pause(1);
            mView.addProgress(10);
            mView.setResult(say(Text::RemovingAgent));
            if (!CYNX2NetSender::sendSystemIdentifies(url, "DELETEID", values[2].value, values[3].value,
                                                      values[4].value, std::nullopt, std::nullopt, std::nullopt)) {
                failC(say(Text::DeleteIDRefused));
                return;
            }
        }
    }

    // 10: removal with rights. Device control goes off first, by the tool in
    // the plug-in folder the daemon runs it from.
    const std::string rm = CZQSystemRoot::path(RM_TOOL);
    // The results of the removal commands are not consulted, so one that fails does not hold up
    // those after it.
    mAuthorization.execute({CYNX2Settings::getPluginDir() + "Kavdel64", "device_flg", "0", "device_cd_dvd", "0",
                            "device_other", "0"},
                           true);
    // -f makes a missing plist no error, so all the names can be tried on any installation.
    for (const std::string &plist : {"/Library/LaunchDaemons/" + prefix + ".VelmoMac.Agent.plist",
                                     "/Library/LaunchAgents/" + prefix + ".VelmoMac.plugin.OperationLogU.plist",
                                     "/Library/LaunchDaemons/" + prefix + ".VelmoMac.Agent64.plist",
                                     "/Library/LaunchAgents/" + prefix + ".VelmoMac.plugin.OperationLogU64.plist"})
        mAuthorization.execute({rm, "-f", "--", CZQSystemRoot::path(plist)}, false);
    // Asked again because the earlier version is local to the block above, which may have been
    // skipped. If the tool does not start, this stays empty and receiptPaths() picks its default.
    std::string version;
    firstLine("-productVersion", version);
    std::vector<std::string> removed = {CZQSystemRoot::path("/usr/local/VelmoMacAgent"),
                                        CZQSystemRoot::path("/var/spool/VelmoMacAgent"),
                                        CZQSystemRoot::path("/var/log/VelmoMacAgent")};
    for (const std::string &receipt : receiptPaths(version, prefix))
        removed.push_back(receipt);
    for (const std::string &path : removed)
        mAuthorization.execute({rm, "-Rf", "--", path}, false);

    // 11: every user's agent folder, with the rights of whoever runs this.
    for (const CZQUserAccount &account : CZQUserAccountX::listUsers())
        runChild({rm, "-Rf", "--", account.home + "/" + AGENT_DIR_NAME});

    // 12.
    mView.setProgress(100);
    // The steps added so far come to 30, 50 or 60, depending on the notices, which is why the
    // progress is set to 100 and not added to.
    mView.setProgressVisible(false);
    mView.setExecEnabled(false);
    mView.setEndEnabled(true);
    mView.setResultVisible(false);
    mView.setMessage(say(Text::Finished));
    // Every way out after a successful obtain() ends the grant, this one included.
    mAuthorization.release();
}

} // namespace uninstall
