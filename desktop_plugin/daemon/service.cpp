#include "service.h"

#include "helper_error.h"
#include "installation.h"
#include "ipc_server.h"
#include "os_fs.h"
#include "os_sys.h"
#include "safe_id.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace daemon_impl {

namespace {

const mirn::fmt_dbg &log()
{
    static const mirn::fmt_dbg l("daemon_service");
    return l;
}

constexpr int64_t first_scan_ms = 15000;
constexpr int64_t rescan_ms = 500;
constexpr int64_t restart_after_exit_ms = 4000;
constexpr int64_t restart_after_error_ms = 10000;
constexpr int32_t still_running = 73662464; // 0x4640000
// Instance files are the service's own; anything larger is not one.
constexpr size_t instance_file_limit = 1 << 20;

std::string hex(int value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", value);
    return text;
}

bool begins_with(const std::string &text, const char *prefix)
{
    return text.rfind(prefix, 0) == 0;
}

// A value that becomes (part of) an argument of a root-started program.
bool plain_argument(const std::string &value)
{
    if (value.empty() || value[0] == '-')
        return false;
    for (unsigned char c : value) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != ':' && c != '/' && c != '=' && c != '-')
            return false;
    }
    return true;
}

// An absolute path without "..", which, when it is there, is a regular
// file of the requester (never followed). A missing file is left to the
// file check, which reports it.
bool requesters_file(const std::string &path, const daemon_client::peer_info &peer)
{
    if (path.empty() || path[0] != '/' || path.find("..") != std::string::npos || path.find('%') != std::string::npos)
        return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT;
    struct stat st{};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (peer.uid == 0 || st.st_uid == peer.uid);
    ::close(fd);
    return ok;
}

bool reaches_arguments(const std::string &name, const std::vector<std::string> &args)
{
    const std::string token = "%" + name + "%";
    for (const std::string &a : args)
        if (a.find(token) != std::string::npos)
            return true;
    return false;
}

// Whether a caller's parameter may be used as given.
bool caller_value_allowed(const std::string &name, const std::string &value, const std::vector<std::string> &args,
                          const daemon_client::peer_info &peer)
{
    if (name == "session") {
        // The placeholder becomes the requester's own uid.
        if (value == "%DAEMON_PIPE_SESSION%" || value.empty())
            return true;
        if (peer.uid != 0 && value != "console" && value != std::to_string(peer.uid))
            return false;
        return !reaches_arguments(name, args) || plain_argument(value);
    }
    if (name == "file_check")
        return requesters_file(value, peer);
    return !reaches_arguments(name, args) || plain_argument(value);
}

std::string pop_str(mirn::netbuf &p)
{
    std::string s;
    mirn_packet<std::string>::pop(p, s);
    return s;
}

} // namespace

// --- instances ---

std::string instance_file_bytes(const process &p)
{
    std::string out;
    mirn_packet<std::vector<std::string>>::push(out, p.args);
    mirn_packet<std::string>::push(out, p.executable);
    mirn_packet<string_map>::push(out, p.parameters);
    mirn_packet<std::string>::push(out, p.id);
    return out;
}

void read_instance_file(mirn::netbuf in, process &p)
{
    const std::string id = pop_str(in);
    if (!is_safe_id(id))
        throw mirn::exception("unsafe id");
    p.id = id;
    mirn_packet<string_map>::pop(in, p.parameters);
    p.executable = pop_str(in);
    mirn_packet<std::vector<std::string>>::pop(in, p.args);
}

void expand_parameters(std::vector<std::string> &args, const string_map &parameters)
{
    for (std::string &a : args)
        for (const auto &[name, value] : parameters) {
            const std::string token = "%" + name + "%";
            for (size_t at = a.find(token); at != std::string::npos; at = a.find(token, at + value.size()))
                a.replace(at, token.size(), value);
        }
}

bool process::file_check_ok() const
{
    const auto it = parameters.find("file_check");
    if (it == parameters.end() || it->second.empty() || fs().file_exists(it->second))
        return true;
    mirn::fmt_dbg(id.c_str()).fmt_verbose("file check does not exists: %1%", it->second);
    return false;
}

