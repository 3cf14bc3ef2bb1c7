#include "encoder_proxy.h"

#include <kvsc/protocol_log.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace desktop {

namespace {

std::atomic<int> g_endpoint_numbers{0};
std::atomic<int> g_client_numbers{0};
std::atomic<int64_t> g_call_timeout_ms{10000};
std::atomic<int> g_window_steps{10};

std::mutex g_launcher_lock;
std::function<std::string()> g_launcher_path;

const mirn::fmt_dbg g_proxy_log("proxy");

bool proxy_debug() { return kvsc::protocol_log_on(kvsc::log_bit::proxy); }

// The plug-in's table of synchronous calls waiting for their reply.
mirn::rpc_call &calls()
{
    static mirn::rec_mutex lock;
    static mirn::rpc_call table(&lock);
    return table;
}

// Waits up to `ms` for `stop` in short steps, so a dead link is seen fast.
template <class P>
bool wait_for(int ms, P stop)
{
    for (int waited = 0; waited < ms; waited += 50) {
        if (stop())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return stop();
}

} // namespace

// --- the shared end ---

encoder_proxy_base::encoder_proxy_base()
    : m_name("ipc_" + std::to_string(g_endpoint_numbers.fetch_add(1) + 1)), m_log(m_name.c_str())
{
}

encoder_proxy_base::~encoder_proxy_base() = default;

void encoder_proxy_base::on_connected(const mirn::refc_obj<mirn::ipc2::transport> &t)
{
    std::unique_ptr<mirn::ipc2::server> listening;
    {
        std::lock_guard l(m_channel_lock);
        m_channel = t;
        listening = std::move(m_server);
    }
    // Dropped outside the lock: one peer per endpoint.
    listening.reset();
}

bool encoder_proxy_base::connected() const
{
    std::lock_guard l(m_channel_lock);
    return bool(m_channel);
}

void encoder_proxy_base::on_received(mirn::netbuf &message)
{
    mirn::netbuf m(message);
    try {
        const uint64_t tag = kvsc::proxy::pop_tag(m);
        handle(tag, m);
    } catch (const mirn::exception &e) {
        m_log.fmt_verbose("error: %1%", e.description());
        m_alive = false;
    } catch (...) {
        m_log.fmt_verbose("error: NA");
        m_alive = false;
    }
}

void encoder_proxy_base::on_disconnected()
{
    m_log.fmt_verbose("broken pipe");
    m_alive = false;
}

bool encoder_proxy_base::send_now(uint64_t tag, const mirn::netbuf &message)
{
    mirn::refc_obj<mirn::ipc2::transport> channel;
    {
        std::lock_guard l(m_channel_lock);
        channel = m_channel;
    }
    if (!channel) {
        relay_hook_off();
        m_log.fmt_verbose("no connection established");
        m_alive = false;
        return false;
    }
    if (!m_alive)
        return false;
    mirn::netbuf framed(message);
    mirn::packet_push_unsigned(framed, tag);
    if (!channel->send(framed)) {
        relay_hook_off();
        m_alive = false;
        return false;
    }
    return true;
}

void encoder_proxy_base::keep_alive() { send_now(kvsc::proxy::to_plugin::keep_alive, kvsc::proxy::keep_alive_message(::getpid())); }

void encoder_proxy_base::close_channel()
{
    mirn::refc_obj<mirn::ipc2::transport> channel;
    {
        std::lock_guard l(m_channel_lock);
        channel = m_channel;
    }
    if (channel)
        channel->close();
}

// --- the plug-in's end ---

void encoder_proxy_client::set_launcher_path(std::function<std::string()> path)
{
    std::lock_guard l(g_launcher_lock);
    g_launcher_path = std::move(path);
}

int64_t encoder_proxy_client::call_timeout_ms() { return g_call_timeout_ms.load(); }
void encoder_proxy_client::set_call_timeout_ms(int64_t ms) { g_call_timeout_ms = ms; }
void encoder_proxy_client::set_registration_window_ms(int ms) { g_window_steps = ms / 100; }

encoder_proxy_client::encoder_proxy_client(kvsc::encoder_ifc::transport *runner) : m_runner(runner) {}

mirn::refc_obj<kvsc::encoder_ifc> encoder_proxy_client::create(kvsc::encoder_ifc::transport *runner)
{
    if (proxy_debug())
        g_proxy_log.fmt_verbose("starting proxy streamer");
    mirn::refc_obj<encoder_proxy_client> c(new encoder_proxy_client(runner));
    c->m_ipc_name = "kvsc_proxy_" + std::to_string(::getpid()) + "_" + std::to_string(g_client_numbers.fetch_add(1));
    try {
        auto s = std::make_unique<mirn::ipc2::server>(mirn::refc_obj<mirn::ipc2::receiver>(c.raw()), c->m_ipc_name,
                                                      true, true);
        std::lock_guard l(c->m_channel_lock);
        if (!c->m_channel)
            c->m_server = std::move(s);
    } catch (...) {
        c->m_log.fmt_verbose("failed to initialize ipc server, will not work");
        c->m_alive = false;
    }
    mirn::scheduler_pool().post([c] { c->launch(); });
    return mirn::refc_obj<kvsc::encoder_ifc>(c.raw());
}

mirn::refc_obj<kvsc::encoder_ifc> make_encoder_proxy(kvsc::encoder_ifc::transport *runner)
{
    return encoder_proxy_client::create(runner);
}

bool encoder_proxy_client::admit_peer(pid_t pid)
{
    // The child may connect before fork has returned in the launch task.
    std::unique_lock l(m_pid_lock);
    m_pid_known.wait_for(l, std::chrono::seconds(2), [this] { return m_streamer_pid != 0; });
    return m_streamer_pid > 0 && pid == m_streamer_pid && !connected();
}

pid_t encoder_proxy_client::streamer_pid()
{
    std::lock_guard l(m_pid_lock);
    return m_streamer_pid;
}

void encoder_proxy_client::send(uint64_t tag, const mirn::netbuf &message)
{
    {
        std::lock_guard l(m_lock);
        if (!m_direct) {
            g_proxy_log.fmt_verbose("should enqueue message with tag %1%", static_cast<unsigned long long>(tag));
            m_queue.emplace_back(tag, message);
            return;
        }
    }
    send_now(tag, message);
}

void encoder_proxy_client::flush()
{
    for (;;) {
        std::deque<std::pair<uint64_t, mirn::netbuf>> taken;
        {
            std::lock_guard l(m_lock);
            taken.swap(m_queue);
        }
        for (auto &[tag, message] : taken)
            send_now(tag, message);
        std::lock_guard l(m_lock);
        // Direct sending starts only once nothing queued is left, so what
        // was queued during the flush still goes out before it.
        if (m_queue.empty()) {
            m_direct = true;
            m_alive = true;
            return;
        }
    }
}

void encoder_proxy_client::handle(uint64_t tag, mirn::netbuf &message)
{
    namespace to = kvsc::proxy::to_plugin;
    if (tag == to::log_line) {
        std::string line;
        try {
            mirn_packet<std::string>::pop(message, line);
        } catch (...) {
            m_log.fmt_verbose("failed to pop remote log");
            return;
        }
        m_relay.log(0, "+" + line);
        return;
    }
    if (tag == to::keep_alive) {
        const bool debug = proxy_debug();
        if (debug)
            m_log.fmt_verbose("registering");
        int pid = 0;
        mirn_packet<int>::pop(message, pid);
        if (debug)
            m_log.fmt_verbose("remote pid: %1%", pid);
        if (m_registered)
            return;
        m_registered = true;
        if (debug)
            m_log.fmt_verbose("flush called!");
        flush();
        return;
    }
    if (tag == to::call_reply) {
        m_log.fmt_verbose("rpc done");
        calls().received(message);
        return;
    }
    runner_ref runner;
    {
        std::lock_guard l(m_lock);
        runner = m_runner;
    }
    kvsc::proxy::dispatch_to_transport(tag, message, *runner.get(), m_log);
}

void encoder_proxy_client::call_proxy_function(mirn::netbuf &args)
{
    mirn::fut<mirn::netbuf> reply = calls().add(args);
    send(kvsc::proxy::to_streamer::call, args);
    // On time-out the future itself fails, so a late reply finds it done
    // and is dropped; its entry is gone then as well.
    mirn::netbuf answer = reply.sync(call_timeout_ms(), true);
    mirn::fmt_dbg("proxy_rpc").fmt_verbose("checking ...");
    if (answer.empty())
        throw mirn::exception::function("convert");
    std::string failure;
    mirn_packet<std::string>::pop(answer, failure);
    if (!failure.empty())
        throw mirn::exception(failure);
}

void encoder_proxy_client::launch()
{
    std::unique_ptr<mirn::process> streamer;
    try {
        std::string path;
        {
            std::lock_guard l(g_launcher_lock);
            if (g_launcher_path)
                path = g_launcher_path();
        }
        if (path.empty())
            path = mirn::dirname(mirn::get_this_dll_path()) + "/kvsc_stream";
        try {
            streamer = std::make_unique<mirn::process>(path, std::vector<std::string>{"-ipc", m_ipc_name});
        } catch (...) {
            std::lock_guard l(m_pid_lock);
            m_streamer_pid = -1;
            m_pid_known.notify_all();
            throw;
        }
        {
            std::lock_guard l(m_pid_lock);
            m_streamer_pid = streamer->pid();
            m_pid_known.notify_all();
        }
        streamer->close_write();
        streamer->close_read();
        const int steps = g_window_steps.load();
        for (int i = 0; i < steps && !m_registered.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!m_registered.load()) {
            m_log.fmt_verbose("cannot start proxy process binary");
        } else {
            while (!wait_for(1000, [this] { return !m_alive.load(); }))
                encoder_proxy_base::keep_alive();
        }
    } catch (const mirn::exception &e) {
        m_log.fmt_verbose("err : %1%", e.description());
    } catch (...) {
        m_log.fmt_verbose("err : %1%", "NA");
    }
    teardown();
    m_log.fmt_verbose("done");
    // Kills the streamer (SIGKILL) and reaps it, running or not.
    streamer.reset();
}

void encoder_proxy_client::teardown()
{
    runner_ref runner;
    {
        std::lock_guard l(m_lock);
        runner = std::move(m_runner);
    }
    try {
        if (runner)
            runner->close();
    } catch (...) {
    }
    try {
        close_channel();
    } catch (...) {
    }
    std::unique_ptr<mirn::ipc2::server> listening;
    {
        std::lock_guard l(m_channel_lock);
        listening = std::move(m_server);
    }
}

// --- the streamer's end ---

void encoder_proxy_server::set_encoder(const mirn::refc_obj<kvsc::encoder_ifc> &e)
{
    std::lock_guard l(m_encoder_lock);
    m_encoder = e;
}

mirn::refc_obj<kvsc::encoder_ifc> encoder_proxy_server::take_encoder()
{
    std::lock_guard l(m_encoder_lock);
    return std::move(m_encoder);
}

void encoder_proxy_server::handle(uint64_t tag, mirn::netbuf &message)
{
    if (tag == kvsc::proxy::to_streamer::keep_alive) {
        int pid = 0;
        mirn_packet<int>::pop(message, pid);
        return;
    }
    mirn::refc_obj<kvsc::encoder_ifc> encoder;
    {
        std::lock_guard l(m_encoder_lock);
        encoder = m_encoder;
    }
    mirn::netbuf reply;
    if (kvsc::proxy::dispatch_to_encoder(tag, message, *encoder.get(), reply, m_log))
        send_now(kvsc::proxy::to_plugin::call_reply, reply);
}

} // namespace desktop
