// The plug-in side's helpers over a host state object: typed values, named
// callback handlers on their executor, and the live-instance counter.
#include "support.h"

#include <qel_light/common/plugin_state.h>
#include <qel_light/common/state_ifc_impl.h>
#include <qel_light/session/configuration.h>
#include <qel_light/session/settings.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

using namespace qel_light;
using qel_light_test::temp_folder;
using qeljson::element;

namespace {

using qel_light_test::json;

// Answers "<prefix>:<name>:<argument>" or fails as configured.
class echo final : public plugin::state_callback_handler {
public:
    explicit echo(std::string prefix, const mirn::executor &e = mirn::executor())
        : state_callback_handler(e), m_prefix(std::move(prefix))
    {
    }
    element handle_callback(const std::string &name, const element &argument) override
    {
        ran_on = std::this_thread::get_id();
        if (m_prefix == "mirn")
            throw mirn::exception("fixture broke");
        if (m_prefix == "std")
            throw std::runtime_error("not ours");
        element e;
        e.make_string() = m_prefix + ":" + name + ":" + argument.to_javascript();
        return e;
    }
    std::thread::id ran_on;

private:
    std::string m_prefix;
};

std::string outcome(const mirn::fut<element> &f)
{
    try {
        const element &e = f.sync(5000, false);
        return e.string_value() ? *e.string_value() : e.to_javascript();
    } catch (const mirn::exception &e) {
        return "!" + e.description();
    }
}

class PluginStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir.path + "/home");
        ::setenv("HOME", (m_dir.path + "/home").c_str(), 1);
        ::setenv("QEL_SYSTEM_ROOT", (m_dir.path + "/root").c_str(), 1);
        configuration_reset_tree();
        settings::startup(configuration_simple(""));
        root_ifc = new state_ifc_impl("");
        root.state_init(root_ifc);
    }
    void TearDown() override
    {
        root = plugin::state();
        ::unsetenv("QEL_SYSTEM_ROOT");
    }
    std::string raw(const std::string &key) { return root.state_get_raw(key).to_javascript(); }

    temp_folder m_dir{"plugin_state"};
    state_ifc_impl *root_ifc = nullptr;
    plugin::state root;
};

TEST_F(PluginStateTest, TypedValuesBecomeElements)
{
    EXPECT_TRUE(root.state_set("v.flag", true));
    EXPECT_TRUE(root.state_set("v.off", false));
    EXPECT_TRUE(root.state_set("v.int", 7));
    EXPECT_TRUE(root.state_set("v.big", 1LL << 40));
    EXPECT_TRUE(root.state_set("v.text", std::string("t")));
    EXPECT_TRUE(root.state_set("v.literal", "lit"));
    EXPECT_TRUE(root.state_set("v.null", static_cast<const char *>(nullptr)));
    EXPECT_TRUE(root.state_set("v.set", std::set<std::string>{"b", "a"}));
    EXPECT_TRUE(root.state_set("v.map", qeljson::elementencode(std::map<std::string, std::string>{{"k", "x"}})));
    EXPECT_EQ(raw("v"), R"({"big":1099511627776,"flag":1,"int":7,"literal":"lit","map":{"k":"x"},"null":"","off":0,"set":["a","b"],"text":"t"})");

    long long n = 0;
    EXPECT_TRUE(root.state_get("v.flag", n));
    EXPECT_EQ(n, 1);
    std::string s;
    EXPECT_TRUE(root.state_get("v.text", s));
    EXPECT_EQ(s, "t");
    std::map<std::string, std::string> m;
    EXPECT_TRUE(root.state_get("v.map", m));
    EXPECT_EQ(m.at("k"), "x");
    EXPECT_FALSE(root.state_get("v.missing", s));
    EXPECT_FALSE(root.state_get("v.set", n)) << "not convertible";
    EXPECT_EQ(raw("v.missing"), "null");
    EXPECT_TRUE(root.state_exists("v.int"));
    EXPECT_TRUE(root.state_del("v.int"));
    EXPECT_FALSE(root.state_exists("v.int"));

    plugin::state child(root.get_state_ifc("v").raw());
    EXPECT_EQ(child.get_path(), "v");
    EXPECT_TRUE(child.state_get("text", s));

    plugin::state empty;
    try {
        empty.state_set("k", 1);
        FAIL() << "an empty helper must throw";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'get'");
    }
}

TEST_F(PluginStateTest, SettingsReadsTellTheOriginOnlyWhenAsked)
{
    settings::schema_add("fx", json(R"({"settings":{"mode":{"text":"Mode","type":"text","default":"slow"}}})"));
    EXPECT_TRUE(root.state_settings_get("fx.mode").is_null()) << "no settings view yet";
    root.state_settings_init();
    EXPECT_EQ(root.state_settings_get("fx.mode").to_javascript(), R"("slow")");
    plugin_abi::settings_origin origin = -1;
    EXPECT_EQ(root.state_settings_get("fx.mode", &origin).to_javascript(), R"("slow")");
    EXPECT_EQ(origin, 0);
    EXPECT_EQ(root.state_settings_get_str("fx.mode"), "slow");
    EXPECT_TRUE(root.state_settings_set("fx.mode", json(R"("fast")"), -1));
    EXPECT_EQ(root.state_settings_get_str("fx.mode"), "fast");
    EXPECT_FALSE(root.state_settings_set("fx.other", json(R"("x")"), -1));
    EXPECT_EQ(root.state_settings_get_str("fx.other"), "");
}

