#include "CZQCFUtilsX.h"
#include "CZQNetworkInterfacesX.h"
#include "CZQSystemPropertyX.h"
#include "TempSystemRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <vector>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(AGENT_COMMON_TESTS_DIR) / "fixtures";

std::string fixture(const std::filesystem::path &path) { return TempSystemRoot::read(path.string()); }

void installTool(const TempSystemRoot &root, const char *built, const std::string &at)
{
    root.mkdir(std::filesystem::path(at).parent_path().string());
    std::filesystem::create_symlink(built, root.path(at));
}

std::string systemVersionPlist(const std::string &name, const std::string &version)
{
    CZQPropertyListX plist = CZQPropertyListX::dictionary();
    plist.set("ProductBuildVersion", CZQPropertyListX::string("18G103"));
    plist.set("ProductName", CZQPropertyListX::string(name));
    plist.set("ProductVersion", CZQPropertyListX::string(version));
    return plist.toXML();
}

} // namespace

TEST(CZQSystemPropertyX, ServiceOrderListsDeviceNamesAndPassesOverServicesWithoutOne)
{
    TempSystemRoot root;
    std::list<std::string> devices;
    EXPECT_FALSE(CZQSystemPropertyX::getNetworkServicePriority(devices)) << "no preferences file";

    root.write("/Library/Preferences/SystemConfiguration/preferences.plist", fixture(kFixtures / "preferences.plist"));
    ASSERT_TRUE(CZQSystemPropertyX::getNetworkServicePriority(devices));
    EXPECT_EQ(devices, (std::list<std::string>{"en1", "en0"})) << "the VPN service has no device and is skipped";
}

TEST(CZQSystemPropertyX, CurrentIPIsThatOfTheFirstServiceInOrderWithAnAddress)
{
    struct Case {
        const char *name;
        bool preferences;
        bool tool;
        const char *report; // fixture file of the fake tool, null for none
        const char *expected; // null: the machine's own route table and interfaces answer
    };
    const Case cases[] = {
        {"wifi and ethernet up", true, true, "SPNetworkDataType.xml", "192.168.1.23"},
        {"wifi off", true, true, "SPNetworkDataType-wifi-off.xml", "10.0.0.5"},
        {"no network report", true, true, nullptr, nullptr},
        {"no service order", false, true, "SPNetworkDataType.xml", nullptr},
        {"no system_profiler", true, false, "SPNetworkDataType.xml", nullptr},
    };
    for (const Case &c : cases) {
        TempSystemRoot root;
        root.mkdir("/fake");
        root.mkdir("/fixtures/system_profiler"); // without it the fake reports this machine
        if (c.preferences)
            root.write("/Library/Preferences/SystemConfiguration/preferences.plist",
                       fixture(kFixtures / "preferences.plist"));
        if (c.tool)
            installTool(root, FAKE_SYSTEM_PROFILER, "/usr/sbin/system_profiler");
        if (c.report)
            root.write("/fixtures/system_profiler/SPNetworkDataType.xml",
                       fixture(std::filesystem::path(FAKE_SYSTEM_PROFILER_FIXTURES) / c.report));
        const std::string expected = c.expected ? c.expected : CZQNetworkInterfacesX::currentAddress();
        EXPECT_EQ(CZQSystemPropertyX::getCurrentIP(), expected) << c.name;
        if (c.preferences && c.tool) {
            EXPECT_EQ(TempSystemRoot::read(root.path("/fake/system_profiler.args")), "SPNetworkDataType\t-xml\n")
                << c.name;
        }
    }
}

