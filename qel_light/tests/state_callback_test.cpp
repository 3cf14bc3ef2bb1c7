// The named callback registry: which handler an invocation reaches, what
// name it receives, broadcast groups and the published names.
#include "session_support.h"
#include "support.h"

#include <qel_light/common/plugin_state.h>
#include <qel_light/common/state_callback_impl.h>
#include <qel_light/common/state_ifc_impl.h>
#include <qel_light/session/configuration.h>

#include <mirn-rpt/data/json_dom.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qel_light::state_callback_ifc_impl;
using qel_light_test::log_capture;
using qeljson::element;
using xfut = mirn::xapi_fut<element>;

namespace {

// A handler that answers its own id and the name it received, as a string
// "<id>:<name>"; or runs a custom behaviour.
class handler final : public plugin_abi::state_callback_ifc {
public:
    explicit handler(std::string id) : m_id(std::move(id)) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t state_callback_f(xapi_in<std::string> name, xapi_in<element> argument, xfut *result) override
    {
        if (behaviour)
            return behaviour(name.str(), *result);
        element arg;
        argument.make(arg);
        element answer;
        answer.make_string() = m_id + ":" + name.str();
        result->set(answer);
        return 0;
    }
    std::function<int32_t(const std::string &, const xfut &)> behaviour;

private:
    std::atomic<int32_t> m_refs{0};
    std::string m_id;
};

using ref = state_callback_ifc_impl::handler_ref;

// A view's option handler, as the desktop's view registers it.
class view_options final : public plugin::state_callback_handler {
public:
    element handle_callback(const std::string &, const element &) override { return element(); }
};

// A state object's share of the registry: its path and its own names.
struct owner {
    explicit owner(std::string p) : path(std::move(p)) {}
    std::string path;
    state_callback_ifc_impl::own_names exact, wild;
    ~owner()
    {
        auto &reg = state_callback_ifc_impl::instance();
        for (auto *names : {&exact, &wild}) {
            while (!names->empty()) {
                auto it = names->begin();
                try {
                    reg.manage(it->first, it->second, *names, false, 0, names == &wild);
                } catch (...) {
                    names->erase(it);
                }
            }
        }
    }
    std::string full(const std::string &name) const { return qeljson::prefix_path(path, name); }
    void add(const std::string &name, const ref &h, bool wildcard = false)
    {
        const std::string f = full(name);
        state_callback_ifc_impl::instance().manage(f, h, wildcard ? wild : exact, true, f.size() - name.size(),
                                                   wildcard);
    }
};

// Invokes and waits: the answer's text, or "!" and the failure.
std::string call(const std::string &full_name, bool allow_missing = false)
{
    mirn::fut<element> f;
    xfut x = xfut::from(f);
    element arg;
    arg["k"].make_number() = 1;
    try {
        state_callback_ifc_impl::instance().invoke(full_name, xapi_in<element>::from(&arg), x, allow_missing);
    } catch (...) {
        x.del();
        throw;
    }
    x.del();
    element v;
    try {
        v = f.sync(5000, false);
    } catch (const mirn::exception &e) {
        return "!" + e.description();
    }
    if (const std::string *s = v.string_value())
        return *s;
    return v.to_javascript();
}

using qel_light_test::published;

} // namespace

TEST(StateCallback, InvocationReachesTheRightHandlerWithItsOwnName)
{
    owner s1{"s1.desktop"}, a{"a"}, b{"b"};
    s1.add("refresh", ref(new handler("exact")));
    a.add("cmd", ref(new handler("wild")), true);
    a.add("cmd.b", ref(new handler("wild.b")), true);
    a.add("cmd.x", ref(new handler("wild.x")), true);
    a.add("cmd.xy", ref(new handler("exact.xy")));
    b.add("cmd", ref(new handler("b")), true);
    b.add("cmd.sub", ref(new handler("b.sub")), true);

    const struct {
        const char *invoked;
        const char *expected;
    } rows[] = {
        {"s1.desktop.refresh", "exact:refresh"},
        {"a.cmd", "wild:cmd"},
        {"a.cmdx", "wild:cmdx"},               // by characters, not by path part
        {"a.cmd.b.c", "wild.b:cmd.b.c"},       // the last of the matching run
        {"a.cmd.xyz", "wild:cmd.xyz"},         // the scan stops at a.cmd.b
        {"a.cmd.xy", "exact.xy:cmd.xy"},       // an exact name wins
        {"b.cmd.sub.1", "b.sub:cmd.sub.1"},
        {"a.cm", "!no handler"},
        {"s1.desktop", "!no handler"},
        {"nobody.at.all", "!no handler"},
    };
    log_capture log;
    for (const auto &r : rows)
        EXPECT_EQ(call(r.invoked), r.expected) << r.invoked;
    EXPECT_TRUE(log.has("no handler for nobody.at.all"));

    EXPECT_EQ(published("s1_desktop_refresh"), "s1.desktop.refresh");
    EXPECT_EQ(published("a_cmd*"), "a.cmd");
    EXPECT_EQ(published("a_cmd_xy"), "a.cmd.xy");
}

