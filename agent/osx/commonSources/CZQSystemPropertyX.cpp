#include "CZQSystemPropertyX.h"

#include "CYNX2Logger.h"
#include "CZQMachineProfileX.h"
#include "CZQNetworkInterfacesX.h"
#include "CZQSCPreferencesX.h"
#include "CZQSystemRoot.h"
#include "CZQToolX.h"
#include "CZQUserAccountX.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <systemd/sd-login.h>

namespace {

std::atomic<int> sToolTimeoutMs{CZQSystemPropertyX::TOOL_TIMEOUT_MS};

void logError(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
        // No log available: the caller still gets its empty result.
    }
}

enum class ToolRun { Ran, NotStarted, TimedOut };

// Runs `argv` (argv[0] a full path) and collects at most `limit` bytes of its
// standard output, within the tools' time-out; a tool that outlives it is
// killed, gives no output and is logged.
ToolRun runTool(const std::vector<std::string> &argv, size_t limit, std::string &output, int &spawnError)
{
    const int timeoutMs = sToolTimeoutMs.load();
    CZQToolX::Result run = CZQToolX::run(argv, limit, timeoutMs);
    output = std::move(run.output);
    spawnError = run.spawnError;
    switch (run.outcome) {
    case CZQToolX::Result::NotStarted:
        return ToolRun::NotStarted;
    case CZQToolX::Result::TimedOut:
        logError("[SystemProperty] " + argv[0] + " did not end within " + std::to_string(timeoutMs) +
                 " ms and was killed.");
        return ToolRun::TimedOut;
    default:
        return ToolRun::Ran;
    }
}

// The first line of the tool's output, without its line end, at most 255 characters.
std::string firstLine(const std::vector<std::string> &argv)
{
    std::string output;
    int error = 0;
    if (runTool(argv, 4096, output, error) != ToolRun::Ran)
        return std::string();
    std::string line = output.substr(0, output.find('\n'));
    if (line.size() > 255)
        line.resize(255);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The file's bytes, empty when it cannot be read. A /proc file of a process
// that ends while it is read fails the read (ESRCH), which the stream turns
// into an exception: that process is gone, not the listing.
std::string readFile(const std::string &path)
{
    try {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    } catch (const std::exception &) {
        return std::string();
    }
}

std::string hostName()
{
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    return name;
}

// A string value of the system preferences, e.g. ("/System/System", "ComputerName").
std::string systemPreference(const std::string &path, const std::string &key, bool &fileFound)
{
    CZQSCPreferencesX prefs;
    fileFound = prefs.open("VelmoMacAgent");
    const CZQPropertyListX *dict = fileFound ? prefs.getValue(path) : nullptr;
    const CZQPropertyListX *value = dict ? dict->find(key) : nullptr;
    return value && value->isString() ? value->text() : std::string();
}

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A /proc file in one read: the process scans run every 200 ms over every
// process, where a stream per file costs more than the reads themselves.
std::string readProcFile(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool readProcess(pid_t pid, CZQSystemPropertyX::KernelProcess &process)
{
    std::string dir = "/proc/" + std::to_string(pid);
    std::string stat = readProcFile(dir + "/stat");
    // "pid (comm) state ppid ...": the command may itself hold ") ".
    size_t open = stat.find('(');
    size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open)
        return false;
    process.pid = pid;
    process.command = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2)
        return false;
    process.ppid = ppid;
    // Field 22 counts from the pid as field 1; the command took fields 1 and 2.
    {
        const char *field = stat.c_str() + close + 1;
        for (int skipped = 0; skipped < 20 && *field; ++field)
            if (*field == ' ')
                ++skipped;
        process.startTime = std::strtoull(field, nullptr, 10);
    }
    struct stat info{};
    process.uid = ::stat(dir.c_str(), &info) == 0 ? info.st_uid : 0;

    char exe[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), exe, sizeof exe - 1);
    if (n > 0) {
        std::string path(exe, static_cast<size_t>(n));
        const char deleted[] = " (deleted)";
        if (path.size() > sizeof deleted - 1 && path.compare(path.size() - (sizeof deleted - 1), std::string::npos, deleted) == 0)
            path.resize(path.size() - (sizeof deleted - 1));
        process.executable = path;
        process.programName = baseName(path);
    } else {
        std::string cmdline = readFile(dir + "/cmdline");
        std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
        process.programName = argv0.empty() ? process.command : baseName(argv0);
    }
    return true;
}

