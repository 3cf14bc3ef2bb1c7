// The per-session plug-in loader: passes, the one preparation slot, the
// download start and its pacing, loading once per build and the states it
// publishes. Tasks run on a queue that the test drains.
#include "session_support.h"
#include "support.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/plugin_extracted.h>
#include <qel_light/session/plugin_loader.h>
#include <qel_light/session/plugins.h>
#include <qel_light/session/session_program.h>

#include <mirn_pack_tool/pack_writer.h>

#include <gtest/gtest.h>

#include <deque>

using qel_light::plugin_def;
using qel_light::plugin_loader;
using qel_light::session_program_ifc_imp;
using def_ref = mirn::refc_obj<plugin_def>;
using program_ref = mirn_abi::refc_obj<session_program_ifc_imp>;

namespace {

int g_names = 0;
int g_entry_calls = 0;

int32_t entry_ok(plugin_abi::init_ifc *)
{
    ++g_entry_calls;
    return 0;
}
int32_t entry_fails(plugin_abi::init_ifc *)
{
    ++g_entry_calls;
    return 1;
}

std::string fixture_library(const std::string &full) { return "/fx/" + full + ".so"; }

class PluginLoader : public ::testing::Test {
protected:
    void SetUp() override
    {
        qel_light_test::session_layer();
        if (!plugin::started())
            plugin_def::startup(qel_light_test::test_library(), false);
        plugin_loader::forget_loaded();
        g_entry_calls = 0;
        program = program_ref(new session_program_ifc_imp(nullptr, "ld" + std::to_string(++g_names)));
        plugin_loader::seams s;
        s.post = [this](std::function<void()> t) { tasks.push_back(std::move(t)); };
        s.post_commands = [this](std::function<void()>) { ++plugin_starts; };
        s.now_ms = [this] { return now; };
        s.run_after = [this](int64_t delay, std::function<void()> t) { timers.push_back({now + delay, std::move(t)}); };
        s.start_download = [this](const def_ref &d) {
            starts.push_back(now);
            if (!relay_up)
                throw mirn::exception::function("start_download");
            (void)d;
        };
        s.open = [this](const std::string &path) {
            ++opens;
            auto it = libraries.find(path);
            if (it == libraries.end())
                throw mirn::exception::function("get_proc");
            plugin_loader::library lib;
            lib.keep = std::make_shared<int>(0);
            lib.entry = it->second;
            return lib;
        };
        loader = std::make_unique<plugin_loader>(s);
    }
    void TearDown() override
    {
        plugin_def::set_library_lookup(nullptr);
        plugin_loader::forget_loaded();
        program->shutdown();
    }
    def_ref add(plugin_def::string_map entry, plugin_def::Plg_Avail state = plugin_def::plg_none)
    {
        def_ref d(new plugin_def(entry));
        d->state = state;
        mirn::rec_lock l(program->lock());
        program->available[int32_t(program->available.size())] = d;
        return d;
    }
    // Runs queued tasks until none is left; `each` runs after every one.
    void drain(const std::function<void()> &each = nullptr)
    {
        for (int i = 0; i < 1000 && !tasks.empty(); ++i) {
            auto t = std::move(tasks.front());
            tasks.pop_front();
            t();
            if (each)
                each();
        }
        EXPECT_TRUE(tasks.empty()) << "passes never settle";
    }
    void pass()
    {
        loader->plugin_lib_load(program);
        drain();
    }
    // Fires the timers that are due.
    void advance_to(int64_t t)
    {
        now = t;
        std::vector<std::pair<int64_t, std::function<void()>>> due;
        for (auto it = timers.begin(); it != timers.end();)
            if (it->first <= now) {
                due.push_back(std::move(*it));
                it = timers.erase(it);
            } else {
                ++it;
            }
        for (auto &d : due)
            d.second();
        drain();
    }
    std::string status(const std::string &name, const char *key = "status")
    {
        std::string v;
        program->state().state_get("plugins." + name + "." + key, v);
        return v;
    }