TEST(CZQSystemPropertyX, SystemProfileBasicsNeedItems)
{
    CZQPropertyListX items;
    int count = 0;
    const std::string empty = CZQPropertyListX::array().toXML();
    EXPECT_FALSE(CZQSystemPropertyX::getSystemProfileBasics(empty, items, count));
    EXPECT_FALSE(CZQSystemPropertyX::getSystemProfileBasics("<plist><array><dict>", items, count));

    CZQPropertyListX report = CZQPropertyListX::array();
    report.append(CZQPropertyListX::dictionary()).set("_items", CZQPropertyListX::array());
    EXPECT_FALSE(CZQSystemPropertyX::getSystemProfileBasics(report.toXML(), items, count)) << "empty _items";

    const std::string network = fixture(std::filesystem::path(FAKE_SYSTEM_PROFILER_FIXTURES) / "SPNetworkDataType.xml");
    ASSERT_TRUE(CZQSystemPropertyX::getSystemProfileBasics(network, items, count));
    EXPECT_EQ(count, 3);
    std::string address;
    EXPECT_FALSE(CZQSystemPropertyX::findIPAddress("en3", items, count, address)) << "no ip_address";
    EXPECT_TRUE(CZQSystemPropertyX::findIPAddress("en0", items, count, address));
    EXPECT_EQ(address, "10.0.0.5");
}

TEST(CZQSystemPropertyX, OSNameJoinsProductNameAndVersionFromSwVers)
{
    TempSystemRoot root;
    EXPECT_EQ(CZQSystemPropertyX::getOSName(), "") << "sw_vers cannot be run and there is no os-release";

    installTool(root, FAKE_SW_VERS, "/usr/bin/sw_vers");
    root.write("/System/Library/CoreServices/SystemVersion.plist", systemVersionPlist("Mac OS X", "10.14.6"));
    root.mkdir("/fake");
    EXPECT_EQ(CZQSystemPropertyX::getOSName(), "Mac OS X 10.14.6");
    EXPECT_EQ(TempSystemRoot::read(root.path("/fake/sw_vers.args")), "-productName\n-productVersion\n");
}

TEST(CZQSystemPropertyX, OSNameComesFromTheMachinesOsReleaseWhenSwVersHasNoAnswer)
{
    const std::string debian = "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                               "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\nID=debian\n";
    enum Tool { NoTool, Answers, NoVersion, Hangs };
    struct Case {
        const char *name;
        Tool tool;
        std::string osRelease; // "-": no file
        const char *expected;
    };
    const Case cases[] = {
        {"no sw_vers, quoted values", NoTool, debian, "Debian GNU/Linux 12"},
        {"unquoted values, CRLF lines", NoTool, "NAME=Fedora\r\nVERSION_ID=39\r\n", "Fedora 39"},
        {"no VERSION_ID: the name alone", NoTool, "NAME='Arch Linux'\nID=arch\n", "Arch Linux"},
        {"escapes undone", NoTool, "NAME=\"My \\\"Best\\\" \\$OS \\\\ \\n\"\nVERSION_ID=1\\.0\n",
         "My \"Best\" $OS \\ \\n 1.0"},
        {"comments skipped, a later line wins", NoTool, "#NAME=Commented\nNAME=Old\nNAME=New\nVERSION_ID=2\n", "New 2"},
        {"a control byte refuses the name", NoTool, "NAME=\"Bad\x1b[31m\"\nVERSION_ID=1\n", ""},
        {"a control byte refuses the version", NoTool, "NAME=Good\nVERSION_ID=\"1\x07\"\n", "Good"},
        {"a value over 256 bytes is refused", NoTool, "NAME=" + std::string(257, 'a') + "\nVERSION_ID=1\n", ""},
        {"256 bytes still pass", NoTool, "NAME=" + std::string(256, 'a') + "\n", nullptr},
        {"an unclosed quote is refused", NoTool, "NAME=\"Debian\nVERSION_ID=12\n", ""},
        {"no os-release either", NoTool, "-", ""},
        {"sw_vers answers first", Answers, debian, "Mac OS X 10.14.6"},
        {"sw_vers without a version", NoVersion, debian, "Debian GNU/Linux 12"},
        {"sw_vers hangs", Hangs, debian, "Debian GNU/Linux 12"},
    };
    for (const Case &c : cases) {
        // Only the hung tool is cut short: a loaded machine must not take an
        // answering tool for a hung one.
        CZQSystemPropertyX::setToolTimeout(c.tool == Hangs ? 300 : CZQSystemPropertyX::TOOL_TIMEOUT_MS);
        TempSystemRoot root;
        root.mkdir("/fake");
        root.mkdir("/var/log/VelmoMacAgent");
        if (c.osRelease != "-")
            root.write("/etc/os-release", c.osRelease);
        if (c.tool != NoTool) {
            installTool(root, FAKE_SW_VERS, "/usr/bin/sw_vers");
            root.write("/System/Library/CoreServices/SystemVersion.plist",
                       systemVersionPlist("Mac OS X", c.tool == NoVersion ? "" : "10.14.6"));
        }
        if (c.tool == Hangs)
            root.write("/fake/sw_vers.hang", "");
        const std::string expected = c.expected ? c.expected : std::string(256, 'a');
        EXPECT_EQ(CZQSystemPropertyX::getOSName(), expected) << c.name;
    }
    CZQSystemPropertyX::setToolTimeout(CZQSystemPropertyX::TOOL_TIMEOUT_MS);
}

