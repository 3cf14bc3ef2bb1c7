// The host interface of plug-ins: its start-up, slots, plug-in
// registration with information packets, host callbacks, translation, the
// basic plug-ins and the refusals of the library loader.
#include "support.h"

#include <qel_light/common/plugin_counters.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/configuration.h>
#include <qel_light/session/settings.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

using namespace qel_light;
using qel_light_test::log_capture;
using qeljson::element;

namespace {

using qel_light_test::json;
using qel_light_test::v;

// One start-up per process, with a fresh system root and home.
struct host {
    const std::string dir = mirn_test::make_process_temp_dir("plugin_init");
    mirn::init *library = nullptr;
    host()
    {
        std::filesystem::create_directories(dir + "/home");
        ::setenv("HOME", (dir + "/home").c_str(), 1);
        ::setenv("QEL_SYSTEM_ROOT", (dir + "/root").c_str(), 1);
        library = new mirn::init(nullptr);
        plugin_def::startup(library, false);
    }
};

host &the_host()
{
    static host *h = new host;
    return *h;
}

plugin_abi::init_ifc *ifc()
{
    the_host();
    return plugin_abi::g_init_ifc;
}

plugin::state root()
{
    return plugin::state(ifc()->get_root_state());
}

// Packets in the information-function form, chosen per test.
std::string g_packet;
bool g_null_packet = false;
int g_info_calls = 0;
const void *test_info(int32_t *size)
{
    ++g_info_calls;
    *size = static_cast<int32_t>(g_packet.size());
    return g_null_packet ? nullptr : g_packet.data();
}
void set_packet(const element &e)
{
    mirn::netbuf b;
    e.push(b);
    g_packet = b.to_string();
    g_null_packet = false;
}

plugin_abi::session_plugin_ifc *factory_a(plugin_abi::session_program_ifc *)
{
    return nullptr;
}
plugin_abi::session_plugin_ifc *factory_b(plugin_abi::session_program_ifc *)
{
    return nullptr;
}

// Records calls into a shared journal; throws when asked to.
class recorder final : public plugin_abi::callback_ifc {
public:
    recorder(std::string id, std::vector<std::string> *journal) : m_id(std::move(id)), m_journal(journal) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    int32_t call(xapi_in<std::string> name, void *data) override
    {
        if (m_id == "throw")
            throw mirn::exception("host handler broke");
        std::string text = m_id + ":" + name.str();
        if (data)
            text += ":" + mirn::netbuf(xapi_in<mirn::netbuf>{data}).to_string();
        m_journal->push_back(text);
        return 0;
    }
    int32_t refs() const { return m_refs; }

private:
    std::atomic<int32_t> m_refs{0};
    std::string m_id;
    std::vector<std::string> *m_journal;
};

void collect(void *user, void *handle)
{
    *static_cast<std::string *>(user) = mirn::netbuf(xapi_in<mirn::netbuf>{handle}).to_string();
}

} // namespace

TEST(PluginInit, StartupOnceGivesTheFixedSlots)
{
    plugin_abi::init_ifc *first = ifc();
    plugin_abi::state_ifc *first_root = first->get_root_state();
    plugin::startup(the_host().library, true); // ignored: already started
    EXPECT_EQ(plugin_abi::g_init_ifc, first);
    EXPECT_EQ(first->get_root_state(), first_root);
    EXPECT_FALSE(plugin_def::g_use_installed_plugins_only);

    EXPECT_EQ(first->version(), 7);
    EXPECT_EQ(first->reserved_2(), 0);
    EXPECT_EQ(first->reserved_4(), 1);
    EXPECT_EQ(first->reserved_6(), 1);
    EXPECT_EQ(first->frame_alloc(1, 2, 3, 4), 0);
    EXPECT_EQ(first->get_library_init(), static_cast<void *>(the_host().library));
    EXPECT_EQ(first->get_flag_api(), mirn_flag_init_system());
    EXPECT_EQ(root().get_path(), "");
    EXPECT_EQ(root().state_get_raw("config.settings.paths").array_value()->size(), 9u) << "settings started";

    log_capture log;
    std::atomic<int32_t> own{5};
    first->set_named_pointer("fx_count", &own);
    EXPECT_EQ(first->callback_invoke(v("dump_counters"), nullptr), 0);
    const std::string line = log.all();
    for (const char *name : {"state_ifc_count", "session_program_ifc_count", "socket_trans_ifc_count",
                             "plugin_prepare_count", "broadcast_state_count", "broadcast_return_count",
                             "broadcast_count"})
        EXPECT_NE(line.find(std::string("\"") + name + "\":"), std::string::npos) << name << "\n" << line;
    EXPECT_NE(line.find("\"fx_count\":5"), std::string::npos) << line;
    EXPECT_NE(line.find("\"broadcast_count\":0"), std::string::npos) << line;
    EXPECT_NE(line.find("callback_invoke: {"), std::string::npos) << "one JSON object";

    static flag::item probe("2026-12-01 plug-in host probe flag", true);
    flag::item::init_each_once(first->get_flag_api());
    EXPECT_EQ(first->callback_invoke(v("dump_flags"), nullptr), 0);
    EXPECT_TRUE(log.has("plug-in host probe flag"));
    EXPECT_EQ(first->callback_invoke(v("nobody.listens"), nullptr), 0);
}

