// The launcher's command-line client against a stand-in helper.
#include "helper_test_support.h"

#include "../../ipc2/tests/ipc2_test_support.h"

#include <daemon/command_line.h>
#include <daemon/daemon_client.h>
#include <daemon/daemon_impl.h>
#include <daemon/launchd_install.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace helper_test;
using ipc2_test::log_capture;
using string_map = std::map<std::string, std::string>;

class stand_in : public daemon_client::ifc {
public:
    bool check(const std::string &id) override
    {
        calls.push_back("check " + id);
        return false;
    }
    std::string install(const std::string &path, bool &) override
    {
        calls.push_back("install " + path);
        throw mirn::exception("Command is not allowed.");
    }
    std::string start(const std::string &i, const std::string &p, const std::string &c, const string_map &params,
                      int32_t &result, const daemon_client::peer_info *) override
    {
        std::string joined;
        for (const auto &[k, v] : params)
            joined += k + "=" + v + ";";
        calls.push_back("start " + i + " " + p + " " + c + " " + joined);
        result = 3;
        return "/s/qel_agent_" + i + ".dat";
    }
    void remove(const std::string &i, const daemon_client::peer_info *) override
    {
        calls.push_back("delete " + i);
        if (i == "odd")
            throw std::runtime_error("odd");
    }
    void version(int64_t &v, std::string &info, std::string *runtime) override
    {
        calls.push_back("version");
        if (!up)
            throw mirn::exception("cannot connect to ipc (line:1)");
        v = reported;
        info = "Compiled date Dec 16 2026";
        if (runtime)
            *runtime = "/rt";
    }
    std::vector<std::string> calls;
    bool up = true;
    int64_t reported = 1;
};

class CommandLine : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = mirn_test::make_temp_dir("cmdline");
        ASSERT_FALSE(dir.empty());
        daemon_client::set_instance(&helper);
        daemon_impl::seams s;
        s.install_service = [this](const std::string &d, const std::string &u, const std::string &p) {
            installs.push_back(d + "|" + u + "|" + p);
            return 0;
        };
        s.remove_service = [this](bool by_tool) {
            removals.push_back(by_tool);
            return removal_result;
        };
        s.session_info = [] { return string_map{{"session", "257"}, {"on console", "1"}}; };
        previous = daemon_impl::set_seams(s);
        package = dir + "/p.json";
        std::ofstream(package) << R"({"files":["f"],"commands":{"a":{"binary":"b"}},"signature":"YWJj"})";
    }
    void TearDown() override
    {
        daemon_impl::restore_seams(previous);
        daemon_client::set_instance(nullptr);
        mirn_test::remove_temp_dir(dir);
    }
    std::string output() { return kvsc_read(dir + "/out"); }
    static std::string kvsc_read(const std::string &path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    int run(const std::vector<std::string> &args) { return daemon_client::run_command_line(args); }

    std::string dir, package;
    stand_in helper;
    daemon_impl::seams previous;
    std::vector<std::string> installs;
    std::vector<bool> removals;
    int removal_result = 0;
};

TEST_F(CommandLine, OptionsRunInOrderAndTheOutputFileKeepsTheLastOutput)
{
    log_capture log;
    EXPECT_EQ(run({"--output", dir + "/out", "--daemon-info"}), 0);
    EXPECT_EQ(output(), "1\n1\n/rt\nCompiled date Dec 16 2026");
    EXPECT_EQ(log.count("kvsc_daemon: version: 1 info: Compiled date Dec 16 2026 runtime: /rt"), 1);
    EXPECT_EQ(run({"--output", dir + "/out", "--daemon-info", "--instance-flags"}), 0);
    EXPECT_EQ(output(), "1\non+console=1&session=257");
    EXPECT_EQ(run({"--output", dir + "/out", "--package-check", package}), 0);
    EXPECT_EQ(output(), "0\n900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(log.count("kvsc_daemon: package: 900150983cd24fb0d6963f7d28e17f72 installed: false"), 1);
    EXPECT_EQ(run({"--package-verify", package, "--instance-delete", "12ab"}), 0);
    EXPECT_EQ(log.count("kvsc_daemon: looks ok"), 1);
    // "--instance-start" ends the walk: the delete after it is not run.
    EXPECT_EQ(run({"--instance-start", "12ab", "local", "connect_restore", "file_check=%2Fa%20b&x=1",
                   "--instance-delete", "zz"}),
              0);
    EXPECT_EQ(log.count("kvsc_daemon: agent start finished with exit code: 3 agnt file: /s/qel_agent_12ab.dat"), 1);
    EXPECT_EQ(helper.calls, (std::vector<std::string>{"version", "version", "check 900150983cd24fb0d6963f7d28e17f72",
                                                      "delete 12ab",
                                                      "start 12ab local connect_restore file_check=/a b;x=1;"}));
}

TEST_F(CommandLine, FailuresEndTheWalkWith168OrWith171)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        std::string logged;
        int result;
    } cases[] = {
        {"install refused", {"--package-install", "PKG"}, "kvsc_daemon: exception: Command is not allowed.", 168},
        {"sleep not a number", {"--sleep", "x1"}, "kvsc_daemon: exception: invalid timeout (line:", 168},
        {"sleep negative", {"--sleep", "-1"}, "kvsc_daemon: exception: invalid timeout (line:", 168},
        {"value missing", {"--domain"}, "kvsc_daemon: exception: " + mirn::exception::function("cmdline_inc").description(),
         168},
        {"unknown", {"--instance-options"}, "kvsc_daemon: exception: unknown command line argument (line:", 168},
        {"bad package", {"--package-verify", "MISSING"}, "exception: daemon file missing or too big (line:", 168},
        {"no helper", {"--daemon-info"}, "kvsc_daemon: exception: cannot connect to ipc", 168},
        {"usage", {}, "kvsc_daemon: exception: " + mirn::exception::function("main").description(), 168},
        {"other exception", {"--instance-delete", "odd"}, "kvsc_daemon: exception: NA", 171},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        helper.up = std::string(k.name) != "no helper";
        std::vector<std::string> args = k.args;
        for (std::string &a : args)
            a = a == "PKG" ? package : a == "MISSING" ? dir + "/none.json" : a;
        log_capture log;
        EXPECT_EQ(run(args), k.result);
        EXPECT_EQ(log.count(k.logged), 1);
    }
}