    program_ref program;
    std::unique_ptr<plugin_loader> loader;
    std::deque<std::function<void()>> tasks;
    std::vector<std::pair<int64_t, std::function<void()>>> timers;
    std::vector<int64_t> starts;
    std::map<std::string, plugin_abi::load_plugin_v4_fn> libraries;
    int64_t now = 1000;
    bool relay_up = true;
    int opens = 0;
    int plugin_starts = 0;
};

TEST_F(PluginLoader, QueuesEveryWantedOneButPreparesOneAtATime)
{
    def_ref idle = add({{"name", "idle"}, {"download_ticket", "t"}, {"size", "9"}});
    std::vector<def_ref> wanted;
    for (const char *n : {"a", "b", "c"})
        wanted.push_back(add({{"name", n}, {"auto_dl", "true"}, {"download_ticket", n}, {"size", "10"}}));
    loader->plugin_lib_load(program);
    for (const def_ref &d : wanted)
        EXPECT_EQ(d->state, plugin_def::plg_wanted) << d->get_name();
    EXPECT_EQ(status("a"), "downloading");
    drain([&] {
        int busy = 0;
        for (const def_ref &d : wanted)
            busy += d->state == plugin_def::plg_preparing || d->state == plugin_def::plg_downloading;
        EXPECT_LE(busy, 1);
    });
    EXPECT_EQ(wanted[0]->state, plugin_def::plg_downloading);
    EXPECT_EQ(wanted[1]->state, plugin_def::plg_wanted);
    EXPECT_EQ(starts.size(), 1u);
    // Not auto-downloaded and not asked for: untouched and unpublished.
    EXPECT_EQ(idle->state, plugin_def::plg_none);
    EXPECT_EQ(status("idle"), "");
    // Asked for by the session, it queues too.
    {
        mirn::rec_lock l(program->lock());
        program->app_run["idle"] = true;
    }
    pass();
    EXPECT_EQ(idle->state, plugin_def::plg_wanted);
}

TEST_F(PluginLoader, SameNamedBuildInUseBlocksTheQueue)
{
    add({{"name", "desktop"}, {"version", "1"}}, plugin_def::plg_loaded);
    def_ref newer = add({{"name", "desktop"}, {"version", "2"}, {"download_ticket", "t"}, {"size", "5"}},
                        plugin_def::plg_wanted);
    pass();
    EXPECT_EQ(newer->state, plugin_def::plg_wanted);
    EXPECT_TRUE(starts.empty());
}

TEST_F(PluginLoader, DefinitionsThatCannotBeDownloadedAreInvalidAtOnce)
{
    // As the fixed list of the product names its plug-ins: no ticket, no size.
    def_ref d = add({{"name", "desktop"}, {"auto_start", "true"}});
    pass();
    EXPECT_EQ(d->state, plugin_def::plg_invalid);
    EXPECT_EQ(status("desktop"), "invalid");
    EXPECT_EQ(status("desktop", "error"), "no download_ticket");
    EXPECT_TRUE(starts.empty());
}

TEST_F(PluginLoader, AStartThatFailsWaitsLongerEachTime)
{
    relay_up = false;
    def_ref d = add({{"name", "echo2"}, {"auto_dl", "true"}, {"download_ticket", "t"}, {"size", "10"}});
    pass();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(d->state, plugin_def::plg_wanted);
    // Passes for other reasons before the wait is over start nothing.
    for (int i = 0; i < 5; ++i)
        pass();
    EXPECT_EQ(starts.size(), 1u) << "no spinning";
    const int64_t gaps[] = {2000, 4000, 8000, 16000, 32000, 60000, 60000};
    int64_t t = starts.back();
    for (int64_t gap : gaps) {
        advance_to(t + gap - 1);
        EXPECT_EQ(starts.back(), t) << gap;
        advance_to(t + gap);
        ASSERT_EQ(starts.back(), t + gap) << gap;
        t += gap;
    }
    relay_up = true;
    advance_to(t + 60000);
    EXPECT_EQ(d->state, plugin_def::plg_downloading);
}

TEST_F(PluginLoader, TenRelayFailuresGiveUpButBrokenLinksDoNot)
{
    qel_light::plugins manager(nullptr);
    manager.init(false);
    program_ref p = manager.current();
    p->schedule_loader = nullptr;
    struct {
        std::string error;
        bool gives_up;
    } cases[] = {{"Incorrect file size", true}, {"no such file", true}, {"Connection broken", false}};
    for (const auto &c : cases) {
        def_ref d(new plugin_def({{"name", "echo2"}, {"download_ticket", "t"}, {"size", "10"}}));
        {
            mirn::rec_lock l(p->lock());
            p->available[0] = d;
        }
        for (int i = 1; i <= plugin_def::max_failed_transfers; ++i) {
            d->state = plugin_def::plg_downloading;
            d->download_result = -2;
            d->error_text = c.error;
            manager.prepare_download(d);
            const bool last = i == plugin_def::max_failed_transfers;
            EXPECT_EQ(d->state, last && c.gives_up ? plugin_def::plg_invalid : plugin_def::plg_wanted)
                << c.error << " " << i;
        }
        std::string error;
        p->state().state_get("plugins.echo2.error", error);
        EXPECT_EQ(error, c.gives_up ? c.error : std::string()) << c.error;
        if (c.gives_up) {
            std::string st;
            p->state().state_get("plugins.echo2.status", st);
            EXPECT_EQ(st, "invalid");
        }
        p->state().state_del("plugins.echo2");
    }
    manager.clear();
}

TEST_F(PluginLoader, LoadsEachBuildOnceAndReleasesAFailedInit)
{
    plugin_def::set_library_lookup(&fixture_library);
    libraries["/fx/good_1.so"] = &entry_ok;
    libraries["/fx/bad_1.so"] = &entry_fails;
    struct {
        const char *name;
        plugin_def::Plg_Avail state;
        const char *status;
        bool kept;
    } cases[] = {
        {"good", plugin_def::plg_loaded, "loaded", true},
        // No entry point: invalid, the published status keeps its value.
        {"noentry", plugin_def::plg_invalid, "extracted", false},
        {"bad", plugin_def::plg_invalid, "extracted", false},
    };
    for (const auto &c : cases) {
        def_ref d = add({{"name", c.name}, {"version", "1"}, {"auto_start", "true"}}, plugin_def::plg_extracted);
        program->plugin_status(c.name, "extracted");
        const int before = plugin_starts;
        pass();
        EXPECT_EQ(d->state, c.state) << c.name;
        EXPECT_EQ(status(c.name), c.status) << c.name;
        EXPECT_EQ(plugin_loader::library_loaded(std::string(c.name) + "_1"), c.kept) << c.name;
        EXPECT_EQ(plugin_starts - before, c.kept ? 1 : 0) << c.name;
    }
    EXPECT_EQ(g_entry_calls, 2);
    // A later session's definition of a loaded build is loaded without
    // opening or calling anything; a failed one may be tried again.
    const int opened = opens;
    program_ref later(new session_program_ifc_imp(nullptr, "ld" + std::to_string(++g_names)));
    std::swap(program, later);
    def_ref again = add({{"name", "good"}, {"version", "1"}, {"auto_start", "true"}}, plugin_def::plg_extracted);
    def_ref retry = add({{"name", "bad"}, {"version", "1"}, {"auto_start", "true"}}, plugin_def::plg_extracted);
    pass();
    EXPECT_EQ(again->state, plugin_def::plg_loaded);
    EXPECT_EQ(opens, opened + 1);
    EXPECT_EQ(g_entry_calls, 3);
    std::swap(program, later);
    later->shutdown();
}

TEST_F(PluginLoader, ADownloadedPackageIsCheckedUnpackedAndLoaded)
{
    qel_light_test::temp_folder instance("qel-ld");
    plugin_def::set_loc_instance(instance.path);
    plugin_def::set_test_keys({mirn_pack::public_key_blob()});
    const std::string package = mirn_pack::lzma_alone(mirn_pack::minitar("p", {{"libecho2.so", "ELF"}}));
    const plugin_def::string_map entries = {{"name", "echo2"}, {"version", "3"}, {"signature_key", "development"},
                                            {"lib", ".so"}};
    const std::string file = mirn_pack::signed_file(entries, &package);
    std::string flipped = file;
    flipped.back() = char(flipped.back() ^ 0x20);

    for (const std::string *bytes : std::initializer_list<const std::string *>{&flipped, &file}) {
        program_ref p(new session_program_ifc_imp(nullptr, "ld" + std::to_string(++g_names)));
        std::swap(program, p);
        plugin_def::string_map listed = entries;
        listed["auto_start"] = "true";
        listed["signature"] = plugin_def(file, false).value("signature");
        def_ref d = add(listed, plugin_def::plg_downloaded);
        d->download_result = 1;
        d->package_buffer = mirn::netbuf::from_string(*bytes);
        pass();
        if (bytes == &flipped) {
            EXPECT_EQ(d->state, plugin_def::plg_invalid);
            EXPECT_EQ(status("echo2"), "invalid");
            EXPECT_EQ(status("echo2", "error"), "Plugin \"echo2_3\" not used due to invalid signature.\r\n");
            EXPECT_TRUE(qel_light::plugin_extracted::library_file("echo2_3").empty());
        } else {
            const std::string library = qel_light::plugin_extracted::library_file("echo2_3");
            ASSERT_EQ(library.rfind(instance.path + "/", 0), 0u) << library;
            // The fixture's bytes are no library: opening it fails here.
            EXPECT_EQ(opens, 1);
            EXPECT_EQ(d->state, plugin_def::plg_invalid);
            libraries[library] = &entry_ok;
            def_ref next = add(listed, plugin_def::plg_extracted);
            pass();
            EXPECT_EQ(next->state, plugin_def::plg_loaded);
            EXPECT_EQ(status("echo2"), "loaded");
        }
        std::swap(program, p);
        p->shutdown();
    }
    qel_light::plugin_extracted::clear_all();
    plugin_def::set_test_keys({});
    plugin_def::set_loc_instance("");
}

TEST_F(PluginLoader, NothingRunsForAClosedObject)
{
    def_ref d = add({{"name", "x"}, {"auto_dl", "true"}, {"download_ticket", "t"}, {"size", "1"}});
    loader->plugin_lib_load(program);
    program->shutdown();
    drain();
    pass();
    EXPECT_TRUE(starts.empty());
}

} // namespace
