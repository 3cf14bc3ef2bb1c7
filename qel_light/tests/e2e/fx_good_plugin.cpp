// The good fixture plug-in: its own hidden copy of the base library, bound
// to the host through the host interface. It calls every state and host
// slot by its slot index rather than through the headers' declarations, so
// a slot that moves on either side fails the checks, and it answers named
// callbacks from a thread of its own. Only load_plugin_v4 is exported.
#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/session_plugin_ifc.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

using element = qeljson::element;
using str_in = xapi_in<std::string>;
using xfut = mirn::xapi_fut<element>;

flag::item g_fx_flag("2026-12-01 fixture plug-in flag", true);

// The current folder while the library's static constructors ran, that is
// while the host had it open: a host that switched folders to load it shows
// here.
const std::string g_folder_at_load = [] {
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string();
}();

// A call through the object's table by slot index.
template <class R, class... A>
R slot(void *object, int index, A... args)
{
    using fn = R (*)(void *, A...);
    return reinterpret_cast<fn>((*static_cast<void ***>(object))[index])(object, args...);
}

str_in v(const std::string &s)
{
    return str_in::from(&s);
}

// The plug-in's own worker thread, on which its named callbacks run.
class worker {
public:
    worker()
    {
        std::thread([this] {
            {
                std::lock_guard<std::mutex> l(m_mutex);
                m_tid = static_cast<long>(syscall(SYS_gettid));
            }
            m_cv.notify_all();
            for (;;) {
                mirn::runnable r;
                {
                    std::unique_lock<std::mutex> l(m_mutex);
                    m_cv.wait(l, [this] { return !m_queue.empty(); });
                    r = m_queue.front();
                    m_queue.pop_front();
                }
                r.run_and_delete();
            }
        }).detach();
    }
    void execute(const mirn::runnable &r)
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_queue.push_back(r);
        }
        m_cv.notify_all();
    }
    long tid()
    {
        std::unique_lock<std::mutex> l(m_mutex);
        m_cv.wait(l, [this] { return m_tid != 0; });
        return m_tid;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<mirn::runnable> m_queue;
    long m_tid = 0;
};

worker *g_worker = nullptr;
plugin_abi::init_ifc *g_host = nullptr;
std::atomic<int32_t> g_sessions{0};

class handlers final : public plugin::state_callback_handler {
public:
    using state_callback_handler::state_callback_handler;
    element handle_callback(const std::string &name, const element &argument) override
    {
        element e;
        if (name == "fx.echo") {
            e["echo"] = argument;
            e["tid"].make_number() = static_cast<long long>(syscall(SYS_gettid));
        } else if (name == "fx.buffer") {
            e.make_netbuf() = mirn::netbuf::from_string("made in the fixture");
        } else if (name == "fx.throw") {
            throw mirn::exception("fixture failure");
        } else if (name == "fx.throw_std") {
            throw std::runtime_error("not a mirn exception");
        } else {
            e.make_string() = "cb:" + name;
        }
        return e;
    }
};

// A host-callback handler; it keeps its own failures to itself.
class host_callback final : public plugin_abi::callback_ifc {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    int32_t call(xapi_in<std::string> name, void *data) override
    {
        try {
            const std::string n = name.str();
            if (n == "fx.host_throw")
                throw std::runtime_error("fixture host callback failure");
            ++calls;
            if (n != "fx.bench_get" && n != "fx.bench_set")
                last = data ? mirn::netbuf(xapi_in<mirn::netbuf>{data}).to_string() : std::string();
            if (n == "fx.run_checks")
                run_checks();
            else if (n == "fx.bench_get" || n == "fx.bench_set")
                bench(n == "fx.bench_set", data);
            return 0;
        } catch (...) {
            return 1;
        }
    }
    void run_checks();
    // The benchmark's loop from this side: `data` points at the number of
    // calls (the benchmark's own convention, not a buffer).
    static void bench(bool set, void *data);
    std::atomic<int32_t> refs{0};
    int calls = 0;
    std::string last;
};

host_callback g_host_callback;

class sink final : public plugin_abi::state_notify_ifc {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override { return --refs; }
    void changed(xapi_in<std::string> path) override
    {
        try {
            seen += "[" + path.str() + "]";
            if (path.str() == ".boom")
                throw std::runtime_error("fixture sink failure");
        } catch (...) {
        }
    }
    std::atomic<int32_t> refs{0};
    std::string seen;
};

void collect(void *user, void *handle)
{
    *static_cast<std::string *>(user) = mirn::netbuf(xapi_in<mirn::netbuf>{handle}).to_string();
}

// Waits for a future completed through its table: the value as JSON, or
// "!" and the failure.
std::string outcome(const mirn::fut<element> &f)
{
    try {
        return f.sync(10000, false).to_javascript();
    } catch (const mirn::exception &e) {
        return "!" + e.description();
    }
}