namespace {

// Holds the main thread's exit until a view has closed on a pool thread.
// Never destroyed, like the session's pools.
struct exit_gate {
    std::mutex lock;
    std::condition_variable changed;
    bool exiting = false;
    bool open = false;
    bool closed = false;

    // Once the exit has begun: lets the view close, then waits until it has.
    void hold_exit()
    {
        std::unique_lock<std::mutex> l(lock);
        if (!exiting)
            return;
        open = true;
        changed.notify_all();
        wait(l, &exit_gate::closed, 3);
    }
    // Waits for `flag`, or ends the process with `code` after 30 s.
    void wait(std::unique_lock<std::mutex> &l, bool exit_gate::*flag, int code)
    {
        if (!changed.wait_for(l, std::chrono::seconds(30), [&] { return this->*flag; }))
            std::_Exit(code);
    }
};
exit_gate *const g_exit_gate = new exit_gate;

// A handler whose reference the exit drops holds the exit there.
class exit_holder final : public plugin::state_callback_handler {
public:
    int32_t Release() override
    {
        g_exit_gate->hold_exit();
        return state_callback_handler::Release();
    }
    element handle_callback(const std::string &, const element &) override { return element(); }
};

} // namespace

// A view that closes on one of the session's pool threads while the main
// thread leaves main: the view deletes its names while the exit destroys
// what it destroys. A registry that is destroyed releases its handlers one
// by one, the holder's (its name sorts first) last, and the holder keeps
// the exit there, with the registry's names freed but its lock whole, until
// the view has closed; for a registry that stays, the exit handler keeps
// the exit. AddressSanitizer sees the view read a destroyed registry.
TEST(StateCallbackDeathTest, APoolThreadDeletesNamesWhileTheProcessExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the registry's first use, so it runs after
            // anything the registry's construction queued for exit.
            std::atexit(+[] { g_exit_gate->hold_exit(); });
            qel_light_test::session_layer();
            plugin::state root(new qel_light::state_ifc_impl(""));
            mirn::refc_obj<view_options> options(new view_options);
            mirn::refc_obj<exit_holder> holder(new exit_holder);
            options->state_init(root.raw());
            holder->state_init(root.raw());
            if (!options->state_callback_add("view.id_1.options") || !options->state_callback_add("view.id_1.refresh") ||
                !holder->state_callback_add("exit.holder"))
                std::_Exit(4);
            qel_light::get_executor(qel_light::ThreadPool::plugins).post([options, root] {
                {
                    std::unique_lock<std::mutex> l(g_exit_gate->lock);
                    g_exit_gate->wait(l, &exit_gate::open, 5);
                }
                options->state_callback_clear();
                if (root.state_exists("callbacks.view_id_1_options"))
                    std::_Exit(6);
                std::fprintf(stderr, "view closed\n");
                std::lock_guard<std::mutex> l(g_exit_gate->lock);
                g_exit_gate->closed = true;
                g_exit_gate->changed.notify_all();
            });
            {
                std::lock_guard<std::mutex> l(g_exit_gate->lock);
                g_exit_gate->exiting = true;
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "view closed");
}

TEST(StateCallback, ManageRefusesDuplicatesAndForeignDeletes)
{
    auto &reg = state_callback_ifc_impl::instance();
    owner o{"m"};
    ref h(new handler("h"));
    ref other(new handler("other"));
    o.add("b", h);
    const struct {
        const char *name;
        std::function<void()> act;
    } refused[] = {
        {"second add, same handler", [&] { o.add("b", h); }},
        {"second add, other handler", [&] { o.add("b", other); }},
        {"delete with a foreign handler", [&] { reg.manage("m.b", other, o.exact, false, 2, false); }},
        {"delete of an unknown name", [&] { reg.manage("m.c", h, o.exact, false, 2, false); }},
        {"delete from the other kind", [&] { reg.manage("m.b", h, o.wild, false, 2, true); }},
    };
    for (const auto &r : refused) {
        try {
            r.act();
            ADD_FAILURE() << r.name;
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), ":Error in 'manage'") << r.name;
        }
        EXPECT_EQ(call("m.b"), "h:b") << r.name << ": the entry stays";
    }
    reg.manage("m.b", h, o.exact, false, 2, false);
    EXPECT_TRUE(o.exact.empty());
    EXPECT_EQ(call("m.b"), "!no handler");
    EXPECT_EQ(published("m_b"), "");
}