void process::save() const
{
    fs().put_file(file, mirn::netbuf::from_string(instance_file_bytes(*this)));
}

// --- the executor for others ---

namespace {

class default_executor final : public service_executor {
public:
    mirn::executor get() override { return service::get().executor(); }
};

default_executor g_default_executor;
std::atomic<service_executor *> g_executor{nullptr};

} // namespace

service_executor &executor_ifc()
{
    service_executor *e = g_executor.load();
    return e ? *e : g_default_executor;
}

service_executor *set_executor_ifc(service_executor *replacement)
{
    return g_executor.exchange(replacement);
}

// --- the service ---

// The idle count-down's timer on the service clock and executor.
class service::idle_adapter final : public daemon_service::idle_clock {
public:
    explicit idle_adapter(service &s) : m_s(s) {}
    void schedule(int64_t delay_ms, std::function<void()> fn) override
    {
        cancel();
        m_id = m_s.m_clock.schedule(delay_ms, m_s.executor(), [this, fn] {
            m_id = 0;
            fn();
        });
    }
    void cancel() override
    {
        if (m_id > 0)
            m_s.m_clock.cancel(m_id);
        m_id = 0;
    }

private:
    service &m_s;
    int64_t m_id = 0;
};

class service::sessions_change_cb final : public mirn::fs_notifier_cb {
public:
    explicit sessions_change_cb(service &s) : m_s(s) {}
    void changed(const std::string &key) override { m_s.sessions_changed(key); }

private:
    service &m_s;
};

service &service::get()
{
    static service *the = new service(daemon_service::installation::get().program_dir() + "/sessions", system_clock());
    return *the;
}

namespace {

per_uid_limits stored_limits()
{
    per_uid_limits limits;
    try {
        limits.instances = xstd::get_config_count_ex(xstd::system, "kvsc_daemon\\max_instances_per_user",
                                                     limits.instances);
        limits.requests = xstd::get_config_count_ex(xstd::system, "kvsc_daemon\\max_requests_per_user",
                                                    limits.requests);
    } catch (...) {
        // The store cannot be read: the defaults hold.
    }
    return limits;
}

} // namespace

service::service(std::string instance_dir, service_clock &clock)
    : m_dir(std::move(instance_dir)), m_clock(clock), m_limits(stored_limits()),
      m_idle_clock(std::make_unique<idle_adapter>(*this)),
      m_idle(std::make_unique<daemon_service::idle_countdown>(daemon_service::installation::get(), *m_idle_clock))
{
}

service::~service()
{
    m_ipc.reset();
    m_notifier = nullptr;
    m_idle_clock->cancel();
}

std::string service::instance_file(const std::string &id) const
{
    return m_dir + "/qel_agent_" + id + ".dat";
}

bool service::step()
{
    return run_tasks_single(nullptr);
}

void service::stop()
{
    executor().post([this] {
        std::set<int64_t> timers;
        {
            std::lock_guard l(m_timers_mutex);
            m_stopping = true;
            timers.swap(m_timers);
        }
        for (int64_t id : timers)
            m_clock.cancel(id);
        if (m_watches.empty()) {
            manual_executor::stop();
            return;
        }
        // Each failure reaches on_exit on this thread, which stops the
        // executor after the last one.
        const auto watches = m_watches;
        for (const auto &[number, f] : watches) {
            try {
                f.set_exception(mirn::exception("stopped"));
            } catch (const mirn::exception &) {
                // completed meanwhile: its on_exit is on its way
            }
        }
    });
}

void service::schedule(int64_t delay_ms, std::function<void()> fn)
{
    std::lock_guard l(m_timers_mutex);
    if (m_stopping)
        return;
    auto id = std::make_shared<int64_t>(0);
    *id = m_clock.schedule(delay_ms, executor(), [this, id, fn = std::move(fn)] {
        {
            std::lock_guard l(m_timers_mutex);
            m_timers.erase(*id);
        }
        fn();
    });
    m_timers.insert(*id);
}

