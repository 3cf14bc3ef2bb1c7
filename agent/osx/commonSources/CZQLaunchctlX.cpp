#include "CZQLaunchctlX.h"

#include "CZQPropertyListX.h"
#include "CZQSystemRoot.h"
#include "CZQToolX.h"
#include "CZQUserAccountX.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

namespace {

std::mutex sLock;
CZQLaunchctlX::Systemd sSystemd;

constexpr const char *LAUNCHCTL_TOOL = "/bin/launchctl";
constexpr const char *SUDO_TOOL = "/usr/bin/sudo";

bool validLabel(const std::string &label)
{
    return !label.empty() && label.size() <= 200 && label.front() != '.' &&
           std::all_of(label.begin(), label.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '.' || c == '-';
           });
}

bool validUser(const std::string &user)
{
    return !user.empty() && user.size() <= 64 && user.front() != '-' &&
           std::all_of(user.begin(), user.end(), [](unsigned char c) {
               return std::isalnum(c) || c == '_' || c == '.' || c == '-';
           });
}

// Runs argv (argv[0] a full path) and waits for it, killing it at the
// time-out. The exit status, or -1 with `why`; `output`, when given, gets
// what it printed.
int run(const std::vector<std::string> &argv, std::string &why, std::string *output = nullptr)
{
    CZQToolX::Result result = CZQToolX::run(argv, output ? 16384 : 0, CZQLaunchctlX::kToolTimeoutMs);
    if (output)
        *output = std::move(result.output);
    switch (result.outcome) {
    case CZQToolX::Result::Exited:
        return result.status;
    case CZQToolX::Result::NotStarted:
        why = argv[0] + " cannot be started: " + std::strerror(result.spawnError);
        return -1;
    case CZQToolX::Result::TimedOut:
        why = argv[0] + " did not answer in time";
        return -1;
    default:
        why = argv[0] + " ended by a signal";
        return -1;
    }
}

bool runOk(const std::vector<std::string> &argv, std::string &why)
{
    const int status = run(argv, why);
    if (status == 0)
        return true;
    if (status > 0) {
        std::string line;
        for (const std::string &arg : argv)
            line += (line.empty() ? "" : " ") + arg;
        why = line + " exited " + std::to_string(status);
    }
    return false;
}

// Starts (or restarts) `unit` through `manager` (systemctl and its scope); a
// failure's `why` ends with systemd's own account of the unit: its state,
// the result and the program's exit status (203: it could not be run).
bool startUnit(std::vector<std::string> manager, const std::string &verb, const std::string &unit, std::string &why)
{
    std::vector<std::string> argv = manager;
    argv.insert(argv.end(), {verb, unit});
    if (runOk(argv, why))
        return true;
    manager.insert(manager.end(),
                   {"show", "-p", "ActiveState", "-p", "SubState", "-p", "Result", "-p", "ExecMainStatus", unit});
    std::string output, showWhy;
    if (run(manager, showWhy, &output) != 0)
        return false;
    std::string account;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
            line.pop_back();
        if (!line.empty())
            account += (account.empty() ? "" : ", ") + line;
    }
    if (!account.empty())
        why += "; systemd says " + account;
    return false;
}

// A word of ExecStart, quoted so systemd takes it whole and literally.
std::string quoteForUnit(const std::string &word)
{
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"')
            out += '\\';
        if (c == '%')
            out += '%';
        if (c == '$')
            out += '$';
        if (c == '\n' || c == '\r')
            c = ' ';
        out += c;
    }
    return out + "\"";
}

bool systemdRunning(const CZQLaunchctlX::Systemd &s, std::string &why)
{
    struct stat info{};
    if (stat(s.runDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        why = "systemd is not running (no " + s.runDir + "), so no job can be loaded";
        return false;
    }
    if (access(s.systemctl.c_str(), X_OK) != 0) {
        why = "no " + s.systemctl + ", so no job can be loaded";
        return false;
    }
    return true;
}

// Written to a temporary name with its final mode and renamed, never through
// a link.
bool writeUnit(const std::string &dir, const std::string &name, const std::string &text, std::string &why)
{
    // The vendor folders may not exist yet; those made here are 0755
    // whatever the installer's umask, as every user's manager reads them.
    for (size_t at = dir.find('/', 1); at != std::string::npos || !dir.empty(); at = dir.find('/', at + 1)) {
        const std::string level = at == std::string::npos ? dir : dir.substr(0, at);
        if (mkdir(level.c_str(), 0755) == 0)
            chmod(level.c_str(), 0755);
        if (at == std::string::npos)
            break;
    }
    const std::string path = dir + "/" + name;
    const std::string temporary = path + ".new";
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    fchmod(fd, 0644);
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        why = "cannot write " + path;
        return false;
    }
    return true;
}

