// The plug-in's entry, its description for the host, its counters and the
// "monitors" action.
#include "pavona_support.h"

#include <plugin/gui_actions.h>
#include <plugin/plugin_globals.h>
#include <plugin/plugin_info.h>

#include <kvsc/desktop_driver.h>

#include <cstdio>
#include <set>

namespace pavona_test {
namespace {

const element &at(const element &e, const std::string &key)
{
    const element *found = e.c_get(key);
    static const element none;
    EXPECT_NE(found, nullptr) << key;
    return found ? *found : none;
}

std::string str(const element &e, const std::string &key)
{
    const std::string *s = at(e, key).string_value();
    return s ? *s : std::string("<not a string>");
}

size_t members(const element &e) { return e.object_value() ? e.object_value()->size() : 0; }

// True when every scalar below is a string.
bool all_strings(const element &e)
{
    if (e.object_value()) {
        for (const auto &[k, v] : *e.object_value())
            if (!all_strings(v))
                return false;
        return true;
    }
    if (e.array_value()) {
        for (const element &v : *e.array_value())
            if (!all_strings(v))
                return false;
        return true;
    }
    return e.string_value() != nullptr;
}

TEST(PluginInfo, BlobIsExactlyItsSizeAndDecodesFromItsEnd)
{
    int32_t size = 0, again = 0;
    const void *blob = desktop::plugin_info(&size);
    EXPECT_EQ(size, 2837);
    EXPECT_EQ(desktop::plugin_info(&again), blob);
    EXPECT_EQ(again, 2837);

    mirn::netbuf b = mirn::netbuf::from_buffer(static_cast<const char *>(blob), size);
    element e;
    e.pop(b, false);
    EXPECT_EQ(b.size(), 0) << "the element uses every byte";
    ASSERT_EQ(members(e), 4u);
    EXPECT_TRUE(all_strings(e));
    EXPECT_EQ(str(e, "features_root"), "light_v2");

    const element &info = at(e, "info");
    const std::pair<const char *, const char *> info_rows[] = {
        {"name", "desktop"},   {"visible_name", "Desktop Control"}, {"version", "4.4.1823.32"},
        {"release", "2019-01-22"}, {"interface", "126"},            {"features_root", "light_v2"},
    };
    for (const auto &[k, v] : info_rows)
        EXPECT_EQ(str(info, k), v) << k;
    EXPECT_FALSE(str(info, "build").empty());
    EXPECT_EQ(members(info), 7u);

    struct row {
        const char *name, *type, *tag, *order, *default_value;
    };
    const row settings[] = {
        {"view_quality", "text", "Desktop Sharing", "1", "high_speed"},
        {"leave_background", "boolean", "Desktop Sharing", "3", "false"},
        {"leave_effects", "boolean", "Desktop Sharing", "4", "false"},
        {"clipboard_view", "boolean", "On Session Start", "11", "true"},
        {"direct_keys", "text", "Keyboard", "21", ""},
        {"desktop_driver", "number", "System", "34", "0"},
        {"swap_mouse23_buttons", "boolean", "System", "35", "false"},
    };
    const element &s = at(e, "settings");
    EXPECT_EQ(members(s), 7u);
    for (const row &r : settings) {
        const element &one = at(s, r.name);
        EXPECT_EQ(str(one, "type"), r.type) << r.name;
        EXPECT_EQ(str(one, "tag"), r.tag) << r.name;
        EXPECT_EQ(str(one, "order"), r.order) << r.name;
        EXPECT_EQ(str(one, "default"), r.default_value) << r.name;
        EXPECT_FALSE(str(one, "text").empty()) << r.name;
    }
    EXPECT_EQ(str(at(s, "swap_mouse23_buttons"), "text"), "Swap right-click and middle-click mouse buttons");
    EXPECT_EQ(str(at(s, "clipboard_view"), "flag"), "2018-03-21 default viewer clipboard enable");
    EXPECT_EQ(str(at(s, "direct_keys"), "example"), "VK_A+VK_CTRL+VK_ALT,VK_U+VK_CTRL+VK_ALT");
    const element::array_t *drivers = at(at(s, "desktop_driver"), "values").array_value();
    ASSERT_NE(drivers, nullptr);
    ASSERT_EQ(drivers->size(), 3u);
    EXPECT_EQ(str((*drivers)[0], "id"), "2");
    EXPECT_EQ(str((*drivers)[1], "text"), "Use desktop streams");
    EXPECT_EQ(str((*drivers)[2], "text"), "Automatic");
    const element::array_t *cmds = at(at(s, "leave_background"), "cmd").array_value();
    ASSERT_NE(cmds, nullptr);
    EXPECT_EQ(str((*cmds)[0], "key"), "leavebackground");
    EXPECT_EQ(str(at(at(s, "view_quality"), "cmd"), "key"), "color");

    const std::pair<const char *, const char *> features[] = {
        {"view", "Remote desktop viewing is enabled"},
        {"view_control", "Remote desktop control is enabled"},
        {"stream", "Desktop streaming is enabled"},
        {"clipboard", "Using clipboard while viewing or streaming desktop is enabled"},
        {"stream_control", "Desktop stream control is enabled"},
    };
    const element &f = at(e, "features");
    EXPECT_EQ(members(f), 5u);
    for (const auto &[k, text] : features) {
        EXPECT_EQ(str(at(f, k), "text"), text);
        EXPECT_EQ(str(at(f, k), "type"), "permission");
        EXPECT_EQ(str(at(f, k), "default"), "true");
    }
    EXPECT_EQ(str(at(at(f, "clipboard"), "cmd"), "neq"), "disable");
    EXPECT_EQ(str(at(at(f, "stream_control"), "cmd"), "key"), "control");
    EXPECT_EQ(at(f, "view").c_get("cmd"), nullptr);
}

// A host interface that records the entry's calls.
class recording_host final : public plugin_abi::init_ifc {
public:
    int32_t version() override { return interface_version; }
    void *get_library_init() override { return nullptr; }
    int32_t reserved_2() override { return 0; }
    int32_t translate(const char *, const char *, intptr_t, plugin_abi::translate_callback, void *) override
    {
        return 1;
    }
    int32_t reserved_4() override { return 1; }
    plugin_abi::state_ifc *get_root_state() override { return nullptr; }
    int32_t reserved_6() override { return 1; }
    int32_t translate_with_args(const char *, const char *, plugin_abi::string_map_in, intptr_t,
                                plugin_abi::translate_callback, void *) override
    {
        return 1;
    }
    int32_t register_plugin(const char *name, plugin_abi::session_factory, plugin_abi::info_function) override
    {
        calls.push_back(std::string("register ") + name);
        return 0;
    }
    int32_t callback_manage(xapi_in<std::string>, plugin_abi::callback_ifc *, bool) override { return 0; }
    int32_t callback_invoke(xapi_in<std::string>, void *) override { return 0; }
    void set_named_pointer(const char *name, void *) override { calls.push_back(std::string("counter ") + name); }
    intptr_t frame_alloc(intptr_t, intptr_t, intptr_t, intptr_t) override { return 0; }
    flag::init_item_api *get_flag_api() override { return nullptr; }

