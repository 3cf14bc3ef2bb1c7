#include "restart_resume.h"

#include <daemon/daemon_client.h>
#include <daemon/daemon_service.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

namespace desktop {

namespace {

const mirn::fmt_dbg g_log("desktop");

const char *const k_enabled_text = "[output=html]<font color=\"ff0000\"><b>enabled</b></font><font color=\"000000\"> "
                                   "restart and resume support.</font>";
const char *const k_disabled_text = "[output=html]<b>disabled</b> restart and resume support.";

using host_ref = mirn_abi::refc_obj<plugin_abi::session_program_ifc>;

// The host session's answers; a closed socket has no host, which counts as
// a failure.
bool connect_info(const socket_ref &socket, const std::string &folder, qeljson::element &record)
{
    host_ref host = socket->session->host();
    if (!host)
        return false;
    qeljson::element e;
    if (host->connect_info_create(xapi_in<std::string>::from(&folder), xapi_out<qeljson::element>::from(&e)) != 0)
        return false;
    record = std::move(e);
    return true;
}

bool daemon_package(const socket_ref &socket, std::string &path)
{
    host_ref host = socket->session->host();
    if (!host)
        return false;
    std::string p;
    if (host->daemon_package_file(xapi_out<std::string>::from(&p)) != 0)
        return false;
    path = std::move(p);
    return true;
}

// The session let go of the socket (closed): no host to ask, nothing to
// send.
bool detached(const socket_ref &socket)
{
    return !socket->session->host();
}

bool is_enabled(const socket_ref &socket)
{
    mirn::rec_lock l(socket->session->mutex);
    return socket->restart_enabled;
}

void set_enabled(const socket_ref &socket, bool on)
{
    mirn::rec_lock l(socket->session->mutex);
    socket->restart_enabled = on;
}

// Takes the watcher out of the socket and ends its registration.
void drop_watcher(desktop_socket &socket);

void publish(const socket_ref &socket);
void step3(const socket_ref &socket, const std::string &runtime);
void step4(const socket_ref &socket, const std::string &package, const std::string &runtime);

// The step after `f` completes, on the socket executor; nobody waits for
// the step's own result.
template <class F, class T>
void then_on_socket(const socket_ref &socket, const mirn::fut<T> &f, F fn)
{
    mirn::pcall_(
        socket->executor,
        [socket, fn](const T &value) {
            if (!detached(socket))
                fn(value);
            return 0;
        },
        f);
}

void step1(const socket_ref &socket)
{
    if (detached(socket) || is_enabled(socket))
        return;
    g_log.fmt_verbose("enabling restart&resume");
    qeljson::element record;
    if (connect_info(socket, std::string(), record)) {
        g_log.fmt_verbose("restart&resume already running");
        set_enabled(socket, true);
        socket->executor.post([socket] {
            if (!detached(socket))
                publish(socket);
        });
        return;
    }
    std::string package;
    if (daemon_package(socket, package) && !package.empty()) {
        g_log.fmt_verbose("daemon package: %1%", package);
        set_enabled(socket, true);
        mirn::scheduler_pool().post([socket] {
            try {
                if (sink_ref stream = socket->current_stream())
                    stream->ioctl("proxy_reboot_init", "");
            } catch (...) {
            }
            g_log.fmt_verbose("calling restart&resume step2");
            then_on_socket(socket, daemon_service::check_and_install(mirn::netbuf()),
                           [socket](const std::string &runtime) { step3(socket, runtime); });
        });
        return;
    }
    g_log.fmt_verbose("no daemon package to use");
    throw mirn::exception("restart_n_resume_enable_step1");
}

void step3(const socket_ref &socket, const std::string &runtime)
{
    g_log.fmt_verbose("restart&resume step2, runtime: %1%", runtime);
    if (!is_enabled(socket))
        return;
    if (runtime.empty()) {
        set_enabled(socket, false);
        g_log.fmt_verbose("enabling restart&resume failed - no runtime");
        return;
    }
    std::string package;
    if (!daemon_package(socket, package) || package.empty()) {
        set_enabled(socket, false);
        g_log.fmt_verbose("enabling restart&resume failed - no daemon package");
        return;
    }
    then_on_socket(socket, daemon_service::package_check(daemon_service::local_package()),
                   [socket, runtime](const std::string &found) { step4(socket, found, runtime); });
}

// Disables restart and resume (no notice) unless dismissed: from the
// moment the host may have written the connect file, a failed step must
// have it cleared.
class disable_guard {
public:
    explicit disable_guard(const socket_ref &socket) : m_socket(socket) {}
    ~disable_guard()
    {
        if (m_armed)
            disable_restart_resume(m_socket, false);
    }
    void dismiss() { m_armed = false; }

private:
    socket_ref m_socket;
    bool m_armed = true;
};

bool take_agent_args(const qeljson::element &record, std::string &id, std::string &command, string_map &opts)
{
    const qeljson::element *i = record.c_get("id"), *c = record.c_get("command"), *o = record.c_get("opts");
    if (!i || !i->string_value() || !c || !c->string_value() || !o || !o->object_value())
        return false;
    id = *i->string_value();
    command = *c->string_value();
    for (const auto &member : *o->object_value())
        if (const std::string *v = member.second.string_value())
            opts[member.first] = *v;
    return true;
}

void step4(const socket_ref &socket, const std::string &package, const std::string &runtime)
{
    if (!is_enabled(socket))
        return;
    if (package.empty()) {
        set_enabled(socket, false);
        g_log.fmt_verbose("enabling restart&resume failed");
        return;
    }
    qeljson::element record;
    if (!connect_info(socket, runtime, record)) {
        set_enabled(socket, false);
        g_log.fmt_verbose("enabling restart&resume failed");
        return;
    }
    disable_guard guard(socket);
    if (record.is_null()) {
        g_log.fmt_verbose("restart&resume already running");
        guard.dismiss();
        publish(socket);
        return;
    }
    std::string id, command;
    string_map opts;
    if (!take_agent_args(record, id, command, opts)) {
        g_log.fmt_verbose("invalid agent args");
        return;
    }
    if (!opts.count("session"))
        opts["session_switch"] = "1";
    try {
        int32_t result = 0;
        daemon_client::instance().start(id, package, command, opts, result, nullptr);
        g_log.fmt_verbose("restart&resume started");
    } catch (const mirn::exception &e) {
        g_log.fmt_verbose("daemon start failed: %1%", e.description());
        return;
    } catch (...) {
        g_log.fmt_verbose("daemon start failed: NA");
        return;
    }
    guard.dismiss();
    publish(socket);
}

} // namespace

// Watches the host's "restart_enabled" in the session's root state; the
// host turning it to 0 disables restart and resume with a notice. Holds
// the socket until the watch ends (disable or close).
class desktop_socket::restart_enabled_changed final : public plugin_abi::state_notify_ifc {
public:
    restart_enabled_changed(const plugin::state &root, const socket_ref &socket) : root(root), m_socket(socket) {}
    virtual ~restart_enabled_changed() = default;

    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    void changed(xapi_in<std::string>) override
    {
        try {
            g_log.fmt_verbose("changed");
            long long value = 1;
            if (!root.state_get("restart_enabled", value))
                value = 1;
            if (value == 0) {
                socket_ref socket;
                {
                    std::lock_guard<std::mutex> l(m_lock);
                    socket = m_socket;
                }
                if (socket)
                    disable_restart_resume(socket, true);
            }
        } catch (...) {
        }
    }
    void drop()
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_socket.reset();
    }

