// Plug-in packages over the relay: a session in this process lists its
// plug-ins with the relay's call 29, downloads each definition over
// "PLUGINS" from the stand-in relay, checks its signature, unpacks it below
// the instance directory and loads it; the operator's end is
// tools/operator_sim, which links the loaded plug-in and gets its bytes
// echoed. Packages are built here from a fixture plug-in and
// signed with the project's test key, which the test trusts through the
// definition check's key seam, as the test variant of the host does.
#include "../session_connected.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/connect_mux.h>
#include <qel_light/session/plugin_extracted.h>
#include <qel_light/session/plugin_loader.h>
#include <qel_light/session/plugins.h>
#include <qel_light/session/session_program.h>

#include <mirn_pack_tool/pack_writer.h>
#include <relay/e2e/relay_sim_support.h>

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace qel_light_test;
using qel_light::plugin_def;
using relay_e2e::line_child;
using relay_e2e::relay_sim;

const std::string k_code = "123456";

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// One listed plug-in and its definition file in the relay's folder.
struct listed {
    std::string name;
    std::string file;             // the definition's bytes
    std::string listed_signature; // as the listing carries it
};

struct PluginDownloadE2E : ::testing::Test {
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("plugin-dl-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        ASSERT_EQ(mkdir((root + "/operator").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/served").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((root + "/instance").c_str(), 0700), 0);
        session_layer();
        if (!plugin::started())
            plugin_def::startup(test_library(), false);
        qel_light::configuration_reset_tree();
        config = qel_light::configuration_simple("");
        config->set("session_params.code", k_code);
        config->set("this", "dl");
        config->set_map("platform_info", {{"os", "linux"}});
        xstd::set_config_string_ex(xstd::system, qel_light::peer_ca_key, read_file(root + "/peer-ca.pem"),
                                   xstd::memory);
        xstd::set_config_string_ex(xstd::system, qel_light::peer_dh_key, mirn::ffdhe2048_pem(), xstd::memory);
        notifier = new recording_notifier(events);
        plugin_def::set_loc_instance(root + "/instance");
        plugin_def::set_test_keys({mirn_pack::public_key_blob()});
        fixture = read_file(FX_PLUGIN);
        ASSERT_FALSE(fixture.empty());
    }

    void TearDown() override
    {
        if (desk)
            desk->end();
        if (s) {
            // Stopped first, so no retry of a dropped link outlives the
            // test's event log.
            s->stop();
            if (auto ch = s->channel()) {
                ch->stop(0, true);
                events.wait("disconnected", 5000);
            }
            s->mux_disconnect();
        }
        drain(qel_light::ThreadPool::connect);
        drain(qel_light::ThreadPool::plugins);
        drain(qel_light::ThreadPool::commands);
        relay.reset();
        if (manager)
            manager->clear();
        handle.reset();
        manager.reset();
        drain(qel_light::ThreadPool::commands);
        qel_light::plugin_extracted::clear_all();
        plugin_def::set_test_keys({});
        plugin_def::set_loc_instance("");
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }

    plugin_def::string_map entries(const std::string &name, bool development = true)
    {
        plugin_def::string_map e = {{"name", name}, {"version", "1.0"}, {"platform", "linux"}, {"lib", ".so"}};
        if (development)
            e["signature_key"] = "development";
        return e;
    }
    // The fixture plug-in (fastest compression: it is large), or a small
    // stand-in for packages that are refused before they are opened.
    std::string package_of(const std::string &name, bool loadable)
    {
        return loadable ? mirn_pack::lzma_alone(mirn_pack::minitar(name, {{"lib" + name + ".so", fixture}}), 0)
                        : mirn_pack::lzma_alone(mirn_pack::minitar(name, {{"lib" + name + ".so", "ELF"}}));
    }
    listed make(const std::string &name, bool development = true, bool loadable = false)
    {
        const std::string package = package_of(name, loadable);
        listed l{name, mirn_pack::signed_file(entries(name, development), &package), ""};
        l.listed_signature = plugin_def(l.file, false).value("signature");
        return l;
    }

    // The relay with the listing of `items`; `knobs` is the PLUGINS knob map.
    void start_relay(const std::vector<listed> &items, const std::string &knobs = "{}")
    {
        std::string list = "[";
        for (const listed &l : items) {
            mirn::put_file(root + "/served/" + l.name + "_ticket", l.file);
            const plugin_def::string_map e = entries(l.name);
            if (list.size() > 1)
                list += ",";
            list += "{\"name\": " + json_text(l.name) + ", \"version\": \"1.0\", \"platform\": \"linux\", "
                    "\"channels\": " + json_text(l.name) + ", \"lib\": \".so\", \"auto_start\": \"true\", "
                    "\"download_ticket\": " + json_text(l.name + "_ticket") + ", \"size\": \"" +
                    std::to_string(l.file.size()) + "\"";
            if (!l.listed_signature.empty())
                list += ", \"signature\": " + json_text(l.listed_signature);
            list += "}";
        }
        list += "]";
        const std::string scenario = R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
            "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
            "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
            "plugins": {"dir": ")" + root + R"(/served", "piece": 65536, "knobs": )" + knobs + R"(},
            "sessions": {"table": [{"code": ")" + k_code + R"("}], "plugins": )" + list + "}}";
        relay = std::make_unique<relay_sim>(root, scenario);
        ASSERT_GT(relay->port, 0);
        config->set_map("connect_params", {{"connect", "127.0.0.1:" + std::to_string(relay->port)},
                                           {"original", "relay.test:" + std::to_string(relay->port)},
                                           {"force", "direct"},
                                           {"retry", "1"}});
    }

    // `desk_args` go to the operator simulator after the connection's.
    void start(const std::vector<std::string> &desk_args = {})
    {
        std::vector<std::string> args{"--port=" + std::to_string(relay->port), "--code=" + k_code,
                                      "--certs=" + root, "--root=" + root + "/operator"};
        args.insert(args.end(), desk_args.begin(), desk_args.end());
        desk = std::make_unique<line_child>(QEL_OPERATOR_SIM, args);
        s = new recording_session(events);
        s->ask_server = true; // the relay's listing, call 29
        handle = object<qel_light::session>(s);
        manager = std::make_shared<qel_light::plugins>(s);
        auto loader = std::make_shared<qel_light::plugin_loader>();
        manager->set_loader([loader](const qel_light::program_ref &p) { loader->plugin_lib_load(p); });
        s->set_plugins(manager);
        mirn::rptSafeChannel::options o;
        o.reconnect_pause_ms = 10;
        s->set_channel_options(o);
        s->set_relay_connector(std::make_shared<qel_light::connect_mux>(config));
        s->init(config, notifier);
        s->connect();
    }

    std::string published(const std::string &name, const char *key = "status")
    {
        qel_light::program_ref p = manager ? manager->current() : qel_light::program_ref();
        std::string v;
        if (p)
            p->state().state_get("plugins." + name + "." + key, v);
        return v;
    }
    bool wait_status(const std::string &name, const std::string &want, int seconds = 60)
    {
        for (int i = 0; i < seconds * 20; ++i) {
            if (published(name) == want)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    std::vector<std::string> relay_lines(const std::string &event)
    {
        std::vector<std::string> out;
        std::istringstream in(relay->logged());
        for (std::string line; std::getline(in, line);)
            if (line.find("\"event\": \"" + event + "\"") != std::string::npos)
                out.push_back(line);
        return out;
    }
    std::string dump()
    {
        std::string out = "session:";
        for (auto &e : events.taken())
            out += "\n  " + e;
        if (desk)
            for (const std::string &l : desk->lines())
                out += "\ndesk: " + l.substr(0, 300);
        out += "\nrelay:\n" + relay->logged();
        return out;
    }

    std::string root, old_home, fixture;
    event_log events;
    qel_light::configuration_ref config;
    qel_light::notification_ref notifier;
    std::unique_ptr<relay_sim> relay;
    std::unique_ptr<line_child> desk;
    recording_session *s = nullptr;
    object<qel_light::session> handle;
    std::shared_ptr<qel_light::plugins> manager;
};

TEST_F(PluginDownloadE2E, ListedPluginResumesAfterALinkKillLoadsFromTheInstanceFolderAndEchoes)
{
    start_relay({make("echo2", true, true)}, R"({"echo2_ticket": {"kill_after": 400}})");
    start({"--plugins=echo2:1"});
    // Loaded, and past that linked: the desk has a plug-in of that name.
    ASSERT_TRUE(wait_status("echo2", "connected", 90)) << published("echo2") << " " << published("echo2", "error")
                                                        << dump();
    std::vector<std::string> offsets;
    const std::regex offset("\"offset\": ([0-9]+)");
    for (const std::string &line : relay_lines("download")) {
        std::smatch m;
        if (std::regex_search(line, m, offset))
            offsets.push_back(m[1]);
    }
    EXPECT_EQ(offsets, (std::vector<std::string>{"0", "400"})) << dump();
    EXPECT_EQ(relay_lines("download-kill").size(), 1u);
    const std::string library = qel_light::plugin_extracted::library_file("echo2_1_0");
    EXPECT_EQ(library.rfind(root + "/instance/plugins/", 0), 0u) << library;
    EXPECT_EQ(read_file(library), fixture) << "the resumed file is the served one";
    EXPECT_TRUE(qel_light::plugin_loader::library_loaded("echo2_1_0"));

    // The desk links the loaded plug-in and gets its bytes back on the
    // plug-in's channel.
    const std::string linked = R"({"event":"linked","name":"echo2","channel":)";
    ASSERT_TRUE(desk->wait([&](const std::vector<std::string> &all) {
        return std::any_of(all.begin(), all.end(), [&](const std::string &l) { return l.rfind(linked, 0) == 0; });
    }, 30)) << dump();
    std::string channel;
    for (const std::string &l : desk->lines())
        if (l.rfind(linked, 0) == 0)
            channel = l.substr(linked.size(), l.size() - linked.size() - 1);
    ASSERT_TRUE(desk->say("stream " + channel + " echo me"));
    EXPECT_TRUE(desk->wait_line(R"({"event":"data","name":"echo2","channel":)" + channel + R"(,"text":"echo me"})", 30))
        << dump();
}

TEST_F(PluginDownloadE2E, RefusedPackagesEndInvalidAndNothingOfThemIsUnpacked)
{
    listed flipped = make("flipped");
    flipped.file.back() = char(flipped.file.back() ^ 1);
    listed longer = make("longer");
    longer.listed_signature += "=";
    listed unsigned_def = make("nosig");
    {
        const std::string package = package_of("nosig", false);
        std::string text;
        for (const auto &[k, v] : entries("nosig"))
            text += k + "=" + v + "\n";
        unsigned_def.file = text + std::string(1, '\0') + package;
        unsigned_def.listed_signature.clear();
    }
    // Signed for the release key, which the test key is not.
    listed untrusted = make("untrusted", false);
    start_relay({flipped, longer, unsigned_def, untrusted});
    start();
    const struct {
        const char *name;
        const char *why;
    } cases[] = {{"flipped", "invalid"}, {"longer", "mismatch in"}, {"nosig", "invalid"}, {"untrusted", "invalid"}};
    for (const auto &c : cases) {
        ASSERT_TRUE(wait_status(c.name, "invalid", 90)) << c.name << " " << published(c.name) << dump();
        EXPECT_EQ(published(c.name, "error"), std::string("Plugin \"") + c.name + "_1_0\" not used due to " + c.why +
                                                  " signature.\r\n")
            << c.name;
        EXPECT_TRUE(qel_light::plugin_extracted::library_file(std::string(c.name) + "_1_0").empty()) << c.name;
        EXPECT_FALSE(mirn::file_exists(root + "/instance/plugins/" + c.name + "_1_0")) << c.name;
    }
}

// A second host restores the session from the first one's connect file:
// it resolves by the saved sid and key with an empty code, and the relay
// finds the same session.
TEST_F(PluginDownloadE2E, ARestoredSessionResolvesBySidAndKeyWithoutTheCode)
{
    start_relay({});
    start();
    ASSERT_TRUE(events.wait("continue", 60000)) << dump();
    const std::string dir = root + "/sessions";
    std::string path;
    ASSERT_TRUE(s->connect_file_save(dir, path)) << dump();
    const std::string sid = config->get("session_params.sid_string");
    ASSERT_FALSE(sid.empty());
    // The first host goes without giving the file up: only its lock goes.
    s->connect_file_clear(false);
    ASSERT_TRUE(mirn::file_exists(path));
    if (auto ch = s->channel())
        ch->stop(0, true);
    s->mux_disconnect();
    drain(qel_light::ThreadPool::connect);

    qel_light::configuration_ref second = qel_light::configuration_simple("restored");
    qeljson::element args;
    for (const std::string a : {"--connect-restore", path.c_str(), "--wait-for-console"})
        args.make_array().emplace_back().make_string() = a;
    second->set("app_args", args);
    auto *b = new recording_session(events);
    object<qel_light::session> b_handle(b);
    b->set_relay_connector(std::make_shared<qel_light::connect_mux>(second));
    b->init(second, notifier);
    // The console stand-in names this user.
    ASSERT_EQ(mkdir((root + "/dev").c_str(), 0755), 0);
    mirn::put_file(root + "/dev/console", "");
    std::string holder;
    ASSERT_TRUE(b->connect_check(&holder)) << dump();
    EXPECT_EQ(second->get("session_params.sid_string"), sid);
    EXPECT_EQ(second->get("session_params.__restore_connection__"), "true");
    b->connect();
    const auto resolved = [&] { return relay_lines("session-resolved").size() >= 2; };
    for (int i = 0; i < 600 && !resolved(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::vector<std::string> resolutions = relay_lines("session-resolved");
    ASSERT_EQ(resolutions.size(), 2u) << dump();
    EXPECT_NE(resolutions[1].find("\"index\": 0"), std::string::npos) << resolutions[1];
    std::vector<std::string> asked;
    for (const std::string &line : relay_lines("session-call"))
        if (line.find("resolve_session2") != std::string::npos)
            asked.push_back(line);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_NE(asked[1].find("\"code\": \"\""), std::string::npos) << asked[1];
    EXPECT_NE(asked[1].find("\"sid\": \"" + std::to_string(sid.size()) + " bytes\""), std::string::npos)
        << asked[1];
    EXPECT_EQ(relay_lines("session-unknown").size(), 0u);

    b->stop();
    if (auto ch = b->channel())
        ch->stop(0, true);
    b->connect_file_clear(true);
    b->mux_disconnect();
    drain(qel_light::ThreadPool::connect);
    drain(qel_light::ThreadPool::commands);
    EXPECT_FALSE(mirn::file_exists(path));
}

} // namespace