TEST_F(CommandLine, UsageIsLoggedVerbatim)
{
    log_capture log;
    EXPECT_EQ(run({}), 168);
    std::vector<std::string> lines;
    for (const std::string &l : log.taken()) {
        const size_t at = l.find("kvsc_daemon: ");
        if (at != std::string::npos)
            lines.push_back(l.substr(at + 13, l.find_last_not_of("\r\n") - at - 12));
    }
    ASSERT_GE(lines.size(), 22u);
    EXPECT_EQ(lines[0].rfind("Build : ", 0), 0u);
    const std::vector<std::string> usage = {
        "Usage", " --output [output file]", "  dump output of next commands in file", " --service-remove",
        "  removes the service", " --service-install", "  (re)installs the service",
        " --package-install [pkg_file_to_install]", "  installs the package by contacting kvsc_daemon",
        " --package-check [pkg_to_check]", "  checks the package by contacting kvsc_daemon",
        " --package-verify [pkg_to_check]", "  checks the package without contacting kvsc_daemon",
        " --instance-start [instance_id] [pkg_id] [command_id] [cgi instance options]",
        "  starts specified command from with installed package with specified options",
        " --instance-delete [instance_id]", "  removes instance_id. associated process will not be monitored any more",
        " --daemon-info ", "  get installed daemon info", " --instance-options",
        "  returns current executable running options"};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 1 + usage.size()), usage);
}

TEST_F(CommandLine, ServiceCheckBeforeInstallAsksTheRunningHelperFirst)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        bool up;
        int64_t version;
        bool installs;
    } cases[] = {
        {"check, helper of version 1", {"--service-check", "--service-install"}, true, 1, false},
        {"check, helper of version 2", {"--service-check", "--service-install"}, true, 2, true},
        {"check, no helper", {"--service-check", "--service-install"}, false, 1, true},
        {"install first", {"--service-install", "--service-check"}, true, 1, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        helper.up = k.up;
        helper.reported = k.version;
        installs.clear();
        helper.calls.clear();
        EXPECT_EQ(run(k.args), 0);
        EXPECT_EQ(installs.size(), k.installs ? 1u : 0u);
        EXPECT_EQ(helper.calls.size(), std::string(k.name).rfind("check", 0) == 0 ? 1u : 0u);
    }
    EXPECT_EQ(run({"--service-remove", "--daemon-info"}), 0);
    EXPECT_EQ(removals, std::vector<bool>{false});
}

// The tool's exit code is the removal's: a direct removal that failed is
// not reported as done.
TEST_F(CommandLine, ServiceRemoveExitsWithTheRemovalsResult)
{
    removal_result = daemon_impl::remove_failed;
    EXPECT_EQ(run({"--service-remove", "--daemon-info"}), 938);
    EXPECT_EQ(removals, std::vector<bool>{false});
}

TEST_F(CommandLine, CredentialsAreNeitherLoggedNorHandedOn)
{
    log_capture log;
    EXPECT_EQ(run({"--username", "ann", "--domain", "CORP", "--password", "pw-cl-91x", "--service-install"}), 0);
    EXPECT_EQ(installs, std::vector<std::string>{"||"});
    for (const char *secret : {"pw-cl-91x", "ann", "CORP"})
        EXPECT_EQ(log.count(secret), 0) << secret;
}

} // namespace