    const plugin::state root;

private:
    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    socket_ref m_socket;
    instance_count<&g_restart_enabled_changed_count> m_count;
};

namespace {

void drop_watcher(desktop_socket &socket)
{
    mirn_abi::refc_obj<plugin_abi::state_notify_ifc> w;
    {
        mirn::rec_lock l(socket.session->mutex);
        w = std::move(socket.restart_watcher);
    }
    if (!w)
        return;
    auto *watch = static_cast<desktop_socket::restart_enabled_changed *>(w.get());
    try {
        watch->root.state_notify_del("restart_enabled", w);
    } catch (...) {
    }
    watch->drop();
}

void publish(const socket_ref &socket)
{
    socket_session &s = *socket->session.get();
    s.send_flag_command("handles", "restart_active", true);
    s.chat_status(k_enabled_text);
    if (flag_move_restart_resume.enabled()) {
        drop_watcher(*socket);
        mirn_abi::refc_obj<plugin_abi::state_notify_ifc> w(
            new desktop_socket::restart_enabled_changed(s.root, socket));
        bool added = false;
        try {
            added = s.root.state_notify_add("restart_enabled", w, false);
        } catch (...) {
        }
        if (added) {
            mirn::rec_lock l(s.mutex);
            socket->restart_watcher = w;
        } else {
            static_cast<desktop_socket::restart_enabled_changed *>(w.get())->drop();
        }
        g_log.fmt_verbose("monitoring restart_enabled in root");
    } else {
        s.state_set("desktop.restart_enabled", 1);
    }
}

} // namespace

void enable_restart_resume(const socket_ref &socket)
{
    if (!socket->restart_allowed) {
        g_log.fmt_verbose("restart&resume is not allowed");
        return;
    }
    mirn::pcall_(socket->executor, [socket] {
        step1(socket);
        return 0;
    });
}

void disable_restart_resume(const socket_ref &socket, bool notify)
{
    socket->executor.post([socket, notify] {
        if (!is_enabled(socket))
            return;
        g_log.fmt_verbose("disabling restart&resume");
        set_enabled(socket, false);
        if (host_ref host = socket->session->host())
            host->connect_file_clear();
        drop_watcher(*socket);
        if (notify) {
            socket->session->send_flag_command("handles", "restart_active", false);
            socket->session->chat_status(k_disabled_text);
        }
    });
}

void admin_mode(const socket_ref &socket, const std::string &user, const std::string &domain,
                const std::string &password, bool no_credentials)
{
    // The helper's own packet: its reader pops user name, domain, password
    // and the no-credentials flag.
    mirn::netbuf credentials;
    mirn_packet<bool>::push(credentials, no_credentials);
    mirn_packet<std::string>::push(credentials, password);
    mirn_packet<std::string>::push(credentials, domain);
    mirn_packet<std::string>::push(credentials, user);
    then_on_socket(socket, daemon_service::check_and_install(credentials), [socket](const std::string &runtime) {
        if (runtime.empty()) {
            g_log.fmt_verbose("enabling admin mode failed");
            return;
        }
        if (!socket->current_stream())
            return;
        then_on_socket(socket, daemon_service::package_check(daemon_service::local_package()),
                       [socket](const std::string &found) {
                           if (found.empty()) {
                               g_log.fmt_verbose("enabling admin mode failed");
                               return;
                           }
                           restart_streaming_view(socket);
                       });
    });
}

void drop_restart_watcher(desktop_socket &socket)
{
    drop_watcher(socket);
}

} // namespace desktop