void host_callback::run_checks()
{
    std::map<std::string, std::string> checks;
    // Names use "_" so that each check is one key of the published object.
    auto check = [&](std::string name, const std::string &got, const std::string &want) {
        for (char &ch : name)
            if (ch == '.')
                ch = '_';
        checks[name] = got == want ? std::string("ok") : "got " + got + " want " + want;
    };
    auto n = [](long long x) { return std::to_string(x); };
    void *root = slot<void *>(g_host, 5);

    // State slots.
    check("state.2.version", n(slot<int32_t>(root, 2)), "6");
    void *c = slot<void *>(root, 3, v("fx.sub"));
    check("state.0.addref", n(slot<int32_t>(c, 0)), "1");
    std::string path = "unset";
    slot<void>(c, 24, xapi_out<std::string>::from(&path));
    check("state.24.get_path", path, "fx.sub");
    void *cl = slot<void *>(c, 4);
    slot<int32_t>(cl, 0);
    path = "unset";
    slot<void>(cl, 24, xapi_out<std::string>::from(&path));
    check("state.4.clone", path, "fx.sub");
    element value;
    value.make_number() = 42;
    check("state.5.set", n(slot<int32_t>(c, 5, v("k"), xapi_in<element>::from(&value), int32_t(0))), "0");
    element got;
    const int32_t get_result = slot<int32_t>(root, 6, v("fx.sub.k"), xapi_out<element>::from(&got));
    check("state.6.get", n(get_result) + got.to_javascript(), "042");
    check("state.6.get_missing", n(slot<int32_t>(c, 6, v("missing"), xapi_out<element>::from(&got))), "1");
    check("state.7.exists", n(slot<int32_t>(cl, 7, v("k"))), "1");
    const int32_t del_result = slot<int32_t>(c, 8, v("k"));
    check("state.8.del", n(del_result) + n(slot<int32_t>(c, 7, v("k"))), "00");

    sink s;
    check("state.9.notify_add", n(slot<int32_t>(c, 9, v("watch"), static_cast<plugin_abi::state_notify_ifc *>(&s),
                                                true, false)),
          "0");
    slot<int32_t>(c, 5, v("watch.boom"), xapi_in<element>::from(&value), int32_t(0));
    check("state.9.notified", std::to_string(s.seen.find("[.boom]") != std::string::npos), "1");
    check("state.9.notify_del", n(slot<int32_t>(c, 9, v("watch"), static_cast<plugin_abi::state_notify_ifc *>(&s),
                                                false, false)),
          "0");

    mirn::refc_obj<handlers> h(new handlers());
    auto *hi = static_cast<plugin_abi::state_callback_ifc *>(h.raw());
    check("state.10.callback_manage", n(slot<int32_t>(c, 10, v("cb3"), hi, true)), "0");
    check("state.12.callback_manage_wild", n(slot<int32_t>(c, 12, v("wild"), hi, true, true)), "0");
    check("state.12.duplicate", n(slot<int32_t>(c, 12, v("cb3"), hi, true, false)), "1");
    element arg;
    {
        mirn::fut<element> f;
        xfut x = xfut::from(f);
        slot<void>(root, 11, v("fx.sub.cb3"), xapi_in<element>::from(&arg), &x);
        x.del();
        check("state.11.callback_invoke", outcome(f), "\"cb:cb3\"");
    }
    {
        mirn::fut<element> f;
        xfut x = xfut::from(f);
        slot<void>(c, 19, v("wild.deep"), xapi_in<element>::from(&arg), &x, false);
        x.del();
        check("state.19.callback_invoke_ex", outcome(f), "\"cb:wild.deep\"");
    }
    {
        mirn::fut<element> f;
        xfut x = xfut::from(f);
        slot<void>(c, 19, v("nobody"), xapi_in<element>::from(&arg), &x, false);
        x.del();
        check("state.19.no_handler", outcome(f), "!no handler");
    }
    check("state.20.broadcast_init", n(slot<int32_t>(c, 20, v("cb3"), v("fxall"))), "0");
    {
        mirn::fut<element> f;
        xfut x = xfut::from(f);
        slot<void>(root, 11, v("fx.sub.cb3"), xapi_in<element>::from(&arg), &x);
        x.del();
        check("state.20.broadcast_call", outcome(f), "[\"cb:cb3\"]");
    }

    const plugin_abi::settings_origin any = -1;
    plugin_abi::settings_origin found = 99;
    std::string text;
    auto get_str = [&](void *on) {
        text = "unset";
        return n(slot<int32_t>(on, 14, v("fx.mode"), xapi_out<std::string>::from(&text), xapi_in<int32_t>::from(&any),
                               xapi_out<int32_t>::from(&found)));
    };
    check("state.14.no_view", get_str(cl), "1");
    check("state.13.settings_init", n(slot<int32_t>(cl, 13)), "0");
    const std::string first = get_str(root);
    check("state.14.settings_get_str", first + text + n(found), "0slow0");
    const std::string fast = "fast";
    check("state.15.settings_set_str", n(slot<int32_t>(root, 15, v("fx.mode"), v(fast), xapi_in<int32_t>::from(&any))),
          "0");
    element e;
    const int32_t get_element = slot<int32_t>(root, 16, v("fx.mode"), xapi_out<element>::from(&e),
                                              xapi_in<int32_t>::from(&any), xapi_out<int32_t>::from(&found));
    check("state.16.settings_get", n(get_element) + e.to_javascript(), "0\"fast\"");
    element medium;
    medium.make_string() = "medium";
    const int32_t set_element =
        slot<int32_t>(root, 17, v("fx.mode"), xapi_in<element>::from(&medium), xapi_in<int32_t>::from(&any));
    const std::string after_set = get_str(root);
    check("state.17.settings_set", n(set_element) + after_set + text, "00medium");
    const int32_t erased = slot<int32_t>(root, 18, v("fx.mode"), xapi_in<int32_t>::from(&any));
    const std::string after_erase = get_str(root);
    check("state.18.settings_erase", n(erased) + after_erase + text, "00slow");
    check("state.16.not_found",
          n(slot<int32_t>(root, 16, v("fx.nothing"), xapi_out<element>::from(&e), xapi_in<int32_t>::from(&any),
                          xapi_out<int32_t>::from(&found))),
          "2");

    // Releasing the clone (slot 1, destroying through slot 21) drops only
    // the names registered through it: none here.
    check("state.1.release_clone", n(slot<int32_t>(cl, 1)), "0");
    {
        mirn::fut<element> f;
        xfut x = xfut::from(f);
        slot<void>(root, 19, v("fx.sub.wild.x"), xapi_in<element>::from(&arg), &x, false);
        x.del();
        check("state.21.names_stay", outcome(f), "\"cb:wild.x\"");
    }
    check("state.1.release_child", n(slot<int32_t>(c, 1)), "0");
    {
        mirn::fut<element> f;
        xfut x = xfut::from(f);
        slot<void>(root, 19, v("fx.sub.wild.x"), xapi_in<element>::from(&arg), &x, false);
        x.del();
        check("state.21.names_dropped", outcome(f), "!no handler");
    }

    // Host slots.
    check("host.0.version", n(slot<int32_t>(g_host, 0)), "7");
    check("host.reserved", n(slot<int32_t>(g_host, 2)) + n(slot<int32_t>(g_host, 4)) + n(slot<int32_t>(g_host, 6)),
          "011");
    std::string out = "unset";
    check("host.3.translate",
          n(slot<int32_t>(g_host, 3, "Hello", "session", intptr_t(0), &collect, static_cast<void *>(&out))) + out,
          "0Hello");
    const std::map<std::string, std::string> args{{"%1%", "x"}};
    check("host.7.translate_with_args",
          n(slot<int32_t>(g_host, 7, "a %1% b %1%", "session", plugin_abi::string_map_in::from(&args), intptr_t(0),
                          &collect, static_cast<void *>(&out))) +
              out,
          "0a x b x");
    check("host.8.register_duplicate",
          n(slot<int32_t>(g_host, 8, "fx", plugin_abi::session_factory(nullptr), plugin_abi::info_function(nullptr))),
          "1");
    auto *cb = static_cast<plugin_abi::callback_ifc *>(&g_host_callback);
    const std::string own = "fx.own";
    check("host.9.callback_manage", n(slot<int32_t>(g_host, 9, v(own), cb, true)), "0");
    const int before = g_host_callback.calls;
    mirn::netbuf data = mirn::netbuf::from_string("fixture data");
    const int32_t invoked = slot<int32_t>(g_host, 10, v(own), data.get_ptr());
    check("host.10.callback_invoke", n(invoked) + n(g_host_callback.calls - before) + g_host_callback.last,
          "01fixture data");
    const int32_t unregistered = slot<int32_t>(g_host, 9, v(own), cb, false);
    const int32_t again = slot<int32_t>(g_host, 9, v(own), cb, false);
    check("host.9.unregister", n(unregistered) + n(again), "01");
    check("host.12.frame_alloc", n(slot<intptr_t>(g_host, 12, intptr_t(1), intptr_t(2), intptr_t(3), intptr_t(4))),
          "0");
    check("host.13.flag_api", n(slot<flag::init_item_api *>(g_host, 13)->find(g_fx_flag.description()) != nullptr), "1");

    element all;
    for (const auto &[name, result] : checks)
        all[name].make_string() = result;
    slot<int32_t>(root, 5, v("fx.checks"), xapi_in<element>::from(&all), int32_t(0));
}