TEST(CZQSystemPropertyX, HungToolIsKilledReapedAndLoggedAsOneThatCannotBeRun)
{
    TempSystemRoot root;
    installTool(root, FAKE_SW_VERS, "/usr/bin/sw_vers");
    installTool(root, FAKE_SYSTEM_PROFILER, "/usr/sbin/system_profiler");
    root.write("/System/Library/CoreServices/SystemVersion.plist", systemVersionPlist("Mac OS X", "10.14.6"));
    root.write("/fixtures/system_profiler/SPNetworkDataType.xml",
               fixture(std::filesystem::path(FAKE_SYSTEM_PROFILER_FIXTURES) / "SPNetworkDataType.xml"));
    root.write("/fake/sw_vers.hang", "");
    root.write("/fake/system_profiler.hang", "");
    root.mkdir("/var/log/VelmoMacAgent");
    CZQSystemPropertyX::setToolTimeout(500);

    EXPECT_EQ(CZQSystemPropertyX::getOSName(), "");
    std::string output;
    EXPECT_FALSE(CZQSystemPropertyX::readSystemProfile(CZQSystemPropertyX::NETWORK_PROFILE, output));
    // A loaded machine may kill the tool before it records its call; it is
    // never started twice.
    const std::string calls = TempSystemRoot::read(root.path("/fake/system_profiler.args"));
    EXPECT_LE(std::count(calls.begin(), calls.end(), '\n'), 1) << "a hung tool is not tried again";
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << "every tool was reaped";
    const std::string log = TempSystemRoot::read(root.path("/var/log/VelmoMacAgent/agent.log"));
    EXPECT_NE(log.find("[SystemProperty] " + root.path("/usr/sbin/system_profiler") + " did not end within 500 ms"),
              std::string::npos)
        << log;
    CZQSystemPropertyX::setToolTimeout(CZQSystemPropertyX::TOOL_TIMEOUT_MS);
}

TEST(CZQSystemPropertyX, EveryReleaseTestPassesOnEverySupportedSystem)
{
    struct Case {
        const char *version; // null: no SystemVersion.plist
        uint32_t value;
        bool folder = false; // a folder stands in its place: reading it fails
    };
    const Case cases[] = {{"10.9.5", 0xA0009},
                          {"10.14.6", 0xA000E},
                          {"11.2.3", 0xB0002},
                          {nullptr, 0xA0009},
                          {nullptr, 0xA0009, true}};
    for (const Case &c : cases) {
        TempSystemRoot root;
        if (c.version)
            root.write("/System/Library/CoreServices/SystemVersion.plist", systemVersionPlist("macOS", c.version));
        if (c.folder)
            root.mkdir("/System/Library/CoreServices/SystemVersion.plist");
        const char *label = c.version ? c.version : c.folder ? "a folder" : "missing";
        EXPECT_EQ(CZQSystemPropertyX::getSystemVersionValue(), c.value) << label;
        bool (*const tests[])() = {
            CZQSystemPropertyX::is104orLater,  CZQSystemPropertyX::is105orLater,  CZQSystemPropertyX::is106orLater,
            CZQSystemPropertyX::is107orLater,  CZQSystemPropertyX::is108orLater,  CZQSystemPropertyX::is109orLater,
            CZQSystemPropertyX::is1010orLater, CZQSystemPropertyX::is1011orLater, CZQSystemPropertyX::is1012orLater,
            CZQSystemPropertyX::is1013orLater, CZQSystemPropertyX::is1014orLater, CZQSystemPropertyX::is1015orLater,
            CZQSystemPropertyX::getIsX64,
        };
        for (auto test : tests)
            EXPECT_TRUE(test()) << label;
    }
}

