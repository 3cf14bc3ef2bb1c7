// The host's state objects: paths, the tree slots and the closed flag, named
// callbacks registered through an object and dropped with it, and the
// settings slots over the settings model.
#include "support.h"

#include <qel_light/common/plugin_counters.h>
#include <qel_light/common/state_ifc_impl.h>
#include <qel_light/session/configuration.h>
#include <qel_light/session/settings.h>

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <string>

using namespace qel_light;
using qel_light_test::log_capture;
using qel_light_test::recording_sink;
using qel_light_test::temp_folder;
using qeljson::element;
using xfut = mirn::xapi_fut<element>;
using sref = mirn_abi::refc_obj<plugin_abi::state_ifc>;

namespace {

using qel_light_test::v;
using qel_light_test::json;

std::string path_of(plugin_abi::state_ifc *s)
{
    std::string p = "unset";
    s->get_path(xapi_out<std::string>::from(&p));
    return p;
}

// Answers "<id>:<name>", or throws when asked to.
class answering_handler final : public plugin_abi::state_callback_ifc {
public:
    explicit answering_handler(std::string id) : m_id(std::move(id)) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t state_callback_f(xapi_in<std::string> name, xapi_in<element>, xfut *result) override
    {
        if (m_id == "throw")
            throw mirn::exception("handler broke");
        element answer;
        answer.make_string() = m_id + ":" + name.str();
        result->set(answer);
        return 0;
    }

private:
    std::atomic<int32_t> m_refs{0};
    std::string m_id;
};

// Invokes through slot 19 and waits: the answer as JSON, or "!" and the
// failure.
std::string invoke(plugin_abi::state_ifc *s, const std::string &name, bool allow_missing = true)
{
    mirn::fut<element> f;
    xfut x = xfut::from(f);
    element arg;
    s->callback_invoke_ex(v(name), xapi_in<element>::from(&arg), &x, allow_missing);
    x.del();
    try {
        const element &e = f.sync(5000, false);
        if (const std::string *t = e.string_value())
            return *t;
        return e.to_javascript();
    } catch (const mirn::exception &e) {
        return "!" + e.description();
    }
}

using qel_light_test::published;

class StateIfcTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(m_dir.path + "/home");
        std::filesystem::create_directories(m_dir.path + "/root/etc/tevrin");
        ::setenv("HOME", (m_dir.path + "/home").c_str(), 1);
        ::setenv("QEL_SYSTEM_ROOT", (m_dir.path + "/root").c_str(), 1);
        configuration_reset_tree();
        settings::startup(configuration_simple(""));
        root = sref(new state_ifc_impl(""));
    }
    void TearDown() override
    {
        root.reset();
        ::unsetenv("QEL_SYSTEM_ROOT");
    }
    sref child(const sref &of, const std::string &name) { return sref(of->child(v(name))); }

    temp_folder m_dir{"state_ifc"};
    sref root;
};

TEST_F(StateIfcTest, ChildJoinsPathsAndCloneKeepsThePath)
{
    EXPECT_EQ(root->version(), 6);
    EXPECT_EQ(path_of(root.raw()), "");
    const struct {
        const char *parent;
        const char *name;
        const char *expected;
    } rows[] = {
        {"", "desktop", "desktop"},
        {"desktop", "options", "desktop.options"},
        {"a", ".x", "a.x"},
        {"a.", "x", "a.x"},
        {"a", "", "a"},
    };
    for (const auto &r : rows) {
        sref parent(new state_ifc_impl(r.parent));
        EXPECT_EQ(path_of(child(parent, r.name).raw()), r.expected) << r.parent << " + " << r.name;
    }
    sref a = child(root, "a");
    EXPECT_EQ(path_of(sref(a->clone()).raw()), "a");
}