TEST_F(PluginStateTest, ProxyRegistersRunsAndClearsItsNames)
{
    mirn::refc_obj<echo> h(new echo("e"));
    h->state_init(root.get_state_ifc("p").raw());
    EXPECT_TRUE(h->state_callback_add("hello"));
    EXPECT_FALSE(h->state_callback_add("hello")) << "a duplicate is refused";
    EXPECT_TRUE(h->state_callback_add("other"));
    EXPECT_EQ(h->names(), (std::vector<std::string>{"hello", "other"}));

    EXPECT_EQ(outcome(root.state_callback_invoke("p.hello", json("5"))), "e:hello:5");
    EXPECT_EQ(*root.state_callback_sync("p.other", {{"a", "b"}}).string_value(), R"(e:other:{"a":"b"})");

    h->state_callback_clear();
    EXPECT_TRUE(h->names().empty());
    EXPECT_EQ(outcome(root.state_callback_invoke("p.hello", element(), false)), "!no handler");
    try {
        root.state_callback_sync("p.hello", {});
        FAIL() << "a failed call must be raised";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "no handler");
    }
}

TEST_F(PluginStateTest, HandlerFailuresCompleteTheCallersFuture)
{
    const struct {
        const char *kind;
        const char *expected;
    } rows[] = {{"mirn", "!fixture broke"}, {"std", "!unhandled"}};
    for (const auto &r : rows) {
        mirn::refc_obj<echo> h(new echo(r.kind));
        h->state_init(root.raw());
        ASSERT_TRUE(h->state_callback_add(std::string("fail.") + r.kind));
        EXPECT_EQ(outcome(root.state_callback_invoke(std::string("fail.") + r.kind, element())), r.expected);
        h->state_callback_clear();
    }
}

TEST_F(PluginStateTest, HandlersRunOnTheProxysExecutor)
{
    mirn::manual_executor queue;
    mirn::refc_obj<echo> h(new echo("q", queue.as_executor()));
    h->state_init(root.raw());
    ASSERT_TRUE(h->state_callback_add("queued"));
    mirn::fut<element> f = root.state_callback_invoke("queued", json("1"));
    EXPECT_TRUE(f.pending()) << "nothing runs before the queue does";
    std::thread worker([&] {
        bool empty = false;
        queue.run_tasks_single(&empty);
    });
    const std::thread::id worker_id = worker.get_id();
    worker.join();
    EXPECT_EQ(outcome(f), "q:queued:1");
    EXPECT_EQ(h->ran_on, worker_id);
    h->state_callback_clear();
}

TEST_F(PluginStateTest, BroadcastNeedsAnOwnName)
{
    mirn::refc_obj<echo> one(new echo("one")), two(new echo("two"));
    one->state_init(root.get_state_ifc("s1").raw());
    two->state_init(root.get_state_ifc("s2").raw());
    ASSERT_TRUE(one->state_callback_add("refresh"));
    ASSERT_TRUE(two->state_callback_add("refresh"));
    for (const char *name : {"never", "refresh2"}) {
        try {
            one->state_callback_broadcast(name, "all");
            FAIL() << name;
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), ":Error in 'state_callback_broadcast'");
        }
    }
    EXPECT_FALSE(root.state_exists("callbacks.all_never"));
    one->state_callback_broadcast("refresh", "all");
    two->state_callback_broadcast("refresh", "all");
    EXPECT_THROW(two->state_callback_broadcast("refresh", "all"), mirn::exception) << "already joined";
    const std::string both = outcome(root.state_callback_invoke("s2.refresh", json("0")));
    EXPECT_NE(both.find("one:refresh:0"), std::string::npos) << both;
    EXPECT_NE(both.find("two:refresh:0"), std::string::npos) << both;
    one->state_callback_clear();
    two->state_callback_clear();
}

TEST_F(PluginStateTest, CounterPublishesFromFirstStartToLastStop)
{
    std::atomic<int32_t> live{0};
    plugin::state_counter a(&live), b(&live), unused(&live);
    EXPECT_FALSE(unused.start(root.raw(), "")) << "an empty path";
    EXPECT_FALSE(root.state_exists("live"));
    EXPECT_TRUE(a.start(root.raw(), "live"));
    EXPECT_FALSE(a.start(root.raw(), "live")) << "already started";
    EXPECT_EQ(raw("live"), "1");
    root.state_set("live", 7); // a second start does not write again
    EXPECT_TRUE(b.start(root.raw(), "live"));
    EXPECT_EQ(raw("live"), "7");
    a.stop();
    EXPECT_EQ(raw("live"), "7");
    b.stop();
    EXPECT_EQ(raw("live"), "0");
    EXPECT_EQ(live.load(), 0);
    {
        plugin::state_counter c(&live);
        EXPECT_TRUE(c.start(root.raw(), "live"));
        EXPECT_EQ(raw("live"), "1");
    }
    EXPECT_EQ(raw("live"), "0") << "the destructor stops";
}

} // namespace
