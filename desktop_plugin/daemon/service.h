#pragma once
// daemon_impl::service: the restart helper's root service, the object
// behind its command interface. It runs commands of the installed package
// and keeps the continuous ones running as instances: one instance file
// "qel_agent_<id>.dat" each in its instance directory, whose program is
// started through os_sys, restarted after every exit while the file exists
// and its file check passes, and forgotten once the file is gone.
//
// Threads: the service is its own manual executor; every state change
// (map, counts, instance fields) happens in a task on it, which the
// "--service" thread runs through step(). Others only schedule: the IPC
// thread (handle_ipc answers within 20000 ms without waiting there), the
// directory watcher (one rescan 500 ms after the first change of
// a burst), and the completions of os_sys futures.
//
// Trust: the instance directory is the service's, 0700; instance files
// are 0600 and used only while they are no links, the service's and
// writable by nobody else; an executable or its directory that fails that
// test is never run. A caller may name only its own user's session,
// deletes only its own instances (root: any), and every caller value that
// reaches the argument vector passes a character allow-list. A user other
// than root keeps a few continuous instances and has a few requests in
// flight at most (per_uid_limits); beyond them a start fails with "too
// many instances for this user" and a request is answered "too many
// requests in flight", while other users are served as before.
#include "daemon_client.h"
#include "idle_countdown.h"
#include "ipc_server.h"
#include "service_clock.h"

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/data/fs_notifier.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace daemon_impl {

using string_map = std::map<std::string, std::string>;

// One instance, as its file holds it plus the service's own parameters.
class process : public mirn::refc_obj_class {
public:
    process() = default;
    bool file_check_ok() const;
    // Writes the instance file (see instance_file_bytes).
    void save() const;

    bool stop = false;
    bool busy = false;
    // Milliseconds of the service clock; 0 before the first start, 1 while
    // waiting for the requesting process to end.
    uint64_t start_time = 0;
    std::string file, id, executable;
    string_map parameters;
    std::vector<std::string> args;
};

// The instance file: arguments, executable, parameters, id pushed in
// that order as one packet.
std::string instance_file_bytes(const process &p);
// Reads an instance file into p: the id (a safe id), parameters, executable
// and arguments, in the order they pop. Throws mirn::exception at the first
// field that fails; the fields before it stay read.
void read_instance_file(mirn::netbuf bytes, process &p);
// Replaces every "%name%" in the arguments by the parameter's value, for
// every parameter in key order.
void expand_parameters(std::vector<std::string> &args, const string_map &parameters);

// The service's executor for those who schedule onto it (the agent side);
// by default that of service::get().
class service_executor {
public:
    virtual ~service_executor() = default;
    virtual mirn::executor get() = 0;
};
service_executor &executor_ifc();
service_executor *set_executor_ifc(service_executor *replacement);

// What one user other than root may hold at once, and how long the IPC
// thread waits for a request's task. The caps come from the system store
// ("kvsc_daemon\max_instances_per_user", "kvsc_daemon\max_requests_per_user")
// when set there.
struct per_uid_limits {
    size_t instances = 16;
    size_t requests = 4;
    int64_t request_wait_ms = 20000;
};

class service : public daemon_client::ifc, public mirn::manual_executor {
public:
    // The process's service: instances beside the running executable
    // ("<program dir>/sessions"), the system clock.
    static service &get();

    service(std::string instance_dir, service_clock &clock);
    ~service() override;
    service(const service &) = delete;
    service &operator=(const service &) = delete;

    // 1: the directory watcher, the instance files read (not started:
    // they count towards their users' caps) and the IPC server; 3: the
    // first scan 15000 ms later. Lower than the current state: the
    // "update" failure.
    void set_state(int state);
    int state() const { return m_state; }
    // Runs the next batch of tasks (waiting for one); false once stopped.
    bool step();
    // Ends the service, from any thread: every program or process it still
    // watches is given up (its instance is not restarted), its timers are
    // cancelled, and step() answers false once the given-up watches have
    // been handled on the service thread. Nothing the service scheduled
    // is left behind.
    void stop();
    mirn::executor executor() { return as_executor(); }

    const std::string &sessions_dir() const { return m_dir; }
    std::string instance_file(const std::string &id) const;

    bool check(const std::string &package_id) override;
    std::string install(const std::string &package_path, bool &installed) override;
    std::string start(const std::string &instance_id, const std::string &package_id, const std::string &command_id,
                      const string_map &parameters, int32_t &result, const daemon_client::peer_info *peer) override;
    void remove(const std::string &instance_id, const daemon_client::peer_info *peer) override;
    void version(int64_t &version, std::string &info, std::string *runtime) override;

    // From the IPC thread, which it never holds: runs ipc_2_ifc for the
    // peer (taken at accept; null: in-process) on the service thread and
    // calls done, from whichever thread, exactly once: with its reply, or
    // empty when the task has not ended within request_wait_ms (a task not
    // yet started then is dropped, never run later), or at once "too many
    // requests in flight".
    void handle_ipc(const daemon_client::peer_info *peer, const std::string &request,
                    std::function<void(const std::string &)> done);
    const per_uid_limits &limits() const { return m_limits; }
    // Waits at most timeout_ms until uid has n requests in flight; whether
    // it came to that (tests that must know a request has reached the
    // service).
    bool wait_in_flight(uid_t uid, size_t n, int timeout_ms);
    // Before set_state(1).
    void set_limits(const per_uid_limits &limits) { m_limits = limits; }

    void scan_instances();
    void notify_count();
    size_t instance_count() const { return m_instances.size(); }
    // The directory watcher's report (its thread): one rescan 500 ms after
    // the first report of a burst.
    void sessions_changed(const std::string &key);

private:
    class idle_adapter;
    class sessions_change_cb;

    mirn::refc_obj<process> create_instance(const std::string &path);
    // The instance files in the instance directory (none when it is not
    // trusted).
    std::vector<std::string> instance_files();
    // Takes every instance file into the map without starting it.
    void read_instances();
    void check_and_start(const mirn::refc_obj<process> &p);
    void watch_end(const mirn::refc_obj<process> &p, const mirn::fut<int> &f);
    void on_exit(const mirn::refc_obj<process> &p, const mirn::svar2<int, mirn::exception> &how);
    // m_clock.schedule, remembered until it runs so that stop() can cancel it.
    void schedule(int64_t delay_ms, std::function<void()> fn);
    void restart(const mirn::refc_obj<process> &p);
    // Makes the instance directory the service's and 0700; whether it is.
    bool prepare_instance_dir();

    std::string m_dir;
    service_clock &m_clock;
    per_uid_limits m_limits;
    // Requests whose task has not ended yet, by the requester's uid (the
    // IPC thread counts up, the task's end counts down).
    std::mutex m_in_flight_mutex;
    std::condition_variable m_in_flight_changed;
    std::map<uid_t, size_t> m_in_flight;
    int m_state = 0;
    std::map<std::string, mirn::refc_obj<process>> m_instances;
    long m_last_count = -1;
    std::unique_ptr<idle_adapter> m_idle_clock;
    std::unique_ptr<daemon_service::idle_countdown> m_idle;
    std::atomic<int> m_pending_changes{0};
    // Watched futures by watch number (service thread); a pending one holds
    // its continuation, and with it the instance, until it completes.
    std::map<uint64_t, mirn::fut<int>> m_watches;
    uint64_t m_last_watch = 0;
    // Written under m_timers_mutex, on the service thread.
    bool m_stopping = false;
    std::mutex m_timers_mutex;
    std::set<int64_t> m_timers;
    mirn::refc_obj<mirn::fs_notifier_ex> m_notifier;
    mirn::ipc::server_ptr<ipc_communicator> m_ipc;
};

} // namespace daemon_impl