// The display of the user's graphical login session (X11 or Wayland), empty
// when the user has none.
std::string sessionDisplay(uid_t uid)
{
    char **sessions = nullptr;
    const int count = sd_uid_get_sessions(uid, 0, &sessions);
    std::string display;
    for (int i = 0; i < count && display.empty(); ++i) {
        char *value = nullptr;
        if (sd_session_get_display(sessions[i], &value) >= 0 && value != nullptr)
            display = value;
        free(value);
    }
    for (int i = 0; i < count; ++i)
        free(sessions[i]);
    free(sessions);
    // No display recorded with the session: the X server the user runs.
    if (display.empty()) {
        for (int n = 0; n < 64; ++n) {
            struct stat info{};
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            if (lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == uid) {
                display = ":" + std::to_string(n);
                break;
            }
        }
    }
    return display;
}

std::vector<std::string> userSystemctl(const CZQLaunchctlX::Systemd &s, const std::string &user,
                                       std::vector<std::string> words)
{
    std::vector<std::string> argv{s.systemctl, "--user", "-M", user + "@", "--no-ask-password"};
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

bool userUid(const std::string &user, uid_t &uid, std::string &why)
{
    CZQUserAccount account;
    if (!CZQUserAccountX::byName(user, account)) {
        why = "no user " + user;
        return false;
    }
    uid = account.uid;
    return true;
}

std::vector<std::string> launchctlArgv(const std::string &user, std::vector<std::string> words)
{
    std::vector<std::string> argv;
    if (!user.empty())
        argv = {CZQSystemRoot::path(SUDO_TOOL), "-u", user};
    argv.push_back(CZQSystemRoot::path(LAUNCHCTL_TOOL));
    argv.insert(argv.end(), words.begin(), words.end());
    return argv;
}

constexpr char kUnitHeader[] = "# Made from the launchd job ";

// What systemd takes away from the daemon and all it runs (the loggers,
// device control, the asset collector): the system read-only but for the
// agent's own folders, the device records, /tmp (the login hand-off) and
// the units it writes for the user-side logger; no privilege gained by
// exec, no kernel tuning, modules, log, clock or cgroups, no new
// namespaces, only the capabilities it uses (other users' files and
// processes, their programs' names). Homes stay writable: the daemon makes
// each user's agent folder, takes the sent files out of it, and device
// control writes the users' preferences. A private /tmp would hide the
// hand-off file from the user-side logger.
constexpr const char *kDaemonSandbox =
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ReadWritePaths=/usr/local/VelmoMacAgent /var/spool/VelmoMacAgent /var/log/VelmoMacAgent -/var/db /tmp /var/tmp "
    "-/usr/local/lib/systemd -/Library\n"
    "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectControlGroups=yes\n"
    "ProtectClock=yes\nRestrictNamespaces=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\nRestrictRealtime=yes\n"
    "SystemCallArchitectures=native\n"
    "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL CAP_SETUID "
    "CAP_SETGID CAP_SYS_PTRACE CAP_AUDIT_WRITE\n";
// The user-side logger gains no privilege by exec; a user's manager has no
// means to remount or drop capabilities.
constexpr const char *kUserSandbox =
    "NoNewPrivileges=yes\nLockPersonality=yes\nRestrictRealtime=yes\nSystemCallArchitectures=native\n";

bool exists(const std::string &path)
{
    struct stat info{};
    return lstat(path.c_str(), &info) == 0;
}

// Whether `path` is a unit this class wrote: a plain file (no link) that
// begins with its header.
bool madeHere(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat info{};
    char head[sizeof kUnitHeader - 1] = {};
    const bool ours = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                      std::memcmp(head, kUnitHeader, sizeof head) == 0;
    close(fd);
    return ours;
}

// The unit `unit` in the administrator's folder: true when it is one an
// earlier version wrote there (it goes); anything else of its name, and a
// drop-in folder, is the administrator's and is told in `notes`.
bool earlierUnit(const std::string &adminDir, const std::string &unit, std::vector<std::string> *notes)
{
    const std::string path = adminDir + "/" + unit;
    bool ours = false;
    if (exists(path)) {
        ours = madeHere(path);
        if (!ours && notes)
            notes->push_back(path + " is the administrator's (a mask or a unit of its own): left as it is");
    }
    if (exists(path + ".d") && notes)
        notes->push_back(path + ".d holds the administrator's drop-ins: they apply, left as they are");
    return ours;
}

// systemctl's word for the unit's enablement through `manager` ("enabled",
// "disabled", "masked", ...); empty when it says none.
std::string enablement(std::vector<std::string> manager, const std::string &unit)
{
    manager.insert(manager.end(), {"is-enabled", unit});
    std::string output, why;
    run(manager, why, &output);
    const size_t end = output.find_first_of("\r\n");
    output = output.substr(0, end);
    while (!output.empty() && output.back() == ' ')
        output.pop_back();
    return output;
}

bool isMasked(const std::string &state) { return state == "masked" || state == "masked-runtime"; }
bool isEnabled(const std::string &state) { return state == "enabled" || state == "enabled-runtime"; }

// Empty when Debian's policy lets a package start `unit` now, else why
// not: policy-rc.d's 101 forbids it, as deb-systemd-invoke reads it.
std::string policyForbids(const CZQLaunchctlX::Systemd &s, const std::string &unit, const std::string &action)
{
    if (s.policyRcD.empty() || access(s.policyRcD.c_str(), X_OK) != 0)
        return std::string();
    std::string why;
    if (run({s.policyRcD, unit, action}, why) != 101)
        return std::string();
    return s.policyRcD + " forbids " + action + " of " + unit + " (101): not started";
}

} // namespace