TEST(CZQSystemPropertyX, ConsoleUserIsTheOwnerOfTheConsoleExceptTheLoginWindow)
{
    const std::string me = std::to_string(geteuid());
    struct Case {
        const char *name;
        std::string passwd;
        bool console;
        const char *expected;
    };
    const Case cases[] = {
        {"owner has an account", "nobody:x:" + std::to_string(geteuid() + 7) + ":20::/var/empty:/bin/false\nalice:x:" + me + ":20::/Users/alice:/bin/zsh\n", true,
         "alice"},
        {"login window", "loginwindow:x:" + me + ":20::/var/empty:/bin/false\n", true, ""},
        {"owner without account", "bob:x:" + std::to_string(geteuid() + 1) + ":20::/Users/bob:/bin/zsh\n", true, ""},
        {"no console", "alice:x:" + me + ":20::/Users/alice:/bin/zsh\n", false, ""},
    };
    for (const Case &c : cases) {
        TempSystemRoot root;
        root.write("/etc/passwd", c.passwd);
        if (c.console)
            root.write("/dev/console", "");
        EXPECT_EQ(CZQSystemPropertyX::getLoginUserName(), c.expected) << c.name;
    }
}

namespace {

// An X server's listening socket at `path`, handed to `owner`.
void displaySocket(const std::string &path, uid_t owner)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof address.sun_path) << path;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << path;
    close(fd);
    if (geteuid() == 0) {
        ASSERT_EQ(lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
    }
}

} // namespace

TEST(CZQSystemPropertyX, ConsoleUserComesFromTheSeatThenTheFirstUserDisplay)
{
    // As root the sockets can be handed to anyone; otherwise they are ours.
    const uid_t alice = geteuid() == 0 ? 4242 : geteuid();
    const uid_t bob = geteuid() == 0 ? 4343 : geteuid();
    using Seat = CZQSystemPropertyX::SeatSession;
    struct Case {
        const char *name;
        Seat seat;
        std::vector<std::pair<std::string, uid_t>> sockets; // name in the socket folder, owner
        const char *expected;
    };
    const Case cases[] = {
        {"the seat's user wins over any display", {Seat::USER, bob}, {{"X0", alice}}, geteuid() == 0 ? "bob" : "alice"},
        {"a greeter is nobody, whoever owns a display", {Seat::GREETER, alice}, {{"X0", alice}}, ""},
        {"a seat user without an account", {Seat::USER, 4999}, {{"X0", alice}}, ""},
        {"no seat answer: the lowest display", {}, {{"X10", bob}, {"X2", alice}}, "alice"},
        {"no seat answer: root's display tells nothing", {}, {{"X0", 0}, {"X1", bob}}, geteuid() == 0 ? "bob" : "alice"},
        {"no seat answer: only sockets named X<n>", {}, {{"X", alice}, {"Xa1", alice}, {"lock", alice}}, ""},
        {"no seat answer, no display", {}, {}, ""},
    };
    for (const Case &c : cases) {
        TempSystemRoot root;
        root.write("/etc/passwd", "root:x:0:0::/root:/bin/sh\nalice:x:" + std::to_string(alice) +
                                      ":20::/Users/alice:/bin/zsh\nbob:x:" + std::to_string(bob) + ":20::/Users/bob:/bin/zsh\n");
        const std::string sockets = root.mkdir("/x");
        for (const auto &[name, owner] : c.sockets)
            displaySocket(sockets + "/" + name, owner);
        if (geteuid() != 0 && std::string(c.name).find("root's") != std::string::npos)
            continue; // a socket cannot be given to root
        EXPECT_EQ(CZQSystemPropertyX::consoleUserFrom(c.seat, sockets), c.expected) << c.name;
    }
    // A regular file named like a display is not a display.
    TempSystemRoot root;
    root.write("/etc/passwd", "alice:x:" + std::to_string(geteuid()) + ":20::/Users/alice:/bin/zsh\n");
    root.write("/x/X0", "");
    EXPECT_EQ(CZQSystemPropertyX::consoleUserFrom({}, root.path("/x")), "");
}

