#include "agent_registry.h"

#include "agent_channel.h"
#include "installation.h"
#include "launchd_install.h"
#include "service.h"

#include <osx/launchd.h>
#include <platform/console/console_user.h>
#include <platform/logind/seat_watch.h>

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>

namespace daemon_impl {

namespace {

constexpr int max_connections_per_uid = 4;
constexpr int run_send_timeout_s = 5;
constexpr int64_t console_retry_ms = 300;
constexpr uint32_t console_events = IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF;

std::mutex g_readers_mutex;
std::condition_variable g_readers_done;

mirn::fut<int> failed(const char *what)
{
    mirn::fut<int> f;
    f.set_exception(mirn::exception(what));
    return f;
}

// The leading decimal number of a text, 0 without one.
uint32_t leading_uid(const std::string &text)
{
    uint64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > 0xffffffffull)
            break;
        n = n * 10 + uint64_t(c - '0');
    }
    return n > 0xffffffffull ? 0 : uint32_t(n);
}

// The whole frame now, or false: the service thread never waits for a peer.
bool send_now(int fd, const std::string &frame)
{
    size_t sent = 0;
    for (int interrupted = 0; sent < frame.size();) {
        const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR && ++interrupted < 100)
            continue;
        if (n <= 0)
            return false;
        sent += size_t(n);
    }
    return true;
}

} // namespace

asession::~asession()
{
    mirn::fmt_dbg("asession").fmt_verbose("done");
    if (fd >= 0)
        ::close(fd);
    for (auto &[key, f] : pending) {
        try {
            f.set_exception(mirn::exception("agent gone"));
        } catch (const mirn::exception &) {
        }
    }
}

agent_registry &agent_registry::get()
{
    static agent_registry *the = [] {
        options o;
        o.on = executor_ifc().get();
        std::string description;
        o.socket_name = daemon_service::installation::get().service_name(description) + "_hlp";
        o.console_owner = [] {
            const platform::console::console_user c = platform::console::current();
            return c.state == platform::console::console_user::kind::user ? long(c.uid) : -1L;
        };
        const std::string watch = agent_watch_path(mirn::dirname(mirn::get_exe_path()));
        if (!watch.empty())
            o.touch = [watch] { osx::launchd_agent_touch(watch); };
        // The owner is kept up to date by the watches, whether or not
        // launchd is asked to start agents.
        o.console_device = mirn::system_path("/dev/console");
        if (mirn::system_root().empty())
            o.watch_logins = [](std::function<void()> changed) -> std::shared_ptr<void> {
                return std::make_shared<platform::logind::seat_watch>(std::move(changed));
            };
        o.later = [](int64_t ms, std::function<void()> fn) {
            mirn::schedule_task_executor(mirn::relative_time() + ms, mirn::task_at, executor_ifc().get(),
                                         mirn::runnable::make(std::move(fn)));
        };
        auto *r = new agent_registry(std::move(o));
        if (r->m_options.touch) {
            try {
                r->m_options.touch();
            } catch (...) {
            }
        }
        return r;
    }();
    return *the;
}

agent_registry::agent_registry(options o) : m_options(std::move(o)) {}

agent_registry::~agent_registry()
{
    stop();
    for (auto &[uid, pids] : m_bound)
        for (auto &[pid, fd] : pids)
            if (fd >= 0)
                ::close(fd);
}

void agent_registry::start()
{
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw mirn::exception::system_error("acceptor", "pipe");
    if (!mirn::ipc_priv::init_ipc_socket(m_path, m_options.socket_name, true, m_listen, false, false, true))
        throw mirn::exception::system_error("acceptor", "socket");
    m_owner = look_up_owner();
    if (m_options.watch_logins)
        m_logins = m_options.watch_logins([this] { console_changed(); });
    if (!m_options.console_device.empty()) {
        // An owner change of the console is an attribute change of the
        // file itself, which only a watch of the file reports.
        m_console_watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (m_console_watch >= 0)
            ::inotify_add_watch(m_console_watch, m_options.console_device.c_str(), console_events);
    }
    m_acceptor = std::thread([this] { accept_loop(); });
}