void service::set_state(int state)
{
    log().fmt_verbose("switching from %1% to %2%", hex(m_state), hex(state));
    if (state < m_state)
        throw mirn::exception::function("update");
    if (state != m_state) {
        if (state == 1) {
            prepare_instance_dir();
            m_notifier = new mirn::fs_notifier_ex(mirn::refc_obj<mirn::fs_notifier_cb>(new sessions_change_cb(*this)));
            m_notifier->add_dir(m_dir, 0);
            // The files left from before count towards their users' caps
            // from the first request on; their programs wait for the scan.
            read_instances();
            m_ipc = mirn::ipc::create<ipc_communicator>(*this, daemon_service::installation::get().ipc_name());
            log().fmt_verbose("ipc initialized");
            try {
                daemon_service::installation::get().prepare_sessions_dir();
            } catch (const mirn::exception &e) {
                log().fmt_verbose("runtime folder: %1%", e.description());
            }
        } else if (state == 3) {
            schedule(first_scan_ms, [this] { scan_instances(); });
        }
    }
    m_state = state;
}

bool service::prepare_instance_dir()
{
    os_fs &f = fs();
    try {
        if (!f.file_exists(m_dir))
            f.create_directory(m_dir);
    } catch (...) {
    }
    struct stat st{};
    if (::lstat(m_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 07777) != 0700)
        ::chmod(m_dir.c_str(), 0700);
    if (f.trusted(m_dir))
        return true;
    log().fmt_verbose("instance folder is not trusted: %1%", m_dir);
    return false;
}

void service::sessions_changed(const std::string &key)
{
    if (key == m_dir && !fs().file_exists(m_dir)) {
        prepare_instance_dir();
        throw mirn::exception::function("changed");
    }
    if (m_pending_changes.fetch_add(1) + 1 == 1)
        schedule(rescan_ms, [this] {
            if (m_pending_changes.exchange(0) != 0)
                scan_instances();
        });
}

namespace {

// One request between the endpoint and the service thread: whichever of
// the task and the wait's end comes first decides. A task that finds the
// wait over is dropped unrun; a wait that ends first answers empty, and
// the task's later reply, if it was running, is dropped.
struct pending_request {
    enum : int { queued, running, given_up };
    std::atomic<int> state{queued};
    std::atomic<bool> answered{false};
    std::function<void(const std::string &)> done;

    void answer(const std::string &reply)
    {
        if (!answered.exchange(true))
            done(reply);
    }
};

std::string command_of(const std::string &request)
{
    std::string copy = request, command;
    try {
        mirn_packet<std::string>::pop(copy, command);
    } catch (...) {
        command.clear();
    }
    return command;
}

} // namespace

void service::handle_ipc(const daemon_client::peer_info *peer, const std::string &request,
                         std::function<void(const std::string &)> done)
{
    const uid_t uid = peer ? peer->uid : 0;
    bool refused = false;
    {
        std::lock_guard l(m_in_flight_mutex);
        size_t &n = m_in_flight[uid];
        refused = uid != 0 && n >= m_limits.requests;
        if (refused)
            log().fmt_verbose("refused a request of uid %1%: %2% in flight", static_cast<long long>(uid),
                              static_cast<long long>(n));
        else
            ++n;
        m_in_flight_changed.notify_all();
    }
    if (refused) {
        std::string reply;
        mirn_packet<std::string>::push(reply, std::string("too many requests in flight"));
        done(reply);
        return;
    }
    // Counts the request down when its task has left the service's queue,
    // run or dropped, which may be long after the wait below has ended.
    struct in_flight {
        service *owner;
        uid_t uid;
        ~in_flight()
        {
            std::lock_guard l(owner->m_in_flight_mutex);
            if (--owner->m_in_flight[uid] == 0)
                owner->m_in_flight.erase(uid);
            owner->m_in_flight_changed.notify_all();
        }
    };
    const std::shared_ptr<in_flight> token(new in_flight{this, uid});
    const auto job = std::make_shared<pending_request>();
    job->done = std::move(done);
    const std::optional<daemon_client::peer_info> from = peer ? std::optional(*peer) : std::nullopt;
    executor().post([this, from, request, token, job] {
        int expected = pending_request::queued;
        if (!job->state.compare_exchange_strong(expected, pending_request::running))
            return;
        job->answer(ipc_2_ifc(from ? &*from : nullptr, request, *this));
    });
    // The wait runs on the scheduler's thread, never on the endpoint's
    // or the service's.
    mirn::schedule_task(mirn::relative_time() + m_limits.request_wait_ms, mirn::task_at, false,
                        mirn::runnable::make([job, request] {
                            if (job->answered)
                                return;
                            int expected = pending_request::queued;
                            const bool dropped =
                                job->state.compare_exchange_strong(expected, pending_request::given_up);
                            log().fmt_verbose("error: %1% while running %2%",
                                              mirn::exception(dropped ? "/timeout" : "/timeout (still running)")
                                                  .description(),
                                              command_of(request));
                            job->answer(std::string());
                        }));
}

