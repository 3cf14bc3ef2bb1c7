#pragma once
// platform::launchd::supervisor: the stand-in launchd that tools/fake_launchd
// runs. It keeps jobs loaded from their property lists in domains
// ("system" and "gui/<uid>"), starts them as launchd does (RunAtLoad at
// load, WatchPaths when a watched path changes - inotify on its folder -,
// KeepAlive again after an exit, throttled), runs the jobs of a
// "gui/<uid>" domain as that uid when it is root (as itself otherwise),
// tells their processes through the workspace session notices when the
// console owner (platform::console) moves to or from their uid, runs the
// one-shot jobs submitted to "<root>/var/db/launchd/submitted" and takes
// launchctl's commands over a local socket.
//
// Guarantees:
// - All work happens on the thread that calls run(); stop() may be called
//   from any thread and makes run() end its jobs (SIGTERM, SIGKILL after
//   5 s) and return. Only its own children are signalled and reaped; they
//   are killed when the stand-in's thread that started them ends.
// - Every load, start, exit, notice and unload is one line of the log
//   ("<root>/fake/launchd.log"), written in the order it happened:
//     load <domain> <label>
//     start <domain> <label> pid=<pid> uid=<uid>
//     exit <domain> <label> pid=<pid> status=<exit status, or -signal>
//     notice <domain> <label> pid=<pid> <0|1|2>
//     unload <domain> <label>
//   After each change the state file ("<root>/fake/launchd.state") is
//   replaced whole: one line "<domain>\t<label>\t<pid, 0 when not running>"
//   per loaded job.
// - The control socket (0600) answers its own user and root only; one
//   request per connection: the arguments, each ended by a NUL byte, then
//   the end of the stream; the answer is the status in decimal, a line
//   end and the text.
// - Commands: load [-w] PATH, unload [-w] PATH (the system domain),
//   bootstrap DOMAIN PATH, bootout DOMAIN PATH, remove LABEL,
//   bsexec PID PROGRAM [ARG]... (runs the program as root, detached, in the
//   login session whose record has that pid; its output goes to
//   "<root>/fake/bsexec.out"). add_command adds or replaces a verb.
// - Each login session's "gui/<uid>" domain has a socket of its own,
//   session_socket_path(uid), owned by that uid (0600) and answering it
//   and root only: a user's launchctl talks to its own session, as on the
//   real system. There: load [-w | -S Aqua] PATH, unload [-w | -S Aqua]
//   PATH, remove LABEL (in that domain) and submit LABEL PROGRAM [ARG]...
//   (a one-shot job run as that uid, as a job submitted into the user's
//   own launchd is).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform::launchd {

struct reply {
    int status = 0;
    std::string text;
};

std::string control_socket_path();
std::string session_socket_path(uid_t uid);
std::string log_path();
std::string state_path();

// launchctl's side: sends one command to the running supervisor. Status -1
// when none listens at `socket_path`.
reply send_command(const std::vector<std::string> &argv, const std::string &socket_path = control_socket_path());

class supervisor {
public:
    struct options {
        // Login sessions whose "gui/<uid>" domains exist from the start, with
        // every list of <root>/Library/LaunchAgents loaded into them.
        std::vector<uid_t> sessions;
        // The login records' process ids, for bsexec: pid -> uid.
        std::map<pid_t, uid_t> session_pids;
        int keep_alive_throttle_ms = 1000;
    };
    using command_fn = std::function<reply(supervisor &, const std::vector<std::string> &args)>;

    explicit supervisor(options o);
    ~supervisor();
    supervisor(const supervisor &) = delete;
    supervisor &operator=(const supervisor &) = delete;

    // Opens the control socket and the watches; false with the reason.
    // Refuses to run without a system root.
    bool open(std::string &error);
    void run();
    void stop();

    // What the control socket does with one request; also for callers in
    // the same process (on the run() thread, or before run()).
    reply command(const std::vector<std::string> &argv);
    void add_command(const std::string &verb, command_fn fn);

    reply load(const std::string &domain, const std::string &path);
    reply unload(const std::string &domain, const std::string &path);
    reply remove(const std::string &domain, const std::string &label);
    // Creates "gui/<uid>" and loads every LaunchAgents list into it.
    void login(uid_t uid);

    // Starts `argv` as `uid` (as itself when not root), its output appended
    // to `output`; the child is watched and its exit logged under `name`.
    // The pid, or -1 with the reason logged.
    pid_t spawn(const std::string &domain, const std::string &name, uid_t uid, const std::vector<std::string> &argv,
                const std::string &output);
    void log(const std::string &line);

    // The uid of a domain ("system" is 0); false for other names.
    static bool domain_uid(const std::string &domain, uid_t &uid);

private:
    struct impl;
    void start(const std::string &domain, const std::string &label);
    void reap(pid_t pid);
    void console_changed();
    void changed(const std::string &path, uint32_t mask);
    void serve(int fd, uid_t session_uid);
    reply session_command(uid_t uid, const std::vector<std::string> &argv);
    void open_session_socket(uid_t uid);
    std::unique_ptr<impl> m;
};

} // namespace platform::launchd