TEST(StateCallback, BroadcastGathersEveryMember)
{
    auto &reg = state_callback_ifc_impl::instance();
    {
        owner s1{"s1.desktop"}, s2{"s2.desktop"}, s3{"s3.desktop"};
        ref h1(new handler("one")), h2(new handler("two"));
        ref failing(new handler("three"));
        static_cast<handler *>(failing.raw())->behaviour = [](const std::string &, const xfut &r) {
            r.set_exception("member failed");
            return 0;
        };
        s1.add("refresh", h1);
        s2.add("refresh", h2);
        s3.add("refresh", failing);
        reg.broadcast_init("s1.desktop.refresh", "all.refresh");
        reg.broadcast_init("s2.desktop.refresh", "all.refresh");
        reg.broadcast_init("s3.desktop.refresh", "all.refresh");
        EXPECT_EQ(published("all_refresh"), "all.refresh");

        // A failing member is left out; every other answers with its own name.
        EXPECT_EQ(call("s1.desktop.refresh"), R"(["one:refresh","two:refresh"])");
        EXPECT_EQ(call("s2.desktop.refresh"), R"(["one:refresh","two:refresh"])");

        const struct {
            const char *member;
            const char *group;
        } refused[] = {{"s1.desktop.refresh", "all.refresh"}, {"s1.desktop.nothing", "all.refresh"}};
        for (const auto &r : refused) {
            try {
                reg.broadcast_init(r.member, r.group);
                ADD_FAILURE() << r.member;
            } catch (const mirn::exception &e) {
                EXPECT_EQ(e.description(), ":Error in 'broadcast_init'") << r.member;
            }
        }

        // A member deleted with its own handler leaves the group; the last
        // one takes the group and its published name along.
        reg.manage("s1.desktop.refresh", h1, s1.exact, false, 11, false);
        EXPECT_EQ(call("s2.desktop.refresh"), R"(["two:refresh"])");
        reg.manage("s3.desktop.refresh", failing, s3.exact, false, 11, false);
        EXPECT_EQ(published("all_refresh"), "all.refresh");
        reg.manage("s2.desktop.refresh", h2, s2.exact, false, 11, false);
        EXPECT_EQ(published("all_refresh"), "");
        EXPECT_EQ(call("s2.desktop.refresh"), "!no handler");
    }
    // Every member failing still answers, with an empty array.
    owner s4{"s4"};
    ref failing(new handler("f"));
    static_cast<handler *>(failing.raw())->behaviour = [](const std::string &, const xfut &r) {
        r.set_exception("no");
        return 0;
    };
    s4.add("x", failing);
    reg.broadcast_init("s4.x", "g.x");
    EXPECT_EQ(call("s4.x"), "[]");
}

TEST(StateCallback, HookLateAnswersAndFailures)
{
    owner o{"h"};
    ref later(new handler("later"));
    std::vector<xfut> kept;
    static_cast<handler *>(later.raw())->behaviour = [&](const std::string &, const xfut &r) {
        kept.push_back(r.copy());
        return 0;
    };
    o.add("later", later);
    ref declines(new handler("declines"));
    static_cast<handler *>(declines.raw())->behaviour = [](const std::string &, const xfut &) { return 1; };
    o.add("declines", declines);
    ref throws(new handler("throws"));
    static_cast<handler *>(throws.raw())->behaviour = [](const std::string &, const xfut &) -> int32_t {
        throw mirn::exception("handler broke");
    };
    o.add("throws", throws);

    // An answer made later, from another thread, after the call returned.
    mirn::fut<element> f;
    xfut x = xfut::from(f);
    element arg;
    state_callback_ifc_impl::instance().invoke("h.later", xapi_in<element>::from(&arg), x, false);
    x.del();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(f.pending());
    std::thread t([&] {
        element v;
        v.make_number() = 42;
        kept[0].set(v);
        kept[0].del();
    });
    t.join();
    EXPECT_EQ(*f.sync(5000, false).number_value(), 42);

    log_capture log;
    EXPECT_EQ(call("h.declines"), "!no handler");
    try {
        call("h.throws");
        ADD_FAILURE() << "a handler's failure reaches the caller";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "handler broke");
    }
    EXPECT_TRUE(log.has("bug in common: handler broke line: 331"));

    // The missing-handler hook gets the full name, only when allowed.
    ref hook(new handler("hook"));
    g_plugin_abi_impl_missing_handler = hook.raw();
    EXPECT_EQ(call("nobody.here", true), "hook:nobody.here");
    EXPECT_EQ(call("nobody.here", false), "!no handler");
    EXPECT_EQ(call("h.declines", true), "!no handler") << "the hook is only for names nobody registered";
    g_plugin_abi_impl_missing_handler = nullptr;
    EXPECT_TRUE(log.has("missing handler for nobody.here"));
}