    std::vector<std::string> calls;
};

TEST(PluginEntry, FailedBindingReturns1AndRegistersNothing)
{
    env();
    plugin_abi::init_ifc *const saved = desktop::g_host;
    recording_host host;
    EXPECT_EQ(desktop::load_plugin(&host, [](const void *) { throw mirn::exception("cannot bind"); }), 1);
    // The library of this process is started already: its own binding fails.
    EXPECT_EQ(desktop::load_plugin(&host), 1);
    EXPECT_TRUE(host.calls.empty());
    desktop::g_host = saved;
}

TEST(PluginEntry, RegistersTheSevenCountersThenTheDesktop)
{
    env();
    plugin_abi::init_ifc *const saved = desktop::g_host;
    recording_host host;
    EXPECT_EQ(desktop::load_plugin(&host, &quiet_bind), 0);
    desktop::g_host = saved;
    const std::vector<std::string> expected = {
        "counter restart_enabled_changed_count", "counter desktop_socket_count",
        "counter desktop_socket_options_count",  "counter desktop_session_count",
        "counter desktop_actions_count",         "counter desktop_kvsc_trans_count",
        "counter desktop_kvsc_sink_count",       "register desktop",
    };
    EXPECT_EQ(host.calls, expected);

    // The real host knows the plug-in and reads every counter, 0 until a
    // counted object lives (the "monitors" action is one).
    EXPECT_TRUE(plugin::init_impl()->plugin_is_loaded("desktop"));
    const element counters = plugin::init_impl()->counters();
    for (const char *name : {"desktop_socket_count", "desktop_session_count", "desktop_kvsc_trans_count",
                             "desktop_kvsc_sink_count", "desktop_socket_options_count",
                             "restart_enabled_changed_count"}) {
        const element *c = counters.c_get(name);
        ASSERT_NE(c, nullptr) << name;
        ASSERT_NE(c->number_value(), nullptr) << name;
        EXPECT_EQ(*c->number_value(), 0) << name;
    }
    EXPECT_GE(*counters.c_get("desktop_actions_count")->number_value(), 1);
}

TEST(PluginEntry, LibraryExportsOnlyTheEntries)
{
    FILE *p = ::popen("nm -D --defined-only " PAVONA_SO, "r");
    ASSERT_NE(p, nullptr);
    std::set<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, p)) {
        std::string l(line);
        const size_t sp = l.find_last_of(' ');
        std::string name = l.substr(sp + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        if (!name.empty())
            names.insert(name);
    }
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(names, (std::set<std::string>{"KVSCDaemon", "KVSCStream", "load_plugin_v4"}));
}

TEST(GuiActions, MonitorsListsTheNamesInDriverOrder)
{
    env();
    kvsc::set_monitor_list_factory([] {
        return std::vector<kvsc::monitor_info>{{"monitor:0", {0, 0, 800, 600}}, {"monitor:1", {800, 0, 640, 480}}};
    });
    mirn::fut<element> f = root_state().state_callback_invoke("desktop.monitors", element());
    const element out = f.sync(5000, true);
    ASSERT_NE(out.array_value(), nullptr);
    ASSERT_EQ(out.array_value()->size(), 2u);
    EXPECT_EQ(*(*out.array_value())[0].string_value(), "monitor:0");
    EXPECT_EQ(*(*out.array_value())[1].string_value(), "monitor:1");

    mirn::refc_obj<desktop::basic_gui_actions> actions(new desktop::basic_gui_actions);
    EXPECT_TRUE(actions->handle_callback("other", element()).is_null());
    kvsc::set_monitor_list_factory({});
    EXPECT_TRUE(actions->handle_callback("monitors", element()).is_null());
}

TEST(PluginFlags, HostRegistrationDecidesTheDefaults)
{
    env();
    const std::pair<const flag::item *, bool> rows[] = {
        {&desktop::flag_move_restart_resume, true},    {&desktop::flag_separate_effects, true},
        {&desktop::flag_remove_cmd_on_headless, false}, {&desktop::flag_topbar_cmd_lines, false},
        {&desktop::flag_empty_desktop_drivers, true},  {&desktop::flag_restore_control_on_record, true},
        {&desktop::flag_simplify_view_rec, false},      {&desktop::flag_norestart_all, true},
        {&desktop::flag_clear_clipboard, true},         {&desktop::flag_lock_ready_access, true},
        {&desktop::flag_kvsc_daemon_streaming, false},
    };
    for (const auto &[f, on] : rows)
        EXPECT_EQ(f->enabled(), on) << f->description();
}

} // namespace
} // namespace pavona_test
