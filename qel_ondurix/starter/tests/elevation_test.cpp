// The starter's command line and its choice of road: every word reaches
// the program in order, sudo gets "--", nothing runs through a shell.
#include "../elevation.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/stat.h>
#include <fstream>
#include <filesystem>

#include <csignal>

namespace {

using qel_starter::road;

qel_starter::machine a_machine(bool root, bool polkit, bool sudo)
{
    qel_starter::machine m;
    m.root = root;
    m.polkit = polkit;
    m.pkexec = "/r/usr/bin/pkexec";
    m.sudo = sudo ? "/r/usr/bin/sudo" : "";
    m.env = "/usr/bin/env";
    m.self = "/app/QelOndurixStarter";
    m.carried = {"DISPLAY=:7"};
    return m;
}

TEST(StarterCommandLine, ParsesNoticeProgramAndEveryWord)
{
    struct row {
        std::vector<std::string> args;
        bool ok;
        std::string program;
        std::vector<std::string> words;
        std::string product;
    };
    const row rows[] = {
        {{"--ac=Qel Ondurix", "--at=Why", "/app/QelOndurix", "toggle_status"}, true, "/app/QelOndurix",
         {"toggle_status"}, "Qel Ondurix"},
        {{"/app/QelOndurix", "lang=en", "show_history"}, true, "/app/QelOndurix", {"lang=en", "show_history"}, ""},
        {{"/app/QelOndurix", "-h", "--ac=x"}, true, "/app/QelOndurix", {"-h", "--ac=x"}, ""},
        {{"/app/QelOndurix"}, true, "/app/QelOndurix", {}, ""},
        {{"--ac=x"}, false, "", {}, ""},
        {{}, false, "", {}, ""},
        {{"QelOndurix", "show"}, false, "", {}, ""},
        {{"/app/A=B", "show"}, false, "", {}, ""},
    };
    for (const row &r : rows) {
        qel_starter::request got;
        std::string why;
        ASSERT_EQ(qel_starter::parse(r.args, got, why), r.ok) << (r.args.empty() ? "" : r.args[0]);
        if (!r.ok) {
            EXPECT_FALSE(why.empty());
            continue;
        }
        EXPECT_EQ(got.program, r.program);
        EXPECT_EQ(got.words, r.words);
        EXPECT_EQ(got.product, r.product);
    }
}

TEST(StarterRoad, RootRunsDirectlyElsePkexecElseSudoElseNone)
{
    qel_starter::request r;
    std::string why;
    ASSERT_TRUE(qel_starter::parse({"--ac=Qel Ondurix", "/app/QelOndurix", "-x", "change_overview"}, r, why));
    struct row {
        bool root, polkit, sudo;
        road how;
        std::vector<std::string> argv;
    };
    const std::vector<std::string> via_env{"/usr/bin/env", "--", "DISPLAY=:7", "/app/QelOndurix", "-x",
                                           "change_overview"};
    auto with = [&](std::vector<std::string> head) {
        head.insert(head.end(), via_env.begin(), via_env.end());
        return head;
    };
    const row rows[] = {
        {true, true, true, road::direct, {"/app/QelOndurix", "-x", "change_overview"}},
        // pkexec runs the program itself, so its prompt names the program.
        {false, true, true, road::pkexec, {"/r/usr/bin/pkexec", "/app/QelOndurix", "-x", "change_overview"}},
        {false, false, true, road::sudo, with({"/r/usr/bin/sudo", "-A", "--"})},
        {false, false, false, road::none, {}},
    };
    for (const row &w : rows) {
        const qel_starter::plan p = qel_starter::choose(r, a_machine(w.root, w.polkit, w.sudo));
        EXPECT_EQ(p.how, w.how);
        EXPECT_EQ(p.argv, w.argv);
        const bool askpass = !p.extra_env.empty() && p.extra_env[0] == "SUDO_ASKPASS=/app/QelOndurixStarter";
        EXPECT_EQ(askpass, w.how == road::sudo);
    }
}

TEST(StarterRoad, PolkitWithoutPkexecFallsToSudo)
{
    qel_starter::request r;
    std::string why;
    ASSERT_TRUE(qel_starter::parse({"/app/QelOndurix"}, r, why));
    qel_starter::machine m = a_machine(false, true, true);
    m.pkexec.clear();
    EXPECT_EQ(qel_starter::choose(r, m).how, road::sudo);
}

// Every way of getting no rights ends with 1 and names the tool's own
// status; a program that ran keeps its status.
TEST(StarterOutcome, EveryRefusalIsOneWithTheToolsOwnStatus)
{
    const struct {
        road how;
        int wait_status;
        int status;
        const char *refusal;
    } rows[] = {
        {road::pkexec, 126 << 8, 1, "pkexec ended with status 126 (the prompt was dismissed)"},
        {road::pkexec, 127 << 8, 1, "pkexec ended with status 127 (not authorized, or authentication failed)"},
        {road::sudo, 1 << 8, 1, "sudo ended with status 1 (a wrong or no password, or this user may not run it)"},
        {road::pkexec, SIGKILL, 1, "pkexec ended by signal 9"},
        {road::sudo, SIGTERM, 1, "sudo ended by signal 15"},
        {road::pkexec, 0, 0, ""},
        {road::pkexec, 1 << 8, 1, ""},
        {road::pkexec, 3 << 8, 3, ""},
        {road::sudo, 0, 0, ""},
        {road::sudo, 127 << 8, 127, ""},
    };
    for (const auto &r : rows) {
        const qel_starter::outcome o = qel_starter::judge(r.how, r.wait_status);
        EXPECT_EQ(o.status, r.status) << r.wait_status;
        EXPECT_EQ(o.refusal, r.refusal) << r.wait_status;
    }
}

TEST(StarterEnvironment, OnlyTheDisplayLanguageAndPlatformOfTheirFormReachTheProgram)
{
    // A cookie file of the caller's own, as the display's session makes it.
    char folder[] = "/tmp/starter-env-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string cookie = std::string(folder) + "/.Xauthority";
    std::ofstream(cookie) << "cookie";
    const uid_t me = ::getuid();
    struct row {
        std::vector<std::string> environment;
        std::vector<std::string> carried;
    };
    const row rows[] = {
        {{"PATH=/x", "LANG=de_DE.UTF-8", "DISPLAY=:7", "QEL_SYSTEM_ROOT=/home/eve/root", "XAUTHORITY=" + cookie,
          "QT_QPA_PLATFORM=xcb"},
         {"DISPLAY=:7", "XAUTHORITY=" + cookie, "LANG=de_DE.UTF-8", "QT_QPA_PLATFORM=xcb"}},
        {{"LD_PRELOAD=/tmp/evil.so", "LD_LIBRARY_PATH=/tmp", "QT_PLUGIN_PATH=/tmp/p", "VELMO_SYSTEM_ROOT=/tmp/r",
          "QT_QPA_PLATFORM_PLUGIN_PATH=/tmp/q", "DISPLAYX=:1", "GCONV_PATH=/tmp/g"},
         {}},
        // Values that would name a path or options of the caller's.
        {{"LANG=../../tmp/eve", "QT_QPA_PLATFORM=xcb:fontengine=/tmp/f", "XAUTHORITY=relative", "DISPLAY=:0\n",
          "DISPLAY=:1"},
         {}},
        {{"LANG=", "DISPLAY=unix/:0.0"}, {"DISPLAY=unix/:0.0"}},
    };
    for (const row &r : rows) {
        std::vector<char *> env;
        std::vector<std::string> copy = r.environment;
        for (std::string &e : copy)
            env.push_back(e.data());
        env.push_back(nullptr);
        EXPECT_EQ(qel_starter::carried_environment(env.data(), me), r.carried) << r.environment.front();
    }

    // Root's program reads the cookie file: only a plain file of the
    // caller's own, never through a link, goes on.
    const std::string link = std::string(folder) + "/link", dir = std::string(folder) + "/dir",
                      missing = std::string(folder) + "/missing";
    ASSERT_EQ(::symlink(cookie.c_str(), link.c_str()), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    const struct {
        std::string path;
        uid_t caller;
        bool carried;
    } files[] = {
        {cookie, me, true},        {cookie, me + 1, false},     {link, me, false},
        {dir, me, false},          {missing, me, false},        {"/etc/shadow", me == 0 ? 1u : me, false},
    };
    for (const auto &f : files) {
        std::string entry = "XAUTHORITY=" + f.path;
        char *env[] = {entry.data(), nullptr};
        EXPECT_EQ(qel_starter::carried_environment(env, f.caller).size(), f.carried ? 1u : 0u)
            << f.path << " for uid " << f.caller;
    }
    std::filesystem::remove_all(folder);
}

} // namespace