TEST(PluginInit, RegistrationRecordsThePacketOnce)
{
    log_capture log;
    set_packet(json(R"({"info":{"name":"desktop","version":"2"},"features":{"view":{},"stream":{}},
                        "settings":{"quality":{"text":"Q","type":"number","default":"3"}}})"));
    g_info_calls = 0;
    EXPECT_EQ(ifc()->register_plugin("desktop", &factory_a, &test_info), 0);
    EXPECT_EQ(g_info_calls, 2);
    EXPECT_EQ(ifc()->register_plugin("desktop", &factory_b, nullptr), 1);
    EXPECT_TRUE(log.has("register_plugin: failed to register plugin"));
    const auto list = plugin::init_impl()->factories();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].second, &factory_a);
    EXPECT_TRUE(plugin::init_impl()->plugin_is_loaded("desktop"));

    plugin::state r = root();
    EXPECT_EQ(r.state_get_raw("config.plugins.desktop.status").to_javascript(), R"("loaded")");
    EXPECT_EQ(r.state_get_raw("features.desktop").to_javascript(), R"(["stream","view"])");
    EXPECT_EQ(r.state_get_raw("versions.desktop").to_javascript(), R"({"name":"desktop","version":"2"})");
    EXPECT_FALSE(r.state_get_raw("settings.schema.desktop.quality").is_null()) << "schema recorded";
    EXPECT_EQ(r.state_settings_get_str("desktop.quality"), "3");

    // A null factory registers the record only; a null packet records
    // nothing and is no failure; a broken one is logged.
    g_null_packet = true;
    log_capture quiet;
    EXPECT_EQ(ifc()->register_plugin("bare", nullptr, &test_info), 0);
    EXPECT_FALSE(quiet.has("failed to get plugin info"));
    EXPECT_EQ(r.state_get_raw("config.plugins.bare.status").to_javascript(), R"("loaded")");
    EXPECT_TRUE(r.state_get_raw("versions.bare").is_null());
    EXPECT_FALSE(plugin::init_impl()->plugin_is_loaded("bare"));
    g_packet = std::string("\xff\xfe\x01", 3);
    g_null_packet = false;
    EXPECT_EQ(ifc()->register_plugin("broken", nullptr, &test_info), 0);
    EXPECT_TRUE(quiet.has("register_plugin: failed to get plugin info"));
    EXPECT_EQ(r.state_get_raw("config.plugins.broken.status").to_javascript(), R"("loaded")");
    EXPECT_EQ(ifc()->register_plugin(nullptr, nullptr, nullptr), 1);
}