bool service::wait_in_flight(uid_t uid, size_t n, int timeout_ms)
{
    std::unique_lock l(m_in_flight_mutex);
    return m_in_flight_changed.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] {
        const auto it = m_in_flight.find(uid);
        return (it == m_in_flight.end() ? 0 : it->second) == n;
    });
}

mirn::refc_obj<process> service::create_instance(const std::string &path)
{
    mirn::refc_obj<process> p(new process);
    p->file = path;
    try {
        if (!fs().trusted(path))
            throw mirn::exception("instance file is not trusted");
        read_instance_file(fs().file_get(path, instance_file_limit), *p);
        p->parameters["DAEMON_FILE"] = path;
        p->parameters["DAEMON_ID"] = p->id;
    } catch (...) {
        // What could not be read stays empty: the start deletes the file.
    }
    p->parameters["DAEMON_FILE"] = path;
    p->parameters["DAEMON_RUNTIME"] = daemon_service::installation::get().sessions_dir();
    expand_parameters(p->args, p->parameters);
    return p;
}

std::vector<std::string> service::instance_files()
{
    if (!prepare_instance_dir())
        return {};
    try {
        return fs().find_files(m_dir + "/qel_agent_*.dat");
    } catch (...) {
        return {};
    }
}

void service::read_instances()
{
    for (const std::string &file : instance_files()) {
        mirn::refc_obj<process> &entry = m_instances[file];
        if (!entry)
            entry = create_instance(file);
    }
    log().fmt_verbose("read %1% agents", static_cast<long long>(m_instances.size()));
}

void service::scan_instances()
{
    std::set<std::string> found;
    for (const std::string &file : instance_files()) {
        found.insert(file);
        mirn::refc_obj<process> &entry = m_instances[file];
        if (!entry)
            entry = create_instance(file);
        check_and_start(entry);
    }
    for (auto it = m_instances.begin(); it != m_instances.end();) {
        if (found.count(it->first)) {
            ++it;
            continue;
        }
        log().fmt_verbose("should stop %1%", it->first);
        if (it->second)
            it->second->stop = true;
        it = m_instances.erase(it);
    }
    log().fmt_verbose("got %1% agents", static_cast<long long>(m_instances.size()));
    notify_count();
}

void service::check_and_start(const mirn::refc_obj<process> &p)
{
    if (p->busy || p->stop)
        return;
    const mirn::fmt_dbg tag(p->id.c_str());
    os_fs &f = fs();
    const auto drop_file = [&] {
        try {
            f.delete_file(p->file);
        } catch (...) {
        }
    };
    if (p->executable.empty() || !f.file_exists(p->executable)) {
        tag.fmt_verbose("executable does not exists: %1%", p->executable);
        drop_file();
    } else if (!f.trusted(p->executable) || !f.trusted(mirn::dirname(p->executable))) {
        tag.fmt_verbose("executable is not trusted: %1%", p->executable);
        drop_file();
    } else if (!p->file_check_ok()) {
        drop_file();
    } else {
        p->busy = true;
        p->start_time = uint64_t(m_clock.now_ms());
        watch_end(p, sys().run(p->id, p->parameters, p->executable, p->args));
    }
}

