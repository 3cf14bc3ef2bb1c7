/*
 * Loads property lists as jobs into domains ("system" or "gui/UID"), runs their programs as child
 * processes and takes commands over Unix sockets. After open has made the sockets and watches, run
 * polls them together with a pidfd per child and turns events into load, remove, start or reap.
 * These share the job and child tables without locks, so they belong on one thread, and a slow
 * command holds up the rest. load enters a job in the table and start spawns it; reap clears its
 * pid and may queue a restart. stop writes to a pipe, which makes run remove the loaded jobs and
 * return.
 */
#include "supervisor.h"

#include "job_file.h"
#include "jobs.h"

#include <platform/console/console_user.h>
#include <platform/workspace/workspace.h>

#include <mirn-rpt/core/system_root.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

namespace platform::launchd {

namespace {

using clock = std::chrono::steady_clock;

// Bounds both the request read by serve and the answer read by send_command.
constexpr size_t max_request = 64 * 1024;

std::string dir_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// send may take only part of the data, so the loop continues from there. MSG_NOSIGNAL turns a peer
// that has hung up into an error return instead of a SIGPIPE.
bool write_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Reads until the peer shuts down its sending side, which marks the end of a message. A timeout
// from set_timeouts shows up as n < 0 and fails the read. The limit is checked after appending, so
// out may exceed it by up to one buffer on failure.
bool read_to_end(int fd, std::string &out, size_t limit)
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, size_t(n));
        if (out.size() > limit)
            return false;
    }
}