TEST(PluginInit, HostCallbacksReachEveryHandlerInOrder)
{
    std::vector<std::string> journal;
    recorder a("a", &journal), b("b", &journal), thrower("throw", &journal);
    EXPECT_EQ(ifc()->callback_manage(v("ev"), &a, true), 0);
    EXPECT_EQ(ifc()->callback_manage(v("ev"), &a, true), 1) << "same handler twice";
    EXPECT_EQ(ifc()->callback_manage(v("ev"), &b, true), 0);
    EXPECT_EQ(ifc()->callback_manage(v("ev"), &thrower, false), 1) << "not registered";
    EXPECT_EQ(a.refs(), 1);

    mirn::netbuf data = mirn::netbuf::from_string("payload");
    EXPECT_EQ(ifc()->callback_invoke(v("ev"), data.get_ptr()), 0);
    EXPECT_EQ(journal, (std::vector<std::string>{"a:ev:payload", "b:ev:payload"}));

    // A failing handler is logged, answered 1, and stops the rest.
    journal.clear();
    log_capture log;
    EXPECT_EQ(ifc()->callback_manage(v("ev2"), &thrower, true), 0);
    EXPECT_EQ(ifc()->callback_manage(v("ev2"), &a, true), 0);
    EXPECT_EQ(ifc()->callback_invoke(v("ev2"), nullptr), 1);
    EXPECT_TRUE(log.has("callback_invoke: bug in common: host handler broke line: 699")) << log.all();
    EXPECT_TRUE(journal.empty());
    EXPECT_TRUE(log.has("callback_manage: register ev2 "));

    // A plug-in's own "dump_counters" replaces the built-in answer.
    EXPECT_EQ(ifc()->callback_manage(v("dump_counters"), &b, true), 0);
    log_capture log2;
    EXPECT_EQ(ifc()->callback_invoke(v("dump_counters"), nullptr), 0);
    EXPECT_EQ(journal, std::vector<std::string>{"b:dump_counters"});
    EXPECT_FALSE(log2.has("state_ifc_count"));

    for (auto *h : {&a, &b})
        EXPECT_EQ(ifc()->callback_manage(v("ev"), h, false), 0);
    EXPECT_EQ(ifc()->callback_manage(v("ev2"), &thrower, false), 0);
    EXPECT_EQ(ifc()->callback_manage(v("ev2"), &a, false), 0);
    EXPECT_EQ(ifc()->callback_manage(v("dump_counters"), &b, false), 0);
    EXPECT_EQ(a.refs(), 0);
    EXPECT_EQ(b.refs(), 0);
}

TEST(PluginInit, SettingChangesReachHostCallbacks)
{
    std::vector<std::string> journal;
    recorder a("a", &journal);
    plugin::state r = root();
    settings::schema_add("fx", json(R"({"settings":{"mode":{"text":"Mode","type":"text","default":"slow"}}})"));
    ASSERT_EQ(ifc()->callback_manage(v("settings.changed.fx.mode"), &a, true), 0);
    EXPECT_TRUE(r.state_settings_set("fx.mode", json(R"("fast")"), -1));
    EXPECT_EQ(journal, std::vector<std::string>{"a:settings.changed.fx.mode"});
    EXPECT_EQ(ifc()->callback_manage(v("settings.changed.fx.mode"), &a, false), 0);
}

TEST(PluginInit, TranslationReplacesEveryOccurrence)
{
    ifc();
    set_plugin_translate([](const std::string &context, const std::string &text) {
        if (text == "boom")
            throw mirn::exception("no engine");
        return context == "session" && text == "Hello %1%" ? std::string("a %1% b %2% %1%") : text;
    });
    std::string out = "unset";
    EXPECT_EQ(ifc()->translate("plain", "session", 0, &collect, &out), 0);
    EXPECT_EQ(out, "plain");
    const std::map<std::string, std::string> args{{"%1%", "x"}, {"%2%", "y%1%"}};
    EXPECT_EQ(ifc()->translate_with_args("Hello %1%", "session", plugin_abi::string_map_in::from(&args), 0, &collect,
                                         &out),
              0);
    EXPECT_EQ(out, "a x b y%1% x") << "keys one after the other in key order, each everywhere";
    out = "unset";
    EXPECT_EQ(ifc()->translate("boom", "session", 0, &collect, &out), 1);
    EXPECT_EQ(out, "unset") << "no callback on failure";
    EXPECT_EQ(ifc()->translate("plain", "session", 0, nullptr, nullptr), 1);
    set_plugin_translate(nullptr);
    EXPECT_EQ(ifc()->translate("Through the translator", nullptr, 0, &collect, &out), 0);
    EXPECT_EQ(out, "Through the translator");
}

