#include "e2e_support.h"

#include <mirn-rpt/data/process.h>

#include <map>
#include <regex>

namespace {

using PluginE2E = e2e::root_test;

TEST_F(PluginE2E, PluginCopySharesTheHostsLogBuffersSchedulerAndLock)
{
    const std::string log = root + "/host.log";
    mirn::process host(MIRN_PLUGIN_HOST, {MIRN_FIXTURE_PLUGIN, log});
    std::string out;
    while (host.read(&mirn::process::string_reader, &out, 30)) {
    }
    long long code = -1;
    ASSERT_TRUE(host.wait(30, &code));
    ASSERT_EQ(code, 0) << out;

    std::map<std::string, std::string> seen;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line))
        if (auto eq = line.find('='); eq != std::string::npos)
            seen[line.substr(0, eq)] = line.substr(eq + 1);
    EXPECT_EQ(seen["library_hidden"], "1");
    EXPECT_EQ(seen["plugin_started"], "1");
    EXPECT_EQ(seen["same_scheduler_thread"], "1");
    EXPECT_EQ(seen["netbuf"], "made in the plug-in");
    EXPECT_EQ(seen["same_lock"], "1");
    EXPECT_EQ(seen["lock_serialises"], "1");
    EXPECT_EQ(seen["plugin_threads"], "0"); // no log writer, scheduler or pool of its own
    EXPECT_EQ(seen["plugin_scheduler_thread"], "0");

    // The plug-in's line was written once, by the host, with its stamp.
    const std::regex stamped(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ fixture-plugin: hello from the plug-in)");
    int count = 0;
    std::istringstream lines(e2e::read_all(log));
    while (std::getline(lines, line))
        count += std::regex_match(line, stamped) ? 1 : 0;
    EXPECT_EQ(count, 1) << e2e::read_all(log);
}

} // namespace