// One value of an os-release assignment, as the shell would read it: quotes
// removed, backslash escapes undone. False for a value that is not closed,
// longer than 256 bytes or holding control bytes: it names nothing.
bool osReleaseValue(const std::string &raw, std::string &value)
{
    constexpr size_t maxValue = 256;
    value.clear();
    char quote = 0;
    for (size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                value.push_back(c);
        } else if (c == '\\' && i + 1 < raw.size()) {
            const char next = raw[i + 1];
            // Inside double quotes only these lose their backslash.
            if (quote == '"' && next != '"' && next != '\\' && next != '$' && next != '`')
                value.push_back(c);
            value.push_back(next);
            ++i;
        } else if (c == '"' || (c == '\'' && !quote)) {
            quote = quote == c ? 0 : c;
        } else if (!quote && (c == ' ' || c == '\t')) {
            break; // the shell would run the rest as a command
        } else {
            value.push_back(c);
        }
    }
    if (quote || value.size() > maxValue)
        return false;
    for (unsigned char c : value)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

// "NAME VERSION_ID" from the machine's <root>/etc/os-release, the name alone
// without a version; empty without a usable NAME.
std::string osReleaseName()
{
    std::ifstream in(CZQSystemRoot::path(CZQSystemPropertyX::OS_RELEASE_FILE), std::ios::binary);
    std::string name, version;
    std::string line;
    for (int lines = 0; lines < 1000 && std::getline(in, line); ++lines) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const size_t equals = line.find('=');
        if (equals == std::string::npos || line[0] == '#')
            continue;
        const std::string key = line.substr(0, equals);
        if (key != "NAME" && key != "VERSION_ID")
            continue;
        std::string value;
        if (!osReleaseValue(line.substr(equals + 1), value))
            value.clear();
        (key == "NAME" ? name : version) = value; // a later line wins, as in the shell
    }
    if (name.empty())
        return std::string();
    return version.empty() ? name : name + " " + version;
}

bool atLeast(uint32_t threshold) { return CZQSystemPropertyX::getSystemVersionValue() >= threshold; }

} // namespace