void CZQLaunchctlX::setSystemd(const Systemd &systemd)
{
    std::lock_guard<std::mutex> hold(sLock);
    sSystemd = systemd;
}

CZQLaunchctlX::Systemd CZQLaunchctlX::systemd()
{
    std::lock_guard<std::mutex> hold(sLock);
    return sSystemd;
}

bool CZQLaunchctlX::readJob(const std::string &plistPath, Job &job, std::string &why)
{
    std::ifstream in(plistPath, std::ios::binary);
    if (!in) {
        why = "cannot read " + plistPath;
        return false;
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    CZQPropertyListX list;
    std::string parseError;
    if (!CZQPropertyListX::parse(bytes.str(), list, &parseError) || !list.isDictionary()) {
        why = plistPath + " is no property list: " + parseError;
        return false;
    }
    job = Job();
    const CZQPropertyListX *label = list.find("Label");
    if (label == nullptr || !label->isString() || !validLabel(label->text())) {
        why = plistPath + " has no usable Label";
        return false;
    }
    job.label = label->text();
    if (const CZQPropertyListX *args = list.find("ProgramArguments"); args != nullptr && args->isArray()) {
        for (size_t i = 0; i < args->size() && i < 256; ++i)
            if (const CZQPropertyListX *arg = args->at(i); arg->isString())
                job.program.push_back(arg->text());
    }
    if (const CZQPropertyListX *program = list.find("Program"); program != nullptr && program->isString()) {
        if (job.program.empty())
            job.program.push_back(program->text());
        else
            job.program.front() = program->text();
    }
    if (job.program.empty() || job.program.front().empty() || job.program.front().front() != '/') {
        why = plistPath + " names no program by its full path";
        return false;
    }
    const CZQPropertyListX *keepAlive = list.find("KeepAlive");
    const CZQPropertyListX *onDemand = list.find("OnDemand");
    // A KeepAlive dictionary (conditions) still asks for the job to be kept.
    job.keepAlive = (keepAlive != nullptr && (keepAlive->booleanValue() || keepAlive->isDictionary())) ||
                    (onDemand != nullptr && onDemand->type() == CZQPropertyListX::BOOLEAN && !onDemand->booleanValue());
    const CZQPropertyListX *runAtLoad = list.find("RunAtLoad");
    job.runAtLoad = runAtLoad != nullptr && runAtLoad->booleanValue();
    return true;
}

std::string CZQLaunchctlX::unitText(const Job &job, bool userAgent)
{
    std::string exec;
    for (const std::string &word : job.program)
        exec += (exec.empty() ? "" : " ") + quoteForUnit(word);
    std::string text = kUnitHeader + job.label + "; its property list defines it.\n";
    text += "[Unit]\nDescription=" + job.label + "\n";
    if (!userAgent)
        text += "After=network.target\n";
    // A job kept alive is never given up on, however often it ends.
    if (job.keepAlive)
        text += "StartLimitIntervalSec=0\n";
    // "exec": a start succeeds only once the program runs, so a missing
    // program fails the load instead of restarting unseen.
    text += "\n[Service]\nType=exec\nExecStart=" + exec + "\n";
    if (job.keepAlive)
        text += "Restart=always\nRestartSec=1\n";
    text += userAgent ? kUserSandbox : kDaemonSandbox;
    // A stop ends every process the job started (the loggers with the
    // daemon); what must outlive it runs as a service of its own
    // (runOutsideTheService).
    text += "\n[Install]\nWantedBy=" + std::string(userAgent ? "default.target" : "multi-user.target") + "\n";
    return text;
}

bool CZQLaunchctlX::load(const std::string &plistPath, const std::string &user, std::string &why,
                         std::vector<std::string> *notes)
{
    if (!user.empty() && !validUser(user)) {
        why = "bad user name";
        return false;
    }
    if (!CZQSystemRoot::root().empty())
        return runOk(launchctlArgv("", {"load", plistPath}), why);
    const Systemd s = systemd();
    Job job;
    if (!systemdRunning(s, why) || !readJob(plistPath, job, why))
        return false;
    const std::string unit = job.label + ".service";
    if (user.empty()) {
        const bool first = !exists(s.systemUnitDir + "/" + unit);
        const bool earlier = earlierUnit(s.adminSystemUnitDir, unit, notes);
        // An earlier version's enablement carries over to the unit that
        // replaces its own.
        const bool wasEnabled = earlier && isEnabled(enablement({s.systemctl}, unit));
        if (earlier) {
            std::string ignored;
            runOk({s.systemctl, "disable", unit}, ignored);
            if (unlink((s.adminSystemUnitDir + "/" + unit).c_str()) != 0 && errno != ENOENT) {
                why = "cannot delete the earlier unit " + s.adminSystemUnitDir + "/" + unit + ": " + std::strerror(errno);
                return false;
            }
        }
        if (!writeUnit(s.systemUnitDir, unit, unitText(job, false), why) ||
            !runOk({s.systemctl, "daemon-reload"}, why))
            return false;
        const std::string state = enablement({s.systemctl}, unit);
        if (isMasked(state)) {
            if (notes)
                notes->push_back(unit + " is masked: neither enabled nor started");
            return true;
        }
        if ((first && !earlier) || wasEnabled) {
            if (!runOk({s.systemctl, "enable", unit}, why))
                return false;
        } else if (!isEnabled(state)) {
            if (notes)
                notes->push_back(unit + " is " + (state.empty() ? std::string("not enabled") : state) +
                                 ": left so, and not started");
            return true;
        }
        if (const std::string forbidden = policyForbids(s, unit, "restart"); !forbidden.empty()) {
            if (notes)
                notes->push_back(forbidden);
            return true;
        }
        // A load over a running job (an upgrade) restarts it once, on the
        // program now in place.
        return startUnit({s.systemctl}, "restart", unit, why);
    }
    uid_t uid = 0;
    if (!userUid(user, uid, why))
        return false;
    if (earlierUnit(s.adminUserUnitDir, unit, notes))
        unlink((s.adminUserUnitDir + "/" + unit).c_str());
    if (!writeUnit(s.userUnitDir, unit, unitText(job, true), why) ||
        !runOk(userSystemctl(s, user, {"daemon-reload"}), why))
        return false;
    // The administrator (or the user) may mask the logger for a login.
    if (const std::string state = enablement(userSystemctl(s, user, {}), unit); isMasked(state)) {
        if (notes)
            notes->push_back(unit + " is masked for " + user + ": not started");
        return true;
    }
    // The user's manager outlives a login: the display is that of the session
    // now open.
    const std::string display = sessionDisplay(uid);
    if (!display.empty() && !runOk(userSystemctl(s, user, {"set-environment", "DISPLAY=" + display}), why))
        return false;
    // launchd starts a loaded agent when it asks to run at load or be kept.
    if (job.runAtLoad || job.keepAlive)
        return startUnit(userSystemctl(s, user, {}), "start", unit, why);
    return true;
}

bool CZQLaunchctlX::unload(const std::string &plistPath, const std::string &user, std::string &why)
{
    if (!user.empty() && !validUser(user)) {
        why = "bad user name";
        return false;
    }
    if (!CZQSystemRoot::root().empty())
        return runOk(launchctlArgv(user, {"unload", plistPath}), why);
    const Systemd s = systemd();
    if (!systemdRunning(s, why))
        return false;
    Job job;
    if (!readJob(plistPath, job, why)) {
        // A daemon whose list an uninstaller already took is known by the
        // list's name, which is its label.
        const size_t slash = plistPath.rfind('/');
        std::string name = plistPath.substr(slash == std::string::npos ? 0 : slash + 1);
        if (!user.empty() || exists(plistPath) || name.size() <= 6 || name.compare(name.size() - 6, 6, ".plist") != 0)
            return false;
        job.label = name.substr(0, name.size() - 6);
        if (!validLabel(job.label))
            return false;
        why.clear();
    }
    const std::string unit = job.label + ".service";
    if (user.empty()) {
        const bool ours = exists(s.systemUnitDir + "/" + unit);
        const bool earlier = earlierUnit(s.adminSystemUnitDir, unit, nullptr);
        // No unit of the job: it is unloaded already (an uninstaller ran).
        if (!ours && !earlier)
            return true;
        const bool stopped = runOk({s.systemctl, "disable", "--now", unit}, why);
        unlink((s.systemUnitDir + "/" + unit).c_str());
        if (earlier)
            unlink((s.adminSystemUnitDir + "/" + unit).c_str());
        std::string reloadWhy;
        runOk({s.systemctl, "daemon-reload"}, reloadWhy);
        return stopped;
    }
    // The unit file serves every user: only this user's copy stops here.
    return runOk(userSystemctl(s, user, {"stop", unit}), why);
}

bool CZQLaunchctlX::start(const std::string &label, const std::string &user, std::string &why)
{
    if (!validLabel(label) || (!user.empty() && !validUser(user))) {
        why = "bad label or user name";
        return false;
    }
    if (!CZQSystemRoot::root().empty())
        return runOk(launchctlArgv("", {"start", label}), why);
    const Systemd s = systemd();
    if (!systemdRunning(s, why))
        return false;
    if (user.empty())
        return startUnit({s.systemctl}, "start", label + ".service", why);
    // A logger masked for the login stays off (load said so).
    if (isMasked(enablement(userSystemctl(s, user, {}), label + ".service")))
        return true;
    return startUnit(userSystemctl(s, user, {}), "start", label + ".service", why);
}

bool CZQLaunchctlX::unloadForEveryUser(const std::string &plistPath, std::string &why)
{
    if (!CZQSystemRoot::root().empty())
        return true;
    const Systemd s = systemd();
    Job job;
    if (!systemdRunning(s, why) || !readJob(plistPath, job, why))
        return false;
    const std::string unit = job.label + ".service";
    bool stopped = true;
    uid_t *uids = nullptr;
    const int count = sd_get_uids(&uids);
    for (int i = 0; i < count; ++i) {
        CZQUserAccount account;
        if (!CZQUserAccountX::byUid(uids[i], account) || !validUser(account.name))
            continue;
        std::string stopWhy;
        if (!runOk(userSystemctl(s, account.name, {"stop", unit}), stopWhy)) {
            stopped = false;
            why = stopWhy;
        }
    }
    free(uids);
    unlink((s.userUnitDir + "/" + unit).c_str());
    if (earlierUnit(s.adminUserUnitDir, unit, nullptr))
        unlink((s.adminUserUnitDir + "/" + unit).c_str());
    return stopped;
}

bool CZQLaunchctlX::runOutsideTheService(const std::string &label, const std::vector<std::string> &argv,
                                         std::string &why)
{
    if (!validLabel(label) || argv.empty() || argv.front().empty() || argv.front().front() != '/') {
        why = "bad label or program";
        return false;
    }
    const Systemd s = systemd();
    if (!systemdRunning(s, why))
        return false;
    std::vector<std::string> words{s.systemdRun, "--unit=" + label, "--collect", "--quiet", "--service-type=exec", "--"};
    words.insert(words.end(), argv.begin(), argv.end());
    return runOk(words, why);
}