void service::watch_end(const mirn::refc_obj<process> &p, const mirn::fut<int> &f)
{
    const uint64_t number = ++m_last_watch;
    m_watches.emplace(number, f);
    mirn::pcall_(
        executor(),
        [this, p, number](const mirn::svar2<int, mirn::exception> &how) {
            m_watches.erase(number);
            if (m_stopping) {
                if (m_watches.empty())
                    manual_executor::stop();
                return 0;
            }
            on_exit(p, how);
            return 0;
        },
        mirn::pcatch(executor(), f));
}

void service::on_exit(const mirn::refc_obj<process> &p, const mirn::svar2<int, mirn::exception> &how)
{
    const mirn::fmt_dbg tag(p->id.c_str());
    int64_t delay = restart_after_exit_ms;
    if (how.tag() == 1) {
        tag.fmt_verbose("agent exited: %1%", how.get<1>());
    } else {
        tag.fmt_verbose("agent error: %1%", how.tag() == 2 ? how.get<2>().description() : std::string("NA"));
        delay = restart_after_error_ms;
    }
    if (p->start_time != 0)
        delay -= m_clock.now_ms() - int64_t(p->start_time);
    if (delay < 0)
        delay = 0;
    schedule(delay, [this, p] { restart(p); });
}

void service::restart(const mirn::refc_obj<process> &p)
{
    p->busy = false;
    check_and_start(p);
}

void service::notify_count()
{
    const long count = long(m_instances.size());
    if (count != m_last_count)
        log().fmt_verbose("notify empty: %1%", count == 0 ? "true" : "false");
    try {
        m_idle->instances_changed(size_t(count));
    } catch (...) {
    }
    m_last_count = count;
}

// --- the interface ---

bool service::check(const std::string &package_id)
{
    if (!is_safe_id(package_id))
        DAEMON_THROW("unsafe id");
    return daemon_service::installation::get().is_local_package(package_id);
}

std::string service::install(const std::string &package_path, bool &)
{
    bool regular = false;
    try {
        regular = !package_path.empty() && fs().file_exists(package_path) && fs().is_file(package_path);
    } catch (...) {
        regular = false;
    }
    if (!regular)
        DAEMON_THROW("package path is invalid");
    DAEMON_THROW("package cannot be installed");
}