TEST(PluginInit, BasicPluginsAreRecorded)
{
    plugin::state r = root();
    const element versions = r.state_get_raw("versions.main");
    EXPECT_EQ(versions.c_get("platform")->to_javascript(), R"("mac")");
    EXPECT_EQ(versions.c_get("interface")->to_javascript(), R"("121-126")");
    for (const char *name : {"version", "release", "buildcmd", "agent", "branch", "compiledOn"})
        EXPECT_NE(versions.c_get(name), nullptr) << name;
    EXPECT_TRUE(r.state_get_raw("features.main").is_null()) << "empty features record nothing";
    EXPECT_TRUE(r.state_get_raw("versions.customization").is_null());

    int32_t size = 0;
    const void *block = plugin_main::info_packet(&size);
    mirn::netbuf b = mirn::netbuf::from_buffer(static_cast<const char *>(block), size);
    element main;
    main.pop(b, false);
    EXPECT_EQ(main.c_get("features_root")->to_javascript(), R"("light_v2")");
    EXPECT_EQ(main.c_get("info.name")->to_javascript(), R"("main")");
    for (auto packet : {&plugin_customization::info_packet, &plugin_previews::info_packet}) {
        ASSERT_NE(packet(&size), nullptr);
        EXPECT_EQ(size, 1) << "a null element";
    }
    EXPECT_TRUE(r.state_get_raw("versions.previews").is_null());

    bool chat = false;
    plugin::set_register_chat_plugin([&] { chat = true; });
    plugin::register_basic_plugins();
    EXPECT_TRUE(chat);
    plugin::set_register_chat_plugin(nullptr);
}

TEST(PluginInit, LoaderOpensOnlyHostChosenPaths)
{
    ifc();
    log_capture log;
    EXPECT_FALSE(plugin::load_static("no_such_plugin.so"));
    EXPECT_TRUE(log.has("plugins: loading static lib /")) << log.all();
    EXPECT_TRUE(log.has("no_such_plugin.so"));
    EXPECT_TRUE(log.has("plugins: loaded"));
    for (const char *name : {"../evil.so", "sub/evil.so", "", ".."})
        EXPECT_FALSE(plugin::load_static(name)) << name;
    for (const char *path : {"relative.so", "/tmp/../tmp/x.so", "./x.so"}) {
        try {
            plugin::plugin_lib lib(path);
            ADD_FAILURE() << path;
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), ":Error in 'plugin_lib'") << path;
        }
    }
    EXPECT_FALSE(plugin::load_static_path("relative.so"));
    EXPECT_TRUE(log.has("err: :Error in 'plugin_lib'"));
}

namespace {

// A session object that records what reached it and its count during
// each call.
class fake_session final : public plugin_abi::session_plugin_ifc_v2 {
public:
    explicit fake_session(int32_t level) : m_level(level) {}
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t version() override { return note("version"), m_level; }
    void close() override { note("close"); }
    int32_t start() override { return note("start"), 3; }
    int32_t set_remote_version(int32_t level) override { return note("remote"), level == 3; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *) override { return note("attach"), nullptr; }
    void started() override { note("started"); }
    void note(const std::string &what) { calls.push_back(what + "@" + std::to_string(refs.load())); }
    std::atomic<int32_t> refs{0};
    std::vector<std::string> calls;

private:
    int32_t m_level;
};

} // namespace

TEST(PluginInit, SessionCallsAreBracketedAndStartedNeedsLevelTwo)
{
    fake_session v2(2), v1(1);
    {
        session_plugin_ref s(&v2);
        EXPECT_EQ(s.start(), 3);
        EXPECT_NE(s.set_remote_version(3), 0);
        EXPECT_EQ(s.attach_socket(nullptr), nullptr);
        EXPECT_TRUE(s.started());
        s.close();
        session_plugin_ref old(&v1);
        EXPECT_FALSE(old.started());
    }
    EXPECT_EQ(v2.calls, (std::vector<std::string>{"start@2", "remote@2", "attach@2", "version@2", "started@2", "close@2"}));
    EXPECT_EQ(v1.calls, std::vector<std::string>{"version@2"});
    EXPECT_EQ(v2.refs.load(), 0);
}