namespace {

std::string accountName(uid_t uid)
{
    CZQUserAccount account;
    if (!CZQUserAccountX::byUid(uid, account))
        return std::string();
    // Every supported release reports the login window as its own user.
    if (CZQSystemPropertyX::is1015orLater() && account.name == "loginwindow")
        return std::string();
    return account.name;
}

// The display number of an X socket name ("X0" -> 0), or -1.
long displayNumber(const std::string &name)
{
    if (name.size() < 2 || name.size() > 7 || name[0] != 'X')
        return -1;
    long number = 0;
    for (size_t i = 1; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9')
            return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

} // namespace

CZQSystemPropertyX::SeatSession CZQSystemPropertyX::activeSeatSession()
{
    SeatSession answer;
    char *session = nullptr;
    if (sd_seat_get_active("seat0", &session, nullptr) < 0 || session == nullptr) {
        free(session);
        return answer;
    }
    uid_t uid = 0;
    char *sessionClass = nullptr;
    if (sd_session_get_uid(session, &uid) >= 0) {
        const bool greeter = sd_session_get_class(session, &sessionClass) >= 0 && sessionClass != nullptr &&
                             std::strcmp(sessionClass, "greeter") == 0;
        answer.state = greeter ? SeatSession::GREETER : SeatSession::USER;
        answer.uid = uid;
    }
    free(sessionClass);
    free(session);
    return answer;
}

std::string CZQSystemPropertyX::consoleUserFrom(const SeatSession &seat, const std::string &displaySocketDir)
{
    if (seat.state == SeatSession::USER)
        return accountName(seat.uid);
    if (seat.state == SeatSession::GREETER)
        return std::string();
    // No seat answer: the X server hands its socket to the user who started
    // it (a root-run server keeps it root's, which tells nothing).
    std::vector<std::pair<long, uid_t>> displays;
    std::error_code error;
    std::filesystem::directory_iterator it(displaySocketDir, error), end;
    for (int entries = 0; !error && it != end && entries < 1000; it.increment(error), ++entries) {
        const long number = displayNumber(it->path().filename().string());
        struct stat info{};
        if (number < 0 || lstat(it->path().c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid == 0)
            continue;
        displays.emplace_back(number, info.st_uid);
    }
    if (displays.empty())
        return std::string();
    return accountName(std::min_element(displays.begin(), displays.end())->second);
}

std::string CZQSystemPropertyX::getLoginUserName()
{
    if (!CZQSystemRoot::root().empty()) {
        struct stat info{};
        if (stat(CZQSystemRoot::path(CONSOLE_DEVICE).c_str(), &info) != 0)
            return std::string();
        return accountName(info.st_uid);
    }
    return consoleUserFrom(activeSeatSession(), X_DISPLAY_SOCKETS);
}

std::string CZQSystemPropertyX::getComputerName()
{
    bool fileFound = false;
    std::string name = systemPreference("/System/System", "ComputerName", fileFound);
    return fileFound ? name : hostName();
}

std::string CZQSystemPropertyX::getLocalHostName()
{
    bool fileFound = false;
    std::string name = systemPreference("/System/Network/HostNames", "LocalHostName", fileFound);
    if (fileFound)
        return name;
    name = hostName();
    return name.substr(0, name.find('.'));
}

void CZQSystemPropertyX::setToolTimeout(int milliseconds) { sToolTimeoutMs = std::max(milliseconds, 0); }

std::string CZQSystemPropertyX::getOSName()
{
    std::string tool = CZQSystemRoot::path(SW_VERS_TOOL);
    std::string name = firstLine({tool, "-productName"});
    std::string version = firstLine({tool, "-productVersion"});
    if (!name.empty() && !version.empty())
        return name + " " + version;
    // Not a Mac (or sw_vers has no answer): the machine says what it runs.
    return osReleaseName();
}

bool CZQSystemPropertyX::getNetworkServicePriority(std::list<std::string> &devices)
{
    CZQSCPreferencesX prefs;
    if (!prefs.open("VelmoMacAgent"))
        return false;
    std::string currentSet = prefs.currentSet();
    if (currentSet.empty())
        return false;
    const CZQPropertyListX *ipv4 = prefs.getValue(currentSet + "/Network/Global/IPv4");
    const CZQPropertyListX *order = ipv4 ? ipv4->find("ServiceOrder") : nullptr;
    if (!order || !order->isArray())
        return false;
    for (size_t i = 0; i < order->size(); ++i) {
        const CZQPropertyListX *id = order->at(i);
        if (!id->isString())
            return false;
        std::string link = prefs.getLink(currentSet + "/Network/Service/" + id->text());
        if (link.empty())
            return false;
        const CZQPropertyListX *service = prefs.getValue(link);
        const CZQPropertyListX *interface = service ? service->find("Interface") : nullptr;
        if (!interface || !interface->isDictionary())
            return false;
        const CZQPropertyListX *device = interface->find("DeviceName");
        if (device && device->isString() && !device->text().empty())
            devices.push_back(device->text());
    }
    return true;
}

bool CZQSystemPropertyX::readSystemProfile(const std::string &type, std::string &output)
{
    if (type.size() > 255)
        return false;
    std::vector<std::string> argv = {CZQSystemRoot::path(SYSTEM_PROFILER_TOOL), type, "-xml"};
    // Linux has no such tool: the machine's own files tell what it would.
    // Under a system root a test's stand-in tool answers where there is one.
    if (CZQSystemRoot::root().empty() || access(argv[0].c_str(), F_OK) != 0) {
        output = CZQMachineProfileX::report(type);
        if (output.size() > MAX_PROFILE_BYTES)
            output.resize(MAX_PROFILE_BYTES);
        return !output.empty();
    }
    for (int attempt = 0; attempt < 10; ++attempt) {
        int error = 0;
        const ToolRun run = runTool(argv, MAX_PROFILE_BYTES, output, error);
        if (run == ToolRun::Ran)
            return !output.empty();
        // A tool that is not there will not appear by waiting, and one that
        // hung would hang again.
        if (run == ToolRun::TimedOut || error == ENOENT || error == EACCES)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
}

bool CZQSystemPropertyX::getSystemProfileBasics(const std::string &xml, CZQPropertyListX &items, int &count)
{
    CZQPropertyListX report;
    if (!CZQPropertyListX::parse(xml, report))
        return false;
    const CZQPropertyListX *first = report.at(0);
    const CZQPropertyListX *found = first ? first->find("_items") : nullptr;
    if (!found || !found->isArray() || found->size() == 0)
        return false;
    items = *found;
    count = static_cast<int>(found->size());
    return true;
}

bool CZQSystemPropertyX::findIPAddress(const std::string &device, const CZQPropertyListX &items, int count,
                                       std::string &address)
{
    for (int i = 0; i < count; ++i) {
        const CZQPropertyListX *item = items.at(static_cast<size_t>(i));
        if (!item)
            break;
        const CZQPropertyListX *interface = item->find("interface");
        const CZQPropertyListX *addresses = item->find("ip_address");
        if (!interface || !interface->isString() || !addresses || !addresses->isArray() || addresses->size() == 0)
            continue;
        if (interface->text() != device)
            continue;
        const CZQPropertyListX *first = addresses->at(0);
        if (!first->isString())
            continue;
        address = first->text();
        return true;
    }
    return false;
}

std::string CZQSystemPropertyX::getCurrentIP()
{
    // Without the service order or the network report (every Linux machine)
    // the machine's own route table and interfaces answer.
    std::list<std::string> devices;
    if (!getNetworkServicePriority(devices))
        return CZQNetworkInterfacesX::currentAddress();
    std::string xml;
    if (!readSystemProfile(NETWORK_PROFILE, xml))
        return CZQNetworkInterfacesX::currentAddress();
    CZQPropertyListX items;
    int count = 0;
    if (!getSystemProfileBasics(xml, items, count))
        return CZQNetworkInterfacesX::currentAddress();
    for (const std::string &device : devices) {
        std::string address;
        if (findIPAddress(device, items, count, address))
            return address;
    }
    return std::string();
}

namespace {

bool listProcesses(std::vector<CZQSystemPropertyX::KernelProcess> &processes, const uid_t *owner)
{
    DIR *proc = opendir("/proc");
    if (!proc)
        return false;
    processes.clear();
    while (dirent *entry = readdir(proc)) {
        char *end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0')
            continue;
        struct stat info{};
        if (owner && (fstatat(dirfd(proc), entry->d_name, &info, 0) != 0 || info.st_uid != *owner))
            continue;
        CZQSystemPropertyX::KernelProcess process;
        // A process may end between the listing and the read; it is simply
        // absent. One that changed its owner meanwhile is left out too.
        if (readProcess(static_cast<pid_t>(pid), process) && (!owner || process.uid == *owner))
            processes.push_back(std::move(process));
    }
    closedir(proc);
    std::sort(processes.begin(), processes.end(),
              [](const CZQSystemPropertyX::KernelProcess &a, const CZQSystemPropertyX::KernelProcess &b) {
                  return a.pid < b.pid;
              });
    return true;
}

} // namespace

bool CZQSystemPropertyX::getBSDProcessList(std::vector<KernelProcess> &processes)
{
    return listProcesses(processes, nullptr);
}

bool CZQSystemPropertyX::getBSDProcessList(std::vector<KernelProcess> &processes, uid_t owner)
{
    return listProcesses(processes, &owner);
}

std::string CZQSystemPropertyX::getCurrentProcessName()
{
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return std::string();
    return baseName(std::string(exe, static_cast<size_t>(n)));
}

bool CZQSystemPropertyX::getPID(const std::string &name, pid_t &pid, pid_t &ppid)
{
    std::string wanted = name.empty() ? getCurrentProcessName() : name;
    if (wanted.empty())
        return false;
    std::vector<KernelProcess> processes;
    if (!getBSDProcessList(processes))
        return false;
    for (const KernelProcess &process : processes) {
        if (process.programName != wanted)
            continue;
        if (ppid == -1) {
            pid = process.pid;
            ppid = process.ppid;
            return true;
        }
        if (process.ppid == ppid) {
            pid = process.pid;
            return true;
        }
    }
    return false;
}

std::string CZQSystemPropertyX::getProcessName(pid_t pid)
{
    KernelProcess process;
    if (pid <= 0 || !readProcess(pid, process))
        return std::string();
    return process.command;
}

uint32_t CZQSystemPropertyX::getSystemVersionValue()
{
    // The running system does not change under a process: read the version
    // once per system root (tests switch roots).
    static std::mutex cacheMutex;
    static std::string cachedRoot;
    static std::optional<uint32_t> cached;
    std::string root = CZQSystemRoot::root();
    std::lock_guard<std::mutex> lock(cacheMutex);
    if (cached && cachedRoot == root)
        return *cached;

    uint32_t value = UNKNOWN_SYSTEM_VERSION;
    CZQPropertyListX plist;
    unsigned major = 0, minor = 0;
    if (CZQPropertyListX::parse(readFile(CZQSystemRoot::path(SYSTEM_VERSION_FILE)), plist)) {
        const CZQPropertyListX *version = plist.find("ProductVersion");
        if (version && std::sscanf(version->text().c_str(), "%u.%u", &major, &minor) >= 1)
            value = static_cast<uint32_t>(uint64_t(major) * 65536u + minor);
    }
    cachedRoot = root;
    cached = value;
    return value;
}

bool CZQSystemPropertyX::is104orLater() { return atLeast(0x1040); }
bool CZQSystemPropertyX::is105orLater() { return atLeast(0x1050); }
bool CZQSystemPropertyX::is106orLater() { return atLeast(0x1060); }
bool CZQSystemPropertyX::is107orLater() { return atLeast(0x1070); }
bool CZQSystemPropertyX::is108orLater() { return atLeast(0x1080); }
bool CZQSystemPropertyX::is109orLater() { return atLeast(0x1090); }
bool CZQSystemPropertyX::is1010orLater() { return atLeast(0x10A0); }
bool CZQSystemPropertyX::is1011orLater() { return atLeast(0x10B0); }
bool CZQSystemPropertyX::is1012orLater() { return atLeast(0x10C0); }
bool CZQSystemPropertyX::is1013orLater() { return atLeast(0x10D0); }
bool CZQSystemPropertyX::is1014orLater() { return atLeast(0x10E0); }
bool CZQSystemPropertyX::is1015orLater() { return atLeast(0x10F0); }
bool CZQSystemPropertyX::getIsX64() { return is104orLater(); }