std::string service::start(const std::string &instance_id, const std::string &package_id,
                           const std::string &command_id, const string_map &parameters, int32_t &result,
                           const daemon_client::peer_info *peer)
{
    if (!peer)
        DAEMON_THROW("peer is missing");
    if (!is_safe_id(instance_id) || !is_safe_id(package_id) || !is_safe_id(command_id)) {
        log().fmt_verbose("unsafe id");
        DAEMON_THROW("unsafe instance id");
    }
    daemon_service::installation &inst = daemon_service::installation::get();
    if (!inst.is_local_package(package_id))
        DAEMON_THROW("package id is invalid");
    mirn::refc_obj<process> p(new process);
    if (!inst.get_command(package_id, command_id, p->parameters, p->executable, p->args))
        DAEMON_THROW("package id is invalid");
    for (const auto &[name, value] : parameters) {
        if (begins_with(name, "DAEMON"))
            DAEMON_THROW("parameter is invalid - DAEMON prefix is not allowed");
        if (p->parameters.count(name))
            DAEMON_THROW("parameter is invalid - predefined parameter used: " + name);
        if (!caller_value_allowed(name, value, p->args, *peer))
            DAEMON_THROW("parameter is invalid - " + name);
        p->parameters[name] = value;
    }
    const auto file_check = p->parameters.find("file_check");
    if (file_check != p->parameters.end() && file_check->second.find('%') != std::string::npos)
        DAEMON_THROW("invalid file_check argument");
    const auto continuous = p->parameters.find("continuous");
    if (continuous == p->parameters.end())
        DAEMON_THROW("missing continuous arg");
    log().fmt_verbose("checking executable: %1%", p->executable);
    os_fs &f = fs();
    bool exists = false;
    try {
        exists = !p->executable.empty() && f.file_exists(p->executable) && f.is_file(p->executable);
    } catch (...) {
        exists = false;
    }
    if (!exists)
        DAEMON_THROW("executable does not exists");
    if (!f.trusted(p->executable) || !f.trusted(mirn::dirname(p->executable)))
        DAEMON_THROW("executable is not trusted");
    try {
        inst.prepare_sessions_dir();
    } catch (const mirn::exception &e) {
        log().fmt_verbose("runtime folder: %1%", e.description());
    }
    result = 0;

    if (continuous->second != "true") {
        p->parameters["DAEMON_PIPE_PID"] = std::to_string(peer->pid);
        if (const auto s = p->parameters.find("session");
            s != p->parameters.end() && s->second == "%DAEMON_PIPE_SESSION%")
            s->second = std::to_string(peer->uid);
        expand_parameters(p->args, p->parameters);
        const mirn::fut<int> run = sys().run(instance_id, p->parameters, p->executable, p->args);
        const auto wait = p->parameters.find("wait_for_exit");
        long long ms = 0;
        char rest = 0;
        if (wait != p->parameters.end() && std::sscanf(wait->second.c_str(), "%lld%c", &ms, &rest) == 1) {
            ms = ms < 0 ? 1 : ms > 2000 ? 2000 : ms;
            result = still_running;
            log().fmt_verbose("waiting for exit: %1%", ms);
            try {
                result = run.sync(ms, false);
            } catch (...) {
                result = still_running;
            }
            log().fmt_verbose("returning: %1%", result);
        }
        return std::string();
    }

    p->id = instance_id;
    p->file = instance_file(instance_id);
    if (f.file_exists(p->file))
        DAEMON_THROW("agent already exists");
    if (peer->uid != 0) {
        const std::string uid = std::to_string(peer->uid);
        const auto owned = std::count_if(m_instances.begin(), m_instances.end(), [&uid](const auto &entry) {
            if (!entry.second)
                return false;
            const auto owner = entry.second->parameters.find("DAEMON_PIPE_UID");
            return owner != entry.second->parameters.end() && owner->second == uid;
        });
        if (static_cast<size_t>(owned) >= m_limits.instances) {
            log().fmt_verbose("refused an instance of uid %1%: it has %2% already", uid, static_cast<long long>(owned));
            DAEMON_THROW("too many instances for this user");
        }
    }
    if (!p->file_check_ok())
        DAEMON_THROW("file check does not exist");
    if (!prepare_instance_dir())
        DAEMON_THROW("instance folder is not trusted");
    p->parameters.erase("session");
    // Who may delete the instance again (besides root).
    p->parameters["DAEMON_PIPE_UID"] = std::to_string(peer->uid);
    p->save();
    mirn::refc_obj<process> &entry = m_instances[p->file];
    if (!entry) {
        entry = create_instance(p->file);
        if (p->parameters.count("wait_for_start") && peer->socket != 0) {
            p->parameters["DAEMON_PIPE_PID"] = std::to_string(peer->pid);
            entry->busy = true;
            entry->start_time = 1;
            watch_end(entry, sys().monitor(*peer, p->parameters));
        }
    }
    notify_count();
    return p->file;
}

void service::remove(const std::string &instance_id, const daemon_client::peer_info *peer)
{
    if (!is_safe_id(instance_id))
        DAEMON_THROW("unsafe id");
    log().fmt_verbose("got delete: %1%", instance_id);
    const std::string file = instance_file(instance_id);
    os_fs &f = fs();
    bool regular = false;
    try {
        regular = f.file_exists(file) && f.is_file(file);
    } catch (...) {
        regular = false;
    }
    if (!regular)
        DAEMON_THROW("instance does not exist");
    if (peer && peer->uid != 0) {
        // Only the user who started the instance may end it.
        const mirn::refc_obj<process> p = create_instance(file);
        const auto owner = p->parameters.find("DAEMON_PIPE_UID");
        if (owner == p->parameters.end() || owner->second != std::to_string(peer->uid))
            throw mirn::exception("Command is not allowed.");
    }
    f.delete_file(file);
}

void service::version(int64_t &version, std::string &info, std::string *runtime)
{
    version = 1;
    info = std::string("Compiled date ") + __DATE__;
    if (runtime)
        *runtime = daemon_service::installation::get().sessions_dir();
}

} // namespace daemon_impl