void agent_registry::stop()
{
    m_logins.reset();
    {
        std::lock_guard l(m_frames_mutex);
        m_stopping = true;
    }
    m_frame_room.notify_all();
    if (m_acceptor.joinable()) {
        const char x = 'X';
        while (::write(m_wake[1], &x, 1) < 0 && errno == EINTR) {
        }
        m_acceptor.join();
        ::close(m_listen);
        ::unlink(m_path.c_str());
        ::close(m_wake[0]);
        ::close(m_wake[1]);
        m_listen = m_wake[0] = m_wake[1] = -1;
        if (m_console_watch >= 0)
            ::close(m_console_watch);
        m_console_watch = -1;
    }
    std::unique_lock l(g_readers_mutex);
    {
        std::lock_guard c(m_connections_mutex);
        for (const auto &[key, s] : m_connections)
            ::shutdown(s->fd, SHUT_RDWR);
    }
    g_readers_done.wait(l, [this] {
        std::lock_guard c(m_connections_mutex);
        return m_connections.empty();
    });
}

void agent_registry::accept_loop()
{
    for (;;) {
        pollfd fds[3] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}, {m_console_watch, POLLIN, 0}};
        if (::poll(fds, m_console_watch >= 0 ? 3 : 2, -1) < 1)
            continue;
        if (fds[1].revents) {
            char x;
            (void)!::read(m_wake[0], &x, 1);
            return;
        }
        if (m_console_watch >= 0 && fds[2].revents) {
            alignas(inotify_event) char events[4096];
            bool gone = false;
            for (ssize_t n; (n = ::read(m_console_watch, events, sizeof events)) > 0;)
                for (ssize_t at = 0; at < n;) {
                    const auto *e = reinterpret_cast<const inotify_event *>(events + at);
                    gone = gone || (e->mask & IN_IGNORED) != 0;
                    at += ssize_t(sizeof(inotify_event) + e->len);
                }
            // A replaced console file is watched again.
            if (gone)
                ::inotify_add_watch(m_console_watch, m_options.console_device.c_str(), console_events);
            console_changed();
        }
        if (!fds[0].revents)
            continue;
        int fd = -1;
        for (int i = 0; i < 100 && fd < 0; ++i) {
            fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0 && errno != EINTR)
                break;
        }
        if (fd < 0)
            continue;
        ucred cred{};
        socklen_t len = sizeof cred;
        const mirn::fmt_dbg log("client");
        log.fmt_verbose("checking ...");
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            ::close(fd);
            continue;
        }
        mirn::refc_obj<asession> s;
        {
            std::lock_guard c(m_connections_mutex);
            int count = 0;
            for (const auto &[key, other] : m_connections)
                count += other->uid == cred.uid;
            if (count >= max_connections_per_uid) {
                log.fmt_verbose("too many connections of uid %1%", static_cast<unsigned long long>(cred.uid));
                ::close(fd);
                continue;
            }
            s = mirn::refc_obj<asession>(new asession(fd, cred.uid));
            m_connections[s.get()] = s;
        }
        std::thread([this, s] { serve(s); }).detach();
    }
}