TEST_F(StateIfcTest, TreeSlotsReadAndWriteBelowThePath)
{
    sref desk = child(root, "desktop");
    const element value = json(R"({"w":1,"list":["x"]})");
    EXPECT_EQ(desk->set(v("opts"), xapi_in<element>::from(&value), 0), 0);
    element seen;
    EXPECT_EQ(root->get(v("desktop.opts.w"), xapi_out<element>::from(&seen)), 0);
    EXPECT_EQ(seen.to_javascript(), "1");
    EXPECT_EQ(desk->exists(v("opts.list")), 1);

    element untouched = json(R"("before")");
    EXPECT_EQ(desk->get(v("missing"), xapi_out<element>::from(&untouched)), 1);
    EXPECT_EQ(untouched.to_javascript(), R"("before")");
    EXPECT_EQ(desk->exists(v("missing")), 0);

    EXPECT_EQ(desk->del(v("opts.w")), 0);
    EXPECT_EQ(desk->exists(v("opts.w")), 0);
    EXPECT_EQ(desk->del(v("never.there")), 0);

    // A view the host cannot rebuild is refused, never thrown across.
    static const xapi_in<element>::table odd = {
        0, [](const void *) { return int32_t(99); }, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(desk->set(v("odd"), xapi_in<element>{&odd, nullptr}, 0), 1);
    EXPECT_EQ(desk->exists(v("odd")), 0);
}

TEST_F(StateIfcTest, ClosedFlagCoversTheWholeFamily)
{
    sref a = child(root, "a");
    const element one = json("1");
    ASSERT_EQ(a->set(v("k"), xapi_in<element>::from(&one), 0), 0);
    sref later = child(a, "b");
    static_cast<state_ifc_impl *>(root.raw())->close_family();
    element out;
    for (const sref &s : {root, a, later, sref(a->clone())}) {
        EXPECT_EQ(s->set(v("k"), xapi_in<element>::from(&one), 0), 1);
        EXPECT_EQ(s->get(v("k"), xapi_out<element>::from(&out)), 1);
        EXPECT_EQ(s->del(v("k")), 1);
        EXPECT_EQ(s->exists(v("k")), 0);
    }
    sref other(new state_ifc_impl("a"));
    EXPECT_EQ(other->exists(v("k")), 1) << "another root has its own flag";
}

TEST_F(StateIfcTest, ObjectsCountWhileTheyLive)
{
    const int32_t before = g_state_ifc_count.load();
    {
        sref a = child(root, "a");
        sref c(a->clone());
        EXPECT_EQ(g_state_ifc_count.load(), before + 2);
    }
    EXPECT_EQ(g_state_ifc_count.load(), before);
}

TEST_F(StateIfcTest, NamesGoWithTheObjectTheyWereRegisteredThrough)
{
    sref a = child(root, "a");
    sref clone(a->clone());
    EXPECT_EQ(a->callback_manage(v("b"), new answering_handler("first"), true), 0);
    EXPECT_EQ(clone->callback_manage(v("c"), new answering_handler("clone-wild"), true, true), 0);
    EXPECT_EQ(clone->callback_manage(v("d"), new answering_handler("clone"), true, false), 0);
    // Refused registrations answer 1.
    EXPECT_EQ(clone->callback_manage(v("b"), new answering_handler("dup"), true), 1);
    EXPECT_EQ(a->callback_manage(v("x"), nullptr, true), 1);
    EXPECT_EQ(a->callback_manage(v("nothing"), new answering_handler("x"), false), 1);

    EXPECT_EQ(invoke(root.raw(), "a.b"), "first:b");
    EXPECT_EQ(invoke(a.raw(), "c.more"), "clone-wild:c.more");
    EXPECT_EQ(published("a_c*"), "a.c");
    EXPECT_EQ(published("a_d"), "a.d");

    // Deleted meanwhile through another object and registered anew there:
    // the clone's clean-up skips it and leaves the new registration.
    auto *d = new answering_handler("d1");
    mirn_abi::refc_obj<plugin_abi::state_callback_ifc> hold(d);
    sref elsewhere(new state_ifc_impl("a"));
    EXPECT_EQ(clone->callback_manage(v("e"), d, true), 0);
    EXPECT_EQ(elsewhere->callback_manage(v("e"), d, false), 0);
    EXPECT_EQ(elsewhere->callback_manage(v("e"), new answering_handler("d2"), true), 0);

    clone.reset();
    EXPECT_EQ(invoke(root.raw(), "a.c.more", false), "!no handler");
    EXPECT_EQ(invoke(root.raw(), "a.d", false), "!no handler");
    EXPECT_EQ(published("a_c*"), "");
    EXPECT_EQ(published("a_d"), "");
    EXPECT_EQ(invoke(root.raw(), "a.b"), "first:b");
    EXPECT_EQ(invoke(root.raw(), "a.e"), "d2:e");

    a.reset();
    elsewhere.reset();
    EXPECT_EQ(invoke(root.raw(), "a.b", false), "!no handler");
    EXPECT_EQ(published("a_b"), "");
}

TEST_F(StateIfcTest, InvocationFailuresArriveInTheFuture)
{
    log_capture log;
    sref s = child(root, "f");
    ASSERT_EQ(s->callback_manage(v("boom"), new answering_handler("throw"), true), 0);
    EXPECT_EQ(invoke(s.raw(), "boom"), "!handler broke");
    EXPECT_EQ(invoke(s.raw(), "nobody"), "!no handler");
    EXPECT_TRUE(log.has("bug in common: handler broke"));

    // Slot 11 allows the missing-handler hook; slot 19 only when asked.
    sref hook_holder(new state_ifc_impl("hooked"));
    auto *hook = new answering_handler("hook");
    mirn_abi::refc_obj<plugin_abi::state_callback_ifc> keep(hook);
    g_plugin_abi_impl_missing_handler = hook;
    mirn::fut<element> f;
    xfut x = xfut::from(f);
    element arg;
    s->callback_invoke(v("unknown"), xapi_in<element>::from(&arg), &x);
    x.del();
    EXPECT_EQ(*f.sync(5000, false).string_value(), "hook:f.unknown");
    EXPECT_EQ(invoke(s.raw(), "unknown", false), "!no handler");
    g_plugin_abi_impl_missing_handler = nullptr;
}

TEST_F(StateIfcTest, BroadcastJoinsMembersUnderTheTarget)
{
    sref s1(new state_ifc_impl("s1.desktop")), s2(new state_ifc_impl("s2.desktop"));
    ASSERT_EQ(s1->callback_manage(v("refresh"), new answering_handler("one"), true), 0);
    ASSERT_EQ(s2->callback_manage(v("refresh"), new answering_handler("two"), true), 0);
    EXPECT_EQ(s1->broadcast_init(v("refresh"), v("all")), 0);
    EXPECT_EQ(s2->broadcast_init(v("refresh"), v("all")), 0);
    EXPECT_EQ(s2->broadcast_init(v("refresh"), v("all")), 1) << "already a member";
    EXPECT_EQ(s1->broadcast_init(v("unknown"), v("all")), 1);
    EXPECT_EQ(published("all_refresh"), "all.refresh");
    const std::string both = invoke(root.raw(), "s1.desktop.refresh");
    EXPECT_TRUE(both == R"(["one:refresh","two:refresh"])" || both == R"(["two:refresh","one:refresh"])") << both;
}

TEST_F(StateIfcTest, NotifySinksJoinThroughTheObject)
{
    recording_sink sink;
    sref a = child(root, "watch");
    const element one = json("1");
    ASSERT_EQ(a->set(v("k"), xapi_in<element>::from(&one), 0), 0);
    EXPECT_EQ(a->notify_manage(v("k"), &sink, true, true), 0);
    EXPECT_EQ(sink.take(), std::vector<std::string>{""}) << "initial call for an existing key";
    ASSERT_EQ(root->set(v("watch.k"), xapi_in<element>::from(&one), 0), 0);
    const element two = json("2");
    ASSERT_EQ(root->set(v("watch.k"), xapi_in<element>::from(&two), 0), 0);
    EXPECT_FALSE(sink.take().empty());
    EXPECT_EQ(a->notify_manage(v("k"), &sink, false, false), 0);
    EXPECT_EQ(a->notify_manage(v("k"), nullptr, true, false), 1);
    a.reset();
    EXPECT_EQ(sink.count(), 0);
}

TEST_F(StateIfcTest, SettingsSlotsNeedTheirOwnView)
{
    settings::schema_add("fx", json(R"({"settings":{"mode":{"text":"Mode","type":"text","default":"slow"}}})"));
    sref desk = child(root, "desk");
    const plugin_abi::settings_origin any = -1, six = 6;
    plugin_abi::settings_origin found = 42;
    std::string text = "untouched";
    auto get_str = [&](const sref &s, const std::string &key) {
        return s->settings_get_str(v(key), xapi_out<std::string>::from(&text), xapi_in<int32_t>::from(&any),
                                   xapi_out<int32_t>::from(&found));
    };
    EXPECT_EQ(get_str(root, "fx.mode"), 1) << "the root has no view yet";
    EXPECT_EQ(root->settings_init(), 0);
    EXPECT_EQ(root->settings_init(), 0);
    EXPECT_EQ(get_str(desk, "fx.mode"), 1) << "a child starts without a view";

    EXPECT_EQ(get_str(root, "fx.mode"), 0);
    EXPECT_EQ(text, "slow");
    EXPECT_EQ(found, 0);
    EXPECT_EQ(get_str(root, "fx.unknown"), 2);

    // Written at the default write origin (-1), read from where it landed.
    const std::string fast = "fast";
    EXPECT_EQ(root->settings_set_str(v("fx.mode"), v(fast), xapi_in<int32_t>::from(&any)), 0);
    element e;
    EXPECT_EQ(root->settings_get(v("fx.mode"), xapi_out<element>::from(&e), xapi_in<int32_t>::from(&any),
                                 xapi_out<int32_t>::from(&found)),
              0);
    EXPECT_EQ(e.to_javascript(), R"("fast")");
    EXPECT_GT(found, 0);
    const element other = json(R"("other")");
    EXPECT_EQ(root->settings_set(v("fx.mode"), xapi_in<element>::from(&other), xapi_in<int32_t>::from(&any)), 0);
    EXPECT_EQ(get_str(root, "fx.mode"), 0);
    EXPECT_EQ(text, "other");
    EXPECT_EQ(root->settings_set(v("fx.unknown"), xapi_in<element>::from(&other), xapi_in<int32_t>::from(&any)), 2);
    EXPECT_EQ(root->settings_set_str(v("fx.mode"), v(fast), xapi_in<int32_t>::from(&six)), 2) << "refused origin";
    EXPECT_EQ(root->settings_erase(v("fx.mode"), xapi_in<int32_t>::from(&any)), 0);
    EXPECT_EQ(get_str(root, "fx.mode"), 0);
    EXPECT_EQ(text, "slow");
    EXPECT_EQ(desk->settings_erase(v("fx.mode"), xapi_in<int32_t>::from(&six)), 1);
}

} // namespace
