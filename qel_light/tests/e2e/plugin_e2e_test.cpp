// A host process loads the fixture plug-ins: the good one registers, runs
// its slot checks and answers callbacks from its own thread; the failing
// ones leave nothing behind and the host goes on.
#include <e2e/e2e_support.h>

#include <mirn-rpt/data/process.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>

namespace {

using PluginHostE2E = e2e::root_test;

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(PluginHostE2E, HostLoadsDrivesAndRefusesFixturePlugins)
{
    const std::string log = root + "/host.log";
    mirn::process host(QEL_PLUGIN_HOST, {log});
    std::string out;
    while (host.read(&mirn::process::string_reader, &out, 60)) {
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
    ASSERT_EQ(seen["done"], "1") << out;
    const std::string text = e2e::read_all(log);

    // The failing libraries: no registration, unloaded, the host goes on.
    for (const char *key : {"no_entry_loaded", "no_entry_mapped", "entry_fails_loaded", "entry_fails_again",
                            "entry_fails_mapped"})
        EXPECT_EQ(seen[key], "0") << key;
    EXPECT_NE(text.find("err: :Error in 'get_proc'"), std::string::npos) << text;
    EXPECT_NE(text.find("err: :Error in 'load_static_path'"), std::string::npos) << text;
    EXPECT_EQ(count_of(text, "plugin_lib: loading /"), 5) << text;
    EXPECT_EQ(seen["config.plugins"], R"({"fx":{"status":"loaded"},"fx_null":{"status":"loaded"}})");

    // The null-information one registers with nothing recorded.
    EXPECT_EQ(seen["null_info_loaded"], "1");
    EXPECT_EQ(seen["versions.fx_null"], "null");
    EXPECT_EQ(seen["features.fx_null"], "null");
    EXPECT_EQ(seen["settings.schema.fx_null"], "null");
    EXPECT_EQ(text.find("failed to get plugin info"), std::string::npos);

    // The good one: its registration, features, versions and schema.
    EXPECT_EQ(seen["good_loaded"], "1");
    EXPECT_EQ(seen["good_mapped"], "1");
    EXPECT_EQ(seen["config.plugins.fx.status"], R"("loaded")");
    EXPECT_EQ(seen["features.fx"], R"(["stream","view"])");
    EXPECT_EQ(seen["versions.fx"], R"({"name":"fx","version":"1.2"})");
    EXPECT_EQ(seen["settings.schema.fx.mode.default"], R"("slow")");

    // Opening the library left the host's current folder alone, also while
    // the library's own constructors ran.
    EXPECT_EQ(seen["folder"], std::filesystem::canonical(root).string());
    EXPECT_EQ(seen["fx.folder_at_load"], "\"" + seen["folder"] + "\"");

    // Every slot the fixture called by index answered as expected.
    EXPECT_EQ(seen["checks_failed"], "0") << out;
    EXPECT_GE(std::stoi(seen["checks_passed"]), 40) << out;

    // Callbacks ran on the fixture's thread and completed the host's futures.
    EXPECT_EQ(seen["echo"], R"({"n":7})");
    EXPECT_EQ(seen["echo_on_fixture_thread"], "1");
    EXPECT_EQ(seen["buffer"], "made in the fixture");
    EXPECT_EQ(seen["throw"], "!fixture failure");
    EXPECT_EQ(seen["throw_std"], "!unhandled");
    EXPECT_EQ(seen["host_throw"], "0") << "the fixture's handler keeps its failure";

    // Its session and channel tables.
    EXPECT_EQ(seen["session_start"], "5");
    EXPECT_EQ(seen["session_remote"], "1");
    EXPECT_EQ(seen["session_started_sent"], "1");
    EXPECT_EQ(seen["session_flag"], "1");
    EXPECT_EQ(seen["sink_version"], "1");
    EXPECT_EQ(seen["sink"], R"({"closed":1,"command:pkt":1,"opened":1,"received:pkt":1})");

    // Its counter and flag joined the host's.
    EXPECT_NE(text.find("\"fx_session_count\":1"), std::string::npos) << text;
    EXPECT_NE(text.find("\"state_ifc_count\":"), std::string::npos);
    EXPECT_NE(text.find("fixture plug-in flag"), std::string::npos) << text;
}

} // namespace