TEST(CZQSystemPropertyX, UnderASystemRootOnlyTheConsoleFixtureCounts)
{
    const uid_t displayOwner = geteuid() == 0 ? 4242 : geteuid();
    TempSystemRoot root;
    root.write("/etc/passwd", "carol:x:" + std::to_string(displayOwner) + ":20::/Users/carol:/bin/zsh\n");
    displaySocket(root.path("/tmp/.X11-unix/X0"), displayOwner);
    EXPECT_EQ(CZQSystemPropertyX::getLoginUserName(), "") << "a display under the root is no console";
    root.write("/etc/passwd", "carol:x:" + std::to_string(displayOwner) + ":20::/Users/carol:/bin/zsh\ndave:x:" +
                                  std::to_string(geteuid()) + ":20::/Users/dave:/bin/zsh\n");
    root.write("/dev/console", "");
    EXPECT_EQ(CZQSystemPropertyX::getLoginUserName(), geteuid() == 0 ? "dave" : "carol");
}

TEST(CZQSystemPropertyX, ComputerAndLocalHostNamesComeFromTheSystemPreferences)
{
    TempSystemRoot root;
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    std::string hostName = host;
    EXPECT_EQ(CZQSystemPropertyX::getComputerName(), hostName);
    EXPECT_EQ(CZQSystemPropertyX::getLocalHostName(), hostName.substr(0, hostName.find('.')));

    root.write("/Library/Preferences/SystemConfiguration/preferences.plist", fixture(kFixtures / "preferences.plist"));
    EXPECT_EQ(CZQSystemPropertyX::getComputerName(), "Alice\u2019s MacBook Pro");
    EXPECT_EQ(CZQSystemPropertyX::getLocalHostName(), "Alices-MacBook-Pro");
}