void set_timeouts(int fd, int seconds)
{
    timeval t{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Fails rather than cutting the path short, since a shortened path would name another socket.
// sun_path holds 108 bytes on Linux, so the longest path accepted is 107.
bool unix_address(const std::string &path, sockaddr_un &addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

std::string control_socket_path()
{
    return mirn::system_path("/fake/launchd.sock");
}

std::string session_socket_path(uid_t uid)
{
    return mirn::system_path("/fake/launchd.gui-" + std::to_string(uid) + ".sock");
}

std::string log_path()
{
    return mirn::system_path("/fake/launchd.log");
}

std::string state_path()
{
    return mirn::system_path("/fake/launchd.state");
}

// Status -1 means the exchange itself failed, at any step from building the address to reading the
// answer.
reply send_command(const std::vector<std::string> &argv, const std::string &socket_path)
{
    reply r{-1, "no launchd listens"};
    sockaddr_un addr;
    if (!unix_address(socket_path, addr))
        return r;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return r;
    // Unloading waits up to 5 s for a job to end.
    set_timeouts(fd, 30);
    // Each argument ends with a zero byte, so spaces and empty arguments survive: {"remove", "x"}
    // becomes nine bytes.
    std::string request;
    for (const std::string &a : argv)
        request += a + '\0';
    // The shutdown is needed because serve reads until end of file; without it both sides would
    // wait for each other until a timeout.
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || !write_all(fd, request) ||
        ::shutdown(fd, SHUT_WR) != 0 || !read_to_end(fd, answer, max_request)) {
        ::close(fd);
        return r;
    }
    ::close(fd);
    // Only the first newline splits, so the text may hold more of them. "0\n" gives status 0 and
    // an empty text.
    const size_t line = answer.find('\n');
    if (line == std::string::npos || line == 0)
        return reply{1, "a malformed answer"};
    r.status = std::atoi(answer.substr(0, line).c_str());
    r.text = answer.substr(line + 1);
    return r;
}

struct supervisor::impl {
    // pid is 0 while the program is not running; start sets it and reap clears it. The table holds
    // jobs by unique_ptr, so their addresses stay fixed and child::owner can point at them.
    struct job {
        std::string domain, path;
        job_file file;
        pid_t pid = 0;
        bool once_started = false;
    };
    // owner is null for programs run by bsexec or submit, whose exit is only logged. remove reaps
    // a job's process before freeing the job, so owner stays valid.
    struct child {
        int pidfd = -1;
        std::string domain, name;
        job *owner = nullptr;
    };

    options opts;
    std::map<std::string, command_fn> commands;
    // By domain, then label.
    std::map<std::string, std::map<std::string, std::unique_ptr<job>>> jobs;
    std::map<pid_t, child> children;
    // Keep-alive jobs waiting to run again: due time, then domain and label. Names are kept
    // instead of pointers, so an entry may outlive its job.
    std::vector<std::pair<clock::time_point, std::pair<std::string, std::string>>> restarts;
    // stop writes to wake[1] and run polls wake[0]. -1 marks a descriptor that open has not made,
    // which the destructor skips.
    int listen_fd = -1, notify_fd = -1, wake[2] = {-1, -1};
    // A listening socket per login session: fd -> its uid.
    std::map<int, uid_t> session_fds;
    // Watch descriptor to directory, needed because an inotify event carries only the descriptor
    // and the name inside the directory.
    std::map<int, std::string> watched_dirs;
    bool stopping = false;
    bool console_known = false;
    // uid_t(-1) stands for no console user. domain_uid refuses that number, so no gui domain can
    // match it.
    uid_t console_owner = uid_t(-1);
    std::ofstream log_file;

    job *find(const std::string &domain, const std::string &label)
    {
        const auto d = jobs.find(domain);
        if (d == jobs.end())
            return nullptr;
        const auto j = d->second.find(label);
        return j == d->second.end() ? nullptr : j->second.get();
    }

    // The state file, replaced whole.
    void save_state()
    {
        // One line per loaded job, with pid 0 for one that is not running. The rename puts the
        // finished file in place, so a reader finds either the old list or the new one; the inner
        // block closes the stream first so that buffered text is written before that.
        std::string text;
        for (const auto &[domain, by_label] : jobs)
            for (const auto &[label, j] : by_label)
                text += domain + "\t" + label + "\t" + std::to_string(j->pid) + "\n";
        std::random_device rd;
        const std::string temp = state_path() + "." + std::to_string(rd()) + ".tmp";
        {
            std::ofstream out(temp, std::ios::trunc);
            out << text;
        }
        ::rename(temp.c_str(), state_path().c_str());
    }
    // Watching the directory instead of the file also notices a file that does not exist yet or is
    // replaced by a rename. Watches stay when a job is removed; an event that no job asks for
    // finds no match in changed.
    void watch_dir(const std::string &dir)
    {
        for (const auto &[wd, d] : watched_dirs)
            if (d == dir)
                return;
        const int wd = ::inotify_add_watch(notify_fd, dir.c_str(),
                                           IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE);
        if (wd >= 0)
            watched_dirs[wd] = dir;
    }
};

supervisor::supervisor(options o) : m(std::make_unique<impl>())
{
    // A command gets the whole argument list with the verb at a[0]. add_command replaces an entry
    // when given the same verb.
    m->opts = std::move(o);
    m->commands["load"] = [](supervisor &s, const std::vector<std::string> &a) {
        // Only {"load", PATH} and {"load", "-w", PATH} yield a path; "load -w" alone or extra
        // arguments leave it empty and bring the usage text.
        const std::string path = a.size() > 1 && a[1] == "-w" ? (a.size() == 3 ? a[2] : "") : (a.size() == 2 ? a[1] : "");
        return path.empty() ? reply{1, "usage: load [-w] PATH"} : s.load("system", path);
    };
    m->commands["unload"] = [](supervisor &s, const std::vector<std::string> &a) {
        const std::string path = a.size() > 1 && a[1] == "-w" ? (a.size() == 3 ? a[2] : "") : (a.size() == 2 ? a[1] : "");
        return path.empty() ? reply{1, "usage: unload [-w] PATH"} : s.unload("system", path);
    };
    m->commands["bootstrap"] = [](supervisor &s, const std::vector<std::string> &a) {
        return a.size() != 3 ? reply{1, "usage: bootstrap DOMAIN PATH"} : s.load(a[1], a[2]);
    };
    m->commands["bootout"] = [](supervisor &s, const std::vector<std::string> &a) {
        return a.size() != 3 ? reply{1, "usage: bootout DOMAIN PATH"} : s.unload(a[1], a[2]);
    };
    m->commands["remove"] = [](supervisor &s, const std::vector<std::string> &a) {
        return a.size() != 2 ? reply{1, "usage: remove LABEL"} : s.remove("system", a[1]);
    };
    m->commands["bsexec"] = [](supervisor &s, const std::vector<std::string> &a) {
        // Nine digits at most keep atoi within int.
        if (a.size() < 3 || a[1].empty() || a[1].find_first_not_of("0123456789") != std::string::npos ||
            a[1].size() > 9)
            return reply{1, "usage: bsexec PID PROGRAM [ARG]..."};
        const auto session = s.m->opts.session_pids.find(pid_t(std::atoi(a[1].c_str())));
        if (session == s.m->opts.session_pids.end())
            return reply{1, "no login session has pid " + a[1]};
        const std::vector<std::string> run(a.begin() + 2, a.end());
        const std::string domain = "gui/" + std::to_string(session->second);
        if (s.spawn(domain, "bsexec", 0, run, mirn::system_path("/fake/bsexec.out")) < 0)
            return reply{1, "cannot start " + run[0]};
        return reply{0, std::string()};
    };
}

// A path of the session's load and unload: the flags launchctl takes there
// ("-w", "-S Aqua") change nothing in the stand-in.
static std::string session_list_path(const std::vector<std::string> &a)
{
    if (a.size() == 2)
        return a[1];
    if (a.size() == 3 && a[1] == "-w")
        return a[2];
    if (a.size() == 4 && a[1] == "-S" && a[2] == "Aqua")
        return a[3];
    return std::string();
}

// The domain comes from the uid of the socket the command arrived on, not from the arguments, so a
// session can load and remove only in its own gui domain. The verbs are fixed here; the commands
// table is not consulted.
reply supervisor::session_command(uid_t uid, const std::vector<std::string> &a)
{
    const std::string domain = "gui/" + std::to_string(uid);
    if (a.empty())
        return reply{1, "no command"};
    if (a[0] == "load" || a[0] == "unload") {
        const std::string path = session_list_path(a);
        if (path.empty())
            return reply{1, "usage: " + a[0] + " [-w | -S Aqua] PATH"};
        return a[0] == "load" ? load(domain, path) : unload(domain, path);
    }
    if (a[0] == "remove")
        return a.size() != 2 ? reply{1, "usage: remove LABEL"} : remove(domain, a[1]);
    if (a[0] == "submit") {
        if (a.size() < 3)
            return reply{1, "usage: submit LABEL PROGRAM [ARG]..."};
        const std::vector<std::string> run(a.begin() + 2, a.end());
        // No job stands behind this program: the label only goes to the log, and nothing restarts
        // the program when it ends.
        if (spawn(domain, a[1], uid, run, mirn::system_path("/fake/submitted.out")) < 0)
            return reply{1, "cannot start " + run[0]};
        return reply{0, std::string()};
    }
    return reply{1, "unknown command in a session: " + a[0]};
}

// One socket per uid; a second login of the same user keeps the first. Failures are logged and not
// returned, so login still goes on to load the agents.
void supervisor::open_session_socket(uid_t uid)
{
    for (const auto &[fd, owner] : m->session_fds)
        if (owner == uid)
            return;
    const std::string path = session_socket_path(uid);
    sockaddr_un addr;
    if (!unix_address(path, addr)) {
        log("session socket path too long: " + path);
        return;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    // bind creates the socket file with mode 0777 less the umask, which leaves 0600, so the file
    // never exists with wider access. The umask belongs to the whole process, hence the restore
    // right after.
    const mode_t old = ::umask(0177);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(fd, 16) != 0 || (::geteuid() == 0 && ::chown(path.c_str(), uid, uid) != 0)) {
        log("session socket " + path + ": " + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m->session_fds[fd] = uid;
}

// Kills outright what still runs, such as programs from submit or bsexec, which run does not
// remove at its end, and waits for them so that no zombie stays.
supervisor::~supervisor()
{
    for (auto &[pid, c] : m->children) {
        ::syscall(SYS_pidfd_send_signal, c.pidfd, SIGKILL, nullptr, 0);
        ::waitpid(pid, nullptr, 0);
        ::close(c.pidfd);
    }
    for (int fd : {m->listen_fd, m->notify_fd, m->wake[0], m->wake[1]})
        if (fd >= 0)
            ::close(fd);
    for (const auto &[fd, uid] : m->session_fds) {
        ::close(fd);
        ::unlink(session_socket_path(uid).c_str());
    }
    if (m->listen_fd >= 0)
        ::unlink(control_socket_path().c_str());
}

// "gui/501" gives 501. At most ten digits follow the slash, which cannot overflow 64 bits, and
// 4294967295 is refused because it is uid_t(-1). uid is written only on success.
bool supervisor::domain_uid(const std::string &domain, uid_t &uid)
{
    if (domain == "system") {
        uid = 0;
        return true;
    }
    if (domain.rfind("gui/", 0) != 0 || domain.size() < 5 || domain.size() > 14)
        return false;
    uint64_t value = 0;
    for (size_t i = 4; i < domain.size(); ++i) {
        if (domain[i] < '0' || domain[i] > '9')
            return false;
        value = value * 10 + uint64_t(domain[i] - '0');
    }
    if (value > 0xfffffffeull)
        return false;
    uid = uid_t(value);
    return true;
}

void supervisor::log(const std::string &line)
{
    if (!m->log_file.is_open())
        m->log_file.open(log_path(), std::ios::app);
    m->log_file << line << "\n";
    m->log_file.flush();
}

// Has to succeed before run. After a failure partway, the descriptors already made stay in the
// members for the destructor to close. Sessions are logged in last, since loading their agents
// adds watches and may start programs.
bool supervisor::open(std::string &error)
{
    if (mirn::system_root().empty()) {
        error = "no system root (QEL_SYSTEM_ROOT): the stand-in never runs the machine's own jobs";
        return false;
    }
    if (::pipe2(m->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    m->notify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (m->notify_fd < 0) {
        error = std::string("inotify: ") + std::strerror(errno);
        return false;
    }
    const std::string path = control_socket_path();
    sockaddr_un addr;
    if (!unix_address(path, addr)) {
        error = "the socket path is too long: " + path;
        return false;
    }
    m->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(path.c_str());
    const mode_t old = ::umask(0177);
    const bool bound = m->listen_fd >= 0 && ::bind(m->listen_fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
    ::umask(old);
    if (!bound || ::listen(m->listen_fd, 16) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // The console's owner, and the one-shot jobs of the system domain.
    for (const std::string &dir : {mirn::system_path("/dev"), submitted_dir()})
        m->watch_dir(dir);
    const platform::console::console_user now = platform::console::current();
    m->console_known = now.state == platform::console::console_user::kind::user;
    m->console_owner = m->console_known ? now.uid : uid_t(-1);
    for (uid_t uid : m->opts.sessions)
        login(uid);
    return true;
}

// The byte stays in the pipe, so a stop between open and run is not lost; before open there is no
// pipe and the call does nothing. The pipe is non-blocking, so a full one cannot hang the caller.
void supervisor::stop()
{
    if (m->wake[1] >= 0)
        (void)!::write(m->wake[1], "x", 1);
}

void supervisor::add_command(const std::string &verb, command_fn fn)
{
    m->commands[verb] = std::move(fn);
}

reply supervisor::command(const std::vector<std::string> &argv)
{
    if (argv.empty())
        return reply{1, "no command"};
    const auto it = m->commands.find(argv[0]);
    if (it == m->commands.end())
        return reply{1, "unknown command: " + argv[0]};
    return it->second(*this, argv);
}

reply supervisor::load(const std::string &domain, const std::string &path)
{
    uid_t uid = 0;
    if (!domain_uid(domain, uid))
        return reply{1, "no such domain: " + domain};
    std::string error;
    job_file file = read_job_file(path, error);
    if (!error.empty())
        return reply{1, error};
    if (m->find(domain, file.label))
        return reply{1, "service already loaded: " + file.label};
    auto j = std::make_unique<impl::job>();
    j->domain = domain;
    j->path = path;
    j->file = std::move(file);
    // The job enters the table before start, which looks it up by domain and label. The reference
    // survives the move because only the owning pointer moves.
    impl::job &loaded = *j;
    m->jobs[domain][loaded.file.label] = std::move(j);
    log("load " + domain + " " + loaded.file.label);
    for (const std::string &watched : loaded.file.watch_paths)
        m->watch_dir(dir_of(watched));
    // A program that cannot be executed does not fail the load; it shows up later in the log as
    // exit status 127.
    if (loaded.file.run_at_load)
        start(loaded.domain, loaded.file.label);
    m->save_state();
    return reply{0, std::string()};
}

// The list is read again just for its label, so it must still be readable, and a job loaded from
// another path with the same label matches too.
reply supervisor::unload(const std::string &domain, const std::string &path)
{
    std::string error;
    const job_file file = read_job_file(path, error);
    if (!error.empty())
        return reply{1, error};
    return remove(domain, file.label);
}

// Blocks until the job's process is gone. domain and label must not refer into the job itself,
// because both are still used after it is freed.
reply supervisor::remove(const std::string &domain, const std::string &label)
{
    impl::job *j = m->find(domain, label);
    if (!j)
        return reply{1, "could not find service \"" + label + "\" in domain " + domain};
    m->restarts.erase(std::remove_if(m->restarts.begin(), m->restarts.end(),
                                     [&](const auto &r) { return r.second.first == domain && r.second.second == label; }),
                      m->restarts.end());
    if (j->pid > 0) {
        // The pidfd becomes readable when the process ends. If that takes more than five seconds
        // SIGKILL follows, because reap then waits without a time limit.
        const pid_t pid = j->pid;
        const auto c = m->children.find(pid);
        if (c != m->children.end()) {
            ::syscall(SYS_pidfd_send_signal, c->second.pidfd, SIGTERM, nullptr, 0);
            pollfd p{c->second.pidfd, POLLIN, 0};
            if (::poll(&p, 1, 5000) <= 0)
                ::syscall(SYS_pidfd_send_signal, c->second.pidfd, SIGKILL, nullptr, 0);
            reap(pid);
        }
    }
    m->jobs[domain].erase(label);
    if (m->jobs[domain].empty())
        m->jobs.erase(domain);
    log("unload " + domain + " " + label);
    m->save_state();
    return reply{0, std::string()};
}

void supervisor::login(uid_t uid)
{
    open_session_socket(uid);
    const std::string domain = "gui/" + std::to_string(uid);
    const std::string dir = mirn::system_path("/Library/LaunchAgents");
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    std::vector<std::string> lists;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        // "a.plist" has seven characters and is taken; ".plist" has six and is not.
        if (name.size() > 6 && name.compare(name.size() - 6, 6, ".plist") == 0 && name[0] != '.')
            lists.push_back(dir + "/" + name);
    }
    ::closedir(d);
    // readdir promises no order; sorting makes the jobs load in the same order each time.
    std::sort(lists.begin(), lists.end());
    for (const std::string &list : lists) {
        const reply r = load(domain, list);
        if (r.status != 0)
            log("login " + domain + " " + list + ": " + r.text);
    }
}

// Returns -1 when there is nothing to run or fork fails. Later failures appear as an exit status:
// 126 for the user change or chdir, 127 for the exec. The child has no owner until start sets one.
pid_t supervisor::spawn(const std::string &domain, const std::string &name, uid_t uid,
                        const std::vector<std::string> &argv, const std::string &output)
{
    if (argv.empty())
        return -1;
    // Everything the child needs, built before fork: only plain calls after.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const bool change_user = ::geteuid() == 0 && uid != 0;
    const gid_t gid = gid_t(uid);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::setsid();
        if (null >= 0)
            ::dup2(null, 0);
        if (out >= 0) {
            ::dup2(out, 1);
            ::dup2(out, 2);
        }
        // Groups go first, because after setuid the process may no longer change them. A failure
        // has to end the child, which would otherwise run the program as root. The group number is
        // taken to equal the user's.
        if (change_user && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        // A stand-in's jobs end with it, however it ends (set after the
        // user change, which clears it).
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::chdir("/") != 0)
            ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Saved at once, since the closes below may overwrite errno.
    const int e = errno;
    if (out >= 0)
        ::close(out);
    if (null >= 0)
        ::close(null);
    if (pid < 0) {
        log("start " + domain + " " + name + " failed: " + std::strerror(e));
        return -1;
    }
    // The pidfd lets run poll for the exit without a SIGCHLD handler, and a signal sent through it
    // cannot reach another process that was given the same pid.
    const int pidfd = int(::syscall(SYS_pidfd_open, pid, 0));
    impl::child c;
    c.pidfd = pidfd;
    c.domain = domain;
    c.name = name;
    m->children[pid] = c;
    log("start " + domain + " " + name + " pid=" + std::to_string(pid) +
        " uid=" + std::to_string(change_user ? uid : ::geteuid()));
    return pid;
}

// Ignores a job that is already running, or that may run only once and has. A queued restart can
// come due after its job was removed, hence the null test.
void supervisor::start(const std::string &domain, const std::string &label)
{
    impl::job *j = m->find(domain, label);
    if (!j || j->pid > 0 || (j->file.launch_only_once && j->once_started))
        return;
    uid_t uid = 0;
    domain_uid(domain, uid);
    // "gui/501" becomes "gui_501", since a slash would turn part of the file name into a
    // directory. The domain in the name keeps the output of equal labels in two domains apart.
    std::string tag = domain;
    std::replace(tag.begin(), tag.end(), '/', '_');
    std::vector<std::string> argv = j->file.arguments;
    argv[0] = j->file.executable();
    const pid_t pid = spawn(domain, label, uid, argv, mirn::system_path("/fake/launchd-" + label + "-" + tag + ".out"));
    if (pid <= 0)
        return;
    j->pid = pid;
    j->once_started = true;
    m->children[pid].owner = j;
    m->save_state();
}

// Meant for a process that has ended or is about to, as waitpid blocks. Until it returns the pid
// cannot be reused, so it is a unique key for children.
void supervisor::reap(pid_t pid)
{
    const auto c = m->children.find(pid);
    if (c == m->children.end())
        return;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is logged as the negative signal number: SIGKILL gives -9, while exit(3)
    // gives 3.
    const int code = WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
    log("exit " + c->second.domain + " " + c->second.name + " pid=" + std::to_string(pid) +
        " status=" + std::to_string(code));
    ::close(c->second.pidfd);
    impl::job *j = c->second.owner;
    m->children.erase(c);
    if (!j)
        return;
    j->pid = 0;
    // The delay keeps a program that ends at once from being restarted in a tight loop. With a
    // throttle of 1000 the job is due one second after this point.
    if (j->file.keep_alive && !m->stopping)
        m->restarts.push_back({clock::now() + std::chrono::milliseconds(m->opts.keep_alive_throttle_ms),
                               {j->domain, j->file.label}});
    m->save_state();
}

// When the console passes from uid 501 to 502, running jobs in gui/501 get resigned_active and
// those in gui/502 became_active; other domains hear nothing. An event that leaves the owner as it
// was sends no notice.
void supervisor::console_changed()
{
    const platform::console::console_user now = platform::console::current();
    const bool known = now.state == platform::console::console_user::kind::user;
    const uid_t owner = known ? now.uid : uid_t(-1);
    if (known == m->console_known && owner == m->console_owner)
        return;
    const uid_t before = m->console_owner;
    m->console_known = known;
    m->console_owner = owner;
    for (const auto &[domain, by_label] : m->jobs) {
        uid_t uid = 0;
        if (domain == "system" || !domain_uid(domain, uid) || (uid != before && uid != owner))
            continue;
        const auto notice = uid == owner ? platform::workspace::session_notice::became_active
                                         : platform::workspace::session_notice::resigned_active;
        for (const auto &[label, j] : by_label) {
            if (j->pid <= 0)
                continue;
            const bool sent = platform::workspace::send_notice(j->pid, notice);
            log("notice " + domain + " " + label + " pid=" + std::to_string(j->pid) + " " +
                std::to_string(int(notice)) + (sent ? "" : " (nobody listens)"));
        }
    }
}

void supervisor::changed(const std::string &path, uint32_t mask)
{
    if (path == mirn::system_path("/dev/console")) {
        console_changed();
        return;
    }
    if (dir_of(path) == submitted_dir()) {
        const std::string name = base_of(path);
        if (name.empty() || name[0] == '.' || name.size() <= 6 || name.compare(name.size() - 6, 6, ".plist") != 0)
            return;
        const std::string label = name.substr(0, name.size() - 6);
        // One new record can bring several events, for its creation, its closing and a rename.
        // Once it is loaded the later ones are ignored; a list that could not be read at the first
        // event gets another try at the next.
        if (mask & IN_DELETE) {
            if (m->find("system", label))
                remove("system", label);
        } else if (!m->find("system", label)) {
            const reply r = load("system", path);
            if (r.status != 0)
                log("submitted " + name + ": " + r.text);
        }
        return;
    }
    if (mask & IN_DELETE)
        return;
    // Paths are compared as plain strings, with no links or relative parts resolved. Several
    // events for one change do no harm, as start ignores a running job.
    std::vector<std::pair<std::string, std::string>> due;
    for (const auto &[domain, by_label] : m->jobs)
        for (const auto &[label, j] : by_label)
            if (std::find(j->file.watch_paths.begin(), j->file.watch_paths.end(), path) != j->file.watch_paths.end())
                due.push_back({domain, label});
    for (const auto &[domain, label] : due)
        start(domain, label);
}

// A session_uid of uid_t(-1) marks the control socket. Handles one request and closes fd on every
// path.
void supervisor::serve(int fd, uid_t session_uid)
{
    // This runs inside the loop, so a silent client would otherwise hold up the handling of all
    // jobs.
    set_timeouts(fd, 5);
    ucred cred{};
    socklen_t len = sizeof cred;
    const bool session = session_uid != uid_t(-1);
    // The control socket: root and this user only; a session's: root and
    // the session's user.
    const uid_t allowed = session ? session_uid : ::geteuid();
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != 0 && cred.uid != allowed)) {
        ::close(fd);
        return;
    }
    std::string request;
    reply r{1, "a malformed request"};
    // The final zero byte is required, so a request cut off inside its last argument is refused.
    if (read_to_end(fd, request, max_request) && !request.empty() && request.back() == '\0') {
        std::vector<std::string> argv;
        size_t at = 0;
        for (size_t end; (end = request.find('\0', at)) != std::string::npos; at = end + 1)
            argv.push_back(request.substr(at, end - at));
        r = session ? session_command(session_uid, argv) : command(argv);
    }
    write_all(fd, std::to_string(r.status) + "\n" + r.text);
    ::close(fd);
}

void supervisor::run()
{
    while (!m->stopping) {
        // Fixed places: 0 wake, 1 control socket, 2 inotify, then the children, then the session
        // sockets. With two children and one session, 3 and 4 are the children and 5 is the
        // socket. pids and sessions keep the same order as copies, since the maps may change while
        // events are handled.
        std::vector<pollfd> fds = {{m->wake[0], POLLIN, 0}, {m->listen_fd, POLLIN, 0}, {m->notify_fd, POLLIN, 0}};
        std::vector<pid_t> pids;
        for (const auto &[pid, c] : m->children) {
            fds.push_back({c.pidfd, POLLIN, 0});
            pids.push_back(pid);
        }
        const size_t sessions_at = fds.size();
        std::vector<std::pair<int, uid_t>> sessions(m->session_fds.begin(), m->session_fds.end());
        for (const auto &[fd, uid] : sessions)
            fds.push_back({fd, POLLIN, 0});
        // Time until the earliest restart: entries due in 300 and 120 ms give 120. An overdue one
        // gives 0, because a negative timeout makes poll wait without limit, as is wanted when
        // nothing is queued.
        int timeout = -1;
        const auto now = clock::now();
        for (const auto &r : m->restarts) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.first - now).count();
            timeout = int(std::max<long long>(0, timeout < 0 ? ms : std::min<long long>(timeout, ms)));
        }
        if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
            break;
        if (fds[0].revents) {
            m->stopping = true;
            break;
        }
        // Exits come before file events and restarts: start ignores a job whose pid is still set,
        // so a change seen in the same pass would otherwise not start it again.
        for (size_t i = 3; i < sessions_at; ++i)
            if (fds[i].revents)
                reap(pids[i - 3]);
        if (fds[2].revents & POLLIN) {
            alignas(inotify_event) char buffer[8192];
            const ssize_t n = ::read(m->notify_fd, buffer, sizeof buffer);
            std::vector<std::pair<std::string, uint32_t>> events;
            // Records vary in length, so each step is the header plus len. Events without a name
            // concern the directory itself and are skipped. What does not fit in the buffer stays
            // queued and wakes the next poll.
            for (ssize_t at = 0; n > 0 && at < n;) {
                const auto *e = reinterpret_cast<const inotify_event *>(buffer + at);
                const auto dir = m->watched_dirs.find(e->wd);
                if (dir != m->watched_dirs.end() && e->len > 0)
                    events.push_back({dir->second + "/" + e->name, e->mask});
                at += ssize_t(sizeof(inotify_event) + e->len);
            }
            for (const auto &[path, mask] : events)
                changed(path, mask);
        }
        const auto later = clock::now();
        std::vector<std::pair<std::string, std::string>> due;
        for (auto it = m->restarts.begin(); it != m->restarts.end();) {
            if (it->first <= later) {
                due.push_back(it->second);
                it = m->restarts.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &[domain, label] : due)
            start(domain, label);
        if (fds[1].revents & POLLIN) {
            const int fd = ::accept4(m->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve(fd, uid_t(-1));
        }
        for (size_t i = 0; i < sessions.size(); ++i) {
            if (!(fds[sessions_at + i].revents & POLLIN))
                continue;
            const int fd = ::accept4(sessions[i].first, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0)
                serve(fd, sessions[i].second);
        }
    }
    // Every job ends with the stand-in, as at a shutdown.
    m->stopping = true;
    // The names are copied first because remove erases from the table being walked. stopping is
    // already true, so reap queues no restart for a keep-alive job ended here.
    std::vector<std::pair<std::string, std::string>> loaded;
    for (const auto &[domain, by_label] : m->jobs)
        for (const auto &[label, j] : by_label)
            loaded.push_back({domain, label});
    for (const auto &[domain, label] : loaded)
        remove(domain, label);
}

} // namespace platform::launchd