void host_callback::bench(bool set, void *data)
{
    void *root = slot<void *>(g_host, 5);
    const std::string key = "bench.value";
    element value, out;
    value.make_number() = 7;
    const int64_t count = *static_cast<const int64_t *>(data);
    for (int64_t i = 0; i < count; ++i) {
        if (set)
            slot<int32_t>(root, 5, v(key), xapi_in<element>::from(&value), int32_t(0));
        else
            slot<int32_t>(root, 6, v(key), xapi_out<element>::from(&out));
    }
}

// A session object and its one socket sink.
class fx_sink final : public plugin_abi::socket_sink {
public:
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override
    {
        const int32_t left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t version() override { return 1; }
    void closed() override { note("closed"); }
    void opened() override { note("opened"); }
    void nop() override {}
    void received(void *handle) override { note("received:" + mirn::netbuf(xapi_in<mirn::netbuf>{handle}).to_string()); }
    void command(void *handle) override { note("command:" + mirn::netbuf(xapi_in<mirn::netbuf>{handle}).to_string()); }
    void note(const std::string &what)
    {
        plugin::state(slot<plugin_abi::state_ifc *>(g_host, 5)).state_set("fx.sink." + what, true);
    }
    std::atomic<int32_t> refs{0};
};

class fx_session final : public plugin_abi::session_plugin_ifc_v2 {
public:
    fx_session() { ++g_sessions; }
    ~fx_session() { --g_sessions; }
    int32_t AddRef() override { return ++refs; }
    int32_t Release() override
    {
        const int32_t left = --refs;
        if (left == 0)
            delete this;
        return left;
    }
    void close() override {}
    int32_t start() override { return 5; }
    int32_t set_remote_version(int32_t level) override { return level >= 5 ? 1 : 0; }
    plugin_abi::socket_sink *attach_socket(plugin_abi::socket_trans *) override { return new fx_sink; }
    void started() override
    {
        plugin::state(slot<plugin_abi::state_ifc *>(g_host, 5)).state_set("fx.session_started", true);
    }
    std::atomic<int32_t> refs{0};
};

plugin_abi::session_plugin_ifc *make_session(plugin_abi::session_program_ifc *)
{
    return new fx_session;
}

const void *info_packet(int32_t *size)
{
    static const std::string block = [] {
        element e;
        e["info"]["name"].make_string() = "fx";
        e["info"]["version"].make_string() = "1.2";
        e["features"]["view"].make_object();
        e["features"]["stream"].make_object();
        e["settings"]["mode"]["text"].make_string() = "Mode";
        e["settings"]["mode"]["type"].make_string() = "text";
        e["settings"]["mode"]["default"].make_string() = "slow";
        mirn::netbuf b;
        e.push(b);
        return b.to_string();
    }();
    *size = static_cast<int32_t>(block.size());
    return block.data();
}

} // namespace