TEST(CZQSystemPropertyX, AnOwnersProcessListHoldsThatOwnersProcessesAlone)
{
    // As root a child runs as another user; otherwise the other users'
    // processes are whatever else runs on the machine.
    const uid_t me = getuid();
    const uid_t other = me == 0 ? 4242 : 0;
    pid_t child = -1;
    if (me == 0) {
        child = fork();
        if (child == 0) {
            if (setgid(other) != 0 || setuid(other) != 0)
                _exit(126);
            execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
            _exit(127);
        }
        ASSERT_GT(child, 0);
        // Its /proc entry changes owner at setuid: wait for that, bounded.
        struct stat info{};
        const std::string dir = "/proc/" + std::to_string(child);
        for (int i = 0; i < 500 && !(stat(dir.c_str(), &info) == 0 && info.st_uid == other); ++i)
            usleep(10000);
    }
    const auto has = [](const std::vector<CZQSystemPropertyX::KernelProcess> &list, pid_t pid) {
        return std::any_of(list.begin(), list.end(), [&](const auto &p) { return p.pid == pid; });
    };
    std::vector<CZQSystemPropertyX::KernelProcess> mine, others;
    ASSERT_TRUE(CZQSystemPropertyX::getBSDProcessList(mine, me));
    ASSERT_TRUE(CZQSystemPropertyX::getBSDProcessList(others, other));
    EXPECT_TRUE(has(mine, getpid()));
    EXPECT_FALSE(has(others, getpid()));
    for (const auto &process : mine)
        EXPECT_EQ(process.uid, me) << process.pid;
    for (const auto &process : others)
        EXPECT_EQ(process.uid, other) << process.pid;
    if (child > 0) {
        EXPECT_TRUE(has(others, child));
        EXPECT_FALSE(has(mine, child));
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

TEST(CZQSystemPropertyX, ProcessLookupReadsTheWholeKernelTable)
{
    // Other tests start and end processes meanwhile: every process there
    // before the lookup and still there after it must be listed.
    std::vector<pid_t> before;
    for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") == std::string::npos)
            before.push_back(static_cast<pid_t>(std::stol(name)));
    }
    std::vector<CZQSystemPropertyX::KernelProcess> processes;
    ASSERT_TRUE(CZQSystemPropertyX::getBSDProcessList(processes));
    for (size_t i = 1; i < processes.size(); ++i)
        ASSERT_LT(processes[i - 1].pid, processes[i].pid);
    for (pid_t pid : before) {
        const bool listed = std::any_of(processes.begin(), processes.end(), [&](const auto &p) { return p.pid == pid; });
        if (!listed) {
            EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid))) << pid << " was there throughout";
        }
    }

    std::string self = CZQSystemPropertyX::getCurrentProcessName();
    EXPECT_EQ(self, "agent-common-tests");
    // Parallel test processes run the same program: the first in the table
    // is taken, with its own parent.
    pid_t pid = 0, ppid = -1;
    ASSERT_TRUE(CZQSystemPropertyX::getPID("", pid, ppid));
    EXPECT_LE(pid, getpid());
    auto taken = std::find_if(processes.begin(), processes.end(),
                              [&](const CZQSystemPropertyX::KernelProcess &p) { return p.pid == pid; });
    if (pid == getpid()) {
        EXPECT_EQ(ppid, getppid());
    } else if (taken != processes.end()) {
        EXPECT_EQ(ppid, taken->ppid);
    }

    std::string comm = TempSystemRoot::read("/proc/self/comm");
    EXPECT_EQ(CZQSystemPropertyX::getProcessName(getpid()) + "\n", comm);
    EXPECT_EQ(CZQSystemPropertyX::getProcessName(-5), "");

    // Two children running the same program: with our id as parent one of
    // them is found; with -1 the first of that name in the table.
    pid_t children[2];
    char *args[] = {const_cast<char *>("sleep"), const_cast<char *>("30"), nullptr};
    for (pid_t &child : children)
        ASSERT_EQ(posix_spawn(&child, "/bin/sleep", nullptr, nullptr, args, environ), 0);
    pid_t found = 0, parent = getpid();
    EXPECT_TRUE(CZQSystemPropertyX::getPID("sleep", found, parent));
    EXPECT_TRUE(found == children[0] || found == children[1]);
    EXPECT_EQ(parent, getpid()) << "the parent given is left alone";

    pid_t first = 0, firstParent = -1;
    EXPECT_TRUE(CZQSystemPropertyX::getPID("sleep", first, firstParent));
    EXPECT_LE(first, std::min(children[0], children[1]));
    pid_t none = 7, noneParent = -1;
    EXPECT_FALSE(CZQSystemPropertyX::getPID("no-such-program-here", none, noneParent));
    EXPECT_EQ(none, 7);
    EXPECT_EQ(noneParent, -1);

    for (pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
}

TEST(CZQCFUtilsX, ShiftJisBecomesUtf8)
{
    EXPECT_EQ(CZQCFUtilsX::constJpnToCppString("\x93\xfa\x96\x7b\x8c\xea abc"), "\u65e5\u672c\u8a9e abc");
    EXPECT_EQ(CZQCFUtilsX::constJpnToCppString("\x82\xa0"), "\u3042");
    EXPECT_EQ(CZQCFUtilsX::constJpnToCppString("\x81"), "") << "a lead byte without its trail byte";
    EXPECT_EQ(CZQCFUtilsX::constJpnToCppString(nullptr), "");
}