void agent_registry::serve(const mirn::refc_obj<asession> &s)
{
    const mirn::fmt_dbg log("client");
    if (m_options.step)
        m_options.step("serve", s->fd);
    const int fd = s->fd;
    const auto uid = static_cast<unsigned long long>(s->uid);
    timeval send_limit{run_send_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    log.fmt_verbose("uid: %1%", uid);
    m_options.on.post([this, s] { set_agent(s, true); });
    std::string frame;
    const std::string claim_on = agent_channel::console_message(true);
    const std::string claim_off = agent_channel::console_message(false);
    while (agent_channel::read_frame(fd, frame)) {
        if (frame == claim_on || frame == claim_off) {
            // Only the newest report matters: one queued task takes it.
            s->newest_claim = frame == claim_on;
            if (s->claim_queued.exchange(true))
                continue;
            post_frame(s, [this, s] {
                s->claim_queued = false;
                handle_message(s, agent_channel::console_message(s->newest_claim.load()));
            });
            continue;
        }
        post_frame(s, [this, s, frame] { handle_message(s, frame); });
    }
    m_options.on.post([this, s] { set_agent(s, false); });
    log.fmt_verbose("done uid: %1%", uid);
    if (m_options.step)
        m_options.step("forget", fd);
    std::lock_guard l(g_readers_mutex);
    {
        std::lock_guard c(m_connections_mutex);
        m_connections.erase(s.get());
    }
    if (m_options.step)
        m_options.step("forgotten", fd);
    g_readers_done.notify_all();
}

void agent_registry::post_frame(const mirn::refc_obj<asession> &s, std::function<void()> fn)
{
    {
        std::unique_lock l(m_frames_mutex);
        m_frame_room.wait(l, [&] { return s->frames_in_flight < max_frames_in_flight || m_stopping; });
        if (m_stopping)
            return;
        ++s->frames_in_flight;
    }
    // Gives the room back once the task has left the queue, run or not.
    struct room {
        agent_registry *registry;
        mirn::refc_obj<asession> session;
        room(agent_registry *r, mirn::refc_obj<asession> s) : registry(r), session(std::move(s)) {}
        room(const room &) = delete;
        room &operator=(const room &) = delete;
        ~room()
        {
            {
                std::lock_guard l(registry->m_frames_mutex);
                --session->frames_in_flight;
            }
            registry->m_frame_room.notify_all();
        }
    };
    const auto token = std::make_shared<room>(this, s);
    m_options.on.post([fn = std::move(fn), token] { fn(); });
}

void agent_registry::console_changed()
{
    m_owner = look_up_owner();
    m_options.on.post([this] {
        take_claims();
        check_console();
    });
}

long agent_registry::look_up_owner() const
{
    try {
        return m_options.console_owner ? m_options.console_owner() : -1;
    } catch (...) {
        return -1;
    }
}

void agent_registry::take_claims()
{
    const long owner = m_owner.load();
    // Nobody can tell: the reports stand until the owner is known again.
    if (owner < 0)
        return;
    bool changed = false;
    for (const auto &[uid, s] : m_agents) {
        const bool on = s->claims_console && long(uid) == owner;
        changed = (on ? m_console.insert(uid).second : m_console.erase(uid) != 0) || changed;
    }
    if (changed)
        cleanup();
}

void agent_registry::set_agent(const mirn::refc_obj<asession> &s, bool active)
{
    m_console.erase(s->uid);
    if (active) {
        m_agents[s->uid] = s;
        return;
    }
    const auto it = m_agents.find(s->uid);
    if (it != m_agents.end() && it->second.get() == s.get())
        m_agents.erase(it);
}

void agent_registry::handle_message(const mirn::refc_obj<asession> &s, const std::string &frame)
{
    std::string p = frame;
    std::string key;
    try {
        mirn_packet<std::string>::pop(p, key);
        const mirn::fmt_dbg log(key.c_str());
        const auto run = s->pending.find(key);
        if (run != s->pending.end()) {
            std::string tag;
            mirn_packet<std::string>::pop(p, tag);
            if (tag == "cout") {
                std::string chunk;
                mirn_packet<std::string>::pop(p, chunk);
                log.fmt_verbose("%1%", chunk);
            } else if (tag == "pid") {
                int pid = 0;
                mirn_packet<int>::pop(p, pid);
                log.fmt_verbose("pid: %1%", pid);
            } else if (tag == "exit") {
                int code = 0;
                mirn_packet<int>::pop(p, code);
                log.fmt_verbose("exit: %1%", code);
                const mirn::fut<int> f = run->second;
                s->pending.erase(run);
                try {
                    f.set(code);
                } catch (const mirn::exception &) {
                }
            } else {
                log.fmt_verbose("unknown cmd: %1%", tag);
            }
        } else if (key == "console") {
            log.fmt_verbose("on: %1%", static_cast<unsigned long long>(s->uid));
            bool on = false;
            mirn_packet<bool>::pop(p, on);
            mirn::fmt_dbg("daemon").fmt_verbose("console:%1% enabled: %2%", static_cast<unsigned long long>(s->uid),
                                                on ? "true" : "false");
            // Kept, so that the report counts once this user owns the console.
            s->claims_console = on;
            // Another user's claim would take the console's runs; it counts
            // only from whoever owns the console now.
            if (on && !owns_console(s->uid)) {
                mirn::fmt_dbg("daemon").fmt_verbose("console claim of %1% ignored: not the console's owner",
                                                    static_cast<unsigned long long>(s->uid));
                on = false;
            }
            if (on)
                m_console.insert(s->uid);
            else
                m_console.erase(s->uid);
            cleanup();
        } else {
            log.fmt_verbose("unknown");
        }
    } catch (const mirn::exception &e) {
        mirn::fmt_dbg("client").fmt_verbose("bad frame from uid %1%: %2%", static_cast<unsigned long long>(s->uid),
                                            e.description());
    }
}

bool agent_registry::owns_console(uint32_t uid) const
{
    return m_owner.load() == long(uid);
}

void agent_registry::check_console()
{
    if (m_check_running)
        return;
    m_check_running = true;
    const long owner = m_owner.load();
    const bool reported = owner >= 0 && m_console.count(uint32_t(owner)) != 0;
    if (reported) {
        m_check_running = false;
        return;
    }
    if (m_options.touch) {
        try {
            m_options.touch();
        } catch (...) {
        }
    }
    m_options.later(console_retry_ms, [this] {
        m_check_running = false;
        check_console();
    });
}

mirn::fut<int> agent_registry::run(const std::string &key, const string_map &options, const std::string &program,
                                   const std::vector<std::string> &args)
{
    const auto option = [&](const char *name) {
        const auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    };
    const std::string session = option("session");
    uint32_t uid = 0;
    if (!session.empty() && session != "console") {
        uid = leading_uid(session);
    } else {
        for (uint32_t c : m_console)
            if (m_agents.count(c)) {
                uid = c;
                break;
            }
    }
    mirn::fmt_dbg("run").fmt_verbose("\"%1%\" in session %2%", program, static_cast<unsigned long long>(uid));
    const std::string requester = option("DAEMON_PIPE_UID");
    if (!requester.empty() && requester != "0" && uid != 0 && std::to_string(uid) != requester) {
        // Another user's session: the run waits for its own user's.
        return failed("no agent running");
    }
    const auto agent = m_agents.find(uid);
    if (agent == m_agents.end())
        return failed("no agent running");
    const mirn::refc_obj<asession> &s = agent->second;
    if (const auto old = s->pending.find(key); old != s->pending.end()) {
        const mirn::fut<int> f = old->second;
        s->pending.erase(old);
        try {
            f.set_exception(mirn::exception("clear old agent"));
        } catch (const mirn::exception &) {
        }
    }
    agent_channel::run_request r{key, program, args, !option("session_switch").empty()};
    if (!send_now(s->fd, agent_channel::frame(agent_channel::run_message(r)))) {
        // An agent that leaves its requests unread is dropped rather than
        // waited for; it connects again.
        ::shutdown(s->fd, SHUT_RDWR);
        return failed("agent socket dead");
    }
    mirn::fut<int> f;
    s->pending[key] = f;
    return f;
}

void agent_registry::session_bound(bool add, int pid, uint32_t uid, int pidfd)
{
    if (!add) {
        auto it = m_bound.find(uid);
        if (it == m_bound.end())
            return;
        auto p = it->second.find(pid);
        if (p != it->second.end()) {
            if (p->second >= 0)
                ::close(p->second);
            it->second.erase(p);
        }
        return;
    }
    int &slot = m_bound[uid][pid];
    if (slot >= 0 && slot != pidfd && slot != 0)
        ::close(slot);
    slot = pidfd;
    cleanup();
}

void agent_registry::cleanup()
{
    const mirn::fmt_dbg log("daemon");
    std::map<uint32_t, std::map<int, int>> kept;
    for (auto &[uid, pids] : m_bound) {
        if (m_console.count(uid)) {
            kept[uid] = std::move(pids);
            continue;
        }
        log.fmt_verbose("clearing console fus: %1%", static_cast<unsigned long long>(uid));
        for (const auto &[pid, fd] : pids) {
            log.fmt_verbose("clearing pid fus: %1%", pid);
            // Through the handle only: a bare pid may name a reused one.
            if (fd >= 0) {
                ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
                ::close(fd);
            }
        }
    }
    m_bound = std::move(kept);
}

size_t agent_registry::session_bound_count(uint32_t uid) const
{
    const auto it = m_bound.find(uid);
    return it == m_bound.end() ? 0 : it->second.size();
}

} // namespace daemon_impl