extern "C" __attribute__((visibility("default"))) int32_t load_plugin_v4(plugin_abi::init_ifc *host)
{
    try {
        if (slot<int32_t>(host, 0) != 7)
            return 1;
        g_host = host;
        // Held for the life of the process, as the library is: nothing
        // reads the pointer, so without the volatile store the compiler
        // drops it and the leak checker finds the object unreferenced.
        static mirn::init *volatile start =
            new mirn::init(static_cast<const mirn_api_t *>(slot<void *>(host, 1)));
        (void)start;
        flag::init_item_api *flags = slot<flag::init_item_api *>(host, 13);
        flag::use_registry(flags);
        flag::item::init_each_once(flags);
        slot<void>(host, 11, "fx_session_count", static_cast<void *>(&g_sessions));

        g_worker = new worker;
        plugin::state root(slot<plugin_abi::state_ifc *>(host, 5));
        root.state_set("fx.worker_tid", static_cast<long long>(g_worker->tid()));
        root.state_set("fx.folder_at_load", g_folder_at_load);
        // Kept for the life of the process, as the library is.
        auto *h = new handlers(mirn::executor_f<worker>::of(*g_worker));
        h->AddRef();
        h->state_init(root.raw());
        for (const char *name : {"fx.echo", "fx.buffer", "fx.throw", "fx.throw_std"})
            h->state_callback_add(name);
        for (const char *name : {"fx.run_checks", "fx.host_throw", "fx.bench_get", "fx.bench_set"})
            slot<int32_t>(host, 9, v(name), static_cast<plugin_abi::callback_ifc *>(&g_host_callback), true);
        return slot<int32_t>(host, 8, "fx", &make_session, &info_packet);
    } catch (...) {
        return 1;
    }
}
