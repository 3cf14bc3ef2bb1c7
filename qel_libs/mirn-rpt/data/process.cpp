/*
 * Starts child programs with fork and exec and follows them until they are reaped. process::init_
 * connects a child to pipes, whose output is taken either by read or by a capture task on an
 * executor. done, wait and kill share m_pid, which goes back to -1 once the child is reaped, so
 * that later calls leave the number alone. system and start_clean use no pipes and reap their
 * direct child before returning, and generic_open builds on these two.
 */
#include "process.h"

#include "files.h"
#include "platform.h"
#include "unixtime.h"

#include <platform/console/console_user.h>
#include <platform/console/login_environment.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/core/sysmon.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/timebase.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>

extern char **environ;

namespace mirn {

namespace {

// The argument vector, built before fork so the child allocates nothing.
struct argv_t {
    std::vector<std::string> strings;
    std::vector<char *> ptrs;
    argv_t(const std::string &program, const std::vector<std::string> &args)
    {
        strings.reserve(args.size() + 1);
        strings.push_back(program);
        strings.insert(strings.end(), args.begin(), args.end());
        // Pointers are taken only after the last insertion: growing the vector moves the strings,
        // and short ones keep their characters inside the string object. For the same reason a
        // copy of this struct would point into the strings of the first.
        for (auto &s : strings)
            ptrs.push_back(s.data());
        ptrs.push_back(nullptr);
    }
    void set_program(const std::string &p)
    {
        // The assignment may move the characters to a new buffer, so the first pointer is taken
        // again; the others stay valid.
        strings[0] = p;
        ptrs[0] = strings[0].data();
    }
};

// Ends the child without running exit handlers or flushing stdio buffers copied from the parent.
// The parent sees death by SIGKILL, which status_code turns into -9.
[[noreturn]] void child_die()
{
    ::kill(getpid(), SIGKILL);
    _exit(127);
}

// Closes every descriptor from `from` up, except the sorted `keep` ones.
// Async-signal-safe: runs between fork and exec.
void close_from(int from, const int *keep, size_t nkeep)
{
    // lo is the lowest descriptor not yet dealt with. From 3 with 5 and 8 kept, this closes 3 to
    // 4, then 6 to 7, then everything from 9 up. The kept list must be in ascending order, or a
    // kept descriptor could fall inside a range being closed.
    unsigned lo = static_cast<unsigned>(from);
    for (size_t i = 0; i < nkeep; ++i) {
        const int k = keep[i];
        if (k < from)
            continue;
        // With neighbours such as 5 and 6 kept, the gap is empty and no call is made; close_range
        // rejects a range whose end lies below its start.
        if (static_cast<unsigned>(k) > lo)
            if (close_range(lo, static_cast<unsigned>(k) - 1, 0) != 0)
                for (unsigned fd = lo; fd < static_cast<unsigned>(k); ++fd)
                    ::close(static_cast<int>(fd));
        lo = static_cast<unsigned>(k) + 1;
    }
    if (close_range(lo, UINT_MAX, 0) != 0) {
        const int max = get_max_fds();
        for (int fd = static_cast<int>(lo); fd < max; ++fd)
            ::close(fd);
    }
}

// Moves a descriptor that sits on 0..2 (where it would be overwritten)
// above them.
int lift(int fd)
{
    // The pipes can land on 0 to 2 when the parent runs with one of these closed. Lifting also
    // matters when source and target are equal: dup2 would then do nothing and leave close-on-exec
    // set, so exec would close the stream.
    if (fd >= 0 && fd <= 2) {
        const int n = fcntl(fd, F_DUPFD, 3);
        return n >= 0 ? n : fd;
    }
    return fd;
}

// Resets the caller's variable, so closing again does nothing and cannot hit a descriptor that has
// since been given the same number.
void close_fd(int &fd)
{
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// Exit status 3 gives 3 and death by SIGTERM gives -15, so the sign tells the two apart. Callers
// must sort out stopped children first.
long long status_code(int status)
{
    if (WIFSIGNALED(status))
        return -static_cast<long long>(WTERMSIG(status));
    return WEXITSTATUS(status);
}

// Waits up to ms for the child to end, on its pidfd when the system has
// them (no polling), else in steps of 100 ms. True when it may have ended.
void wait_exit_event(int pid, int64_t ms)
{
    // A return only means that it is worth asking waitpid again: nothing is reaped and no result
    // is reported. A pidfd turns readable when the process terminates, and stays so for a child
    // not yet reaped.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do
            r = poll(&p, 1, static_cast<int>(std::min<int64_t>(ms, INT_MAX)));
        while (r < 0 && errno == EINTR);
        ::close(fd);
        return;
    }
    usleep(static_cast<useconds_t>(std::min<int64_t>(ms, 100) * 1000));
}

// Belongs to the capture task: capture_run uses it, and capture_free closes the descriptor and
// deletes both the capture and this struct.
struct capture_arg {
    int pid;
    int fd;
    process::capture_output *capture;
};

void capture_run(void *d)
{
    auto *a = static_cast<capture_arg *>(d);
    try {
        a->capture->pid(a->pid);
    } catch (...) {
    }
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(a->fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means that every write end is closed. A grandchild that inherited the pipe can
        // therefore keep this loop going after the child itself has ended.
        if (n <= 0)
            break;
        // An exception from the receiver costs it this block only. Reading must go on, or the
        // child would block once the pipe is full.
        try {
            a->capture->output(buf, static_cast<int>(n));
        } catch (...) {
        }
    }
}

void capture_free(void *d)
{
    auto *a = static_cast<capture_arg *>(d);
    ::close(a->fd);
    try {
        delete a->capture;
    } catch (...) {
    }
    delete a;
}

} // namespace

// --- capture_output_lines ---

process::capture_output_lines::capture_output_lines(capture_output *inner) : m_inner(inner) {}

// m_inner is destroyed after this body, so it can still take the last line. Unlike in emit, a rest
// that is empty once its "\r" is removed is not passed on.
process::capture_output_lines::~capture_output_lines()
{
    try {
        if (m_pending && !m_pending->empty()) {
            std::string line = m_pending->to_string();
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                m_inner->output(line.data(), static_cast<int>(line.size()));
        }
    } catch (...) {
    }
}

// Empty lines are passed on with length 0. Only one "\r" goes: "a\r\r\n" arrives as "a\r".
void process::capture_output_lines::emit(std::string line)
{
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    m_inner->output(line.data(), static_cast<int>(line.size()));
}

// Blocks may end anywhere. "ab" followed by "c\nde\nf" stores "ab", emits "abc" and "de", and
// keeps "f" for the next block. A negative length counts as 0.
void process::capture_output_lines::output(const char *data, int length)
{
    const char *p = data;
    const char *end = data + std::max(length, 0);
    while (p < end) {
        const char *nl = static_cast<const char *>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        if (!nl) {
            if (!m_pending)
                m_pending = std::make_unique<netbuf>();
            m_pending->append(p, static_cast<int>(end - p));
            return;
        }
        std::string line;
        if (m_pending) {
            line = m_pending->to_string();
            m_pending->clear();
        }
        line.append(p, static_cast<size_t>(nl - p));
        p = nl + 1;
        emit(std::move(line));
    }
}

void process::capture_output_lines::pid(int pid)
{
    try {
        m_inner->pid(pid);
    } catch (...) {
    }
}

// --- process ---

process::process(const std::string &program, const std::vector<std::string> &args)
{
    options o;
    init_(program, args, o);
}

// A child already reaped has m_pid -1, which makes kill do nothing. Otherwise this blocks until
// the killed child is reaped. A capture task has its own descriptor and can go on reading after
// the object is gone.
process::~process()
{
    close_fd(m_write_fd);
    close_fd(m_read_fd);
    kill(-9);
}

// Call this only on an object without a running child, since m_pid and the pipe descriptors are
// overwritten. If it throws before or at the fork, the captures in opts still belong to the
// caller.
void process::init_(const std::string &program, const std::vector<std::string> &args, options &opts)
{
    if ((opts.out_capture && !opts.out_executor.execute) || (opts.err_capture && !opts.err_executor.execute))
        throw exception::function("init_");
    m_exit_code = -1;

    // -1 marks an end that is not open, so close_all can run after a failure at any stage.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    auto close_all = [&] {
        for (int *p : {in, out, err}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    try {
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 ||
            (opts.err_capture && pipe2(err, O_CLOEXEC) != 0))
            throw exception::system_error("init_", "pipe");

        argv_t argv(program, args);
        std::string chdir_to;
        // working_dir wins when both options are set. The program path is expanded here because
        // the child changes directory before exec, where a relative path would mean another file.
        if (opts.working_dir) {
            argv.set_program(expand_filename(program));
            chdir_to = *opts.working_dir;
        } else if (opts.run_in_program_dir) {
            chdir_to = dirname(program);
            // The "./" puts a slash in the name, which makes execvp use the file in the new
            // directory instead of searching PATH.
            argv.set_program("./" + basename(program));
        }
        std::vector<int> keep;
        if (opts.keep_fds)
            keep.assign(opts.keep_fds->begin(), opts.keep_fds->end()); // sorted
        const bool do_chdir = opts.working_dir || opts.run_in_program_dir;

        const int death_signal = opts.parent_death_signal;
        // Taken before fork for comparison in the child: if the parent dies before prctl takes
        // effect, getppid names the process that adopted the child, and no death signal would
        // come.
        const pid_t parent = getpid();
        const int pid = fork();
        if (pid < 0)
            throw exception::system_error("init_", "fork");
        if (pid == 0) {
            if (death_signal && (prctl(PR_SET_PDEATHSIG, death_signal) != 0 || getppid() != parent))
                child_die();
            // All sources are moved out of 0 to 2 before the first dup2, since filling one
            // standard stream could otherwise overwrite the source of another.
            int src_in = lift(in[0]), src_out = lift(out[1]);
            // Without an error capture the child keeps the parent's standard error, and the value
            // 2 makes the dup2 below be skipped.
            int src_err = err[1] >= 0 ? lift(err[1]) : 2;
            for (int k : keep)
                fcntl(k, F_SETFD, 0); // kept descriptors survive exec
            if (dup2(src_in, 0) < 0 || dup2(src_out, 1) < 0 || (src_err != 2 && dup2(src_err, 2) < 0))
                child_die();
            // Must come after the dup2 calls, because the lifted sources lie in the range closed
            // here.
            close_from(3, keep.data(), keep.size());
            if (do_chdir && chdir(chdir_to.c_str()) != 0)
                child_die();
            execvp(argv.ptrs[0], argv.ptrs.data());
            child_die();
        }
        m_pid = pid;
        // The parent must drop the child's ends. With out[1] still open here, a reader would never
        // see the end of output.
        close_fd(in[0]);
        close_fd(out[1]);
        close_fd(err[1]);
        // The exchange hands the descriptors to the object and leaves -1 behind, so each has one
        // owner.
        m_write_fd = std::exchange(in[1], -1);
        m_read_fd = std::exchange(out[0], -1);
    } catch (...) {
        close_all();
        throw;
    }

    // The capture task takes over the read end, so a later call of read throws instead of
    // competing for the output.
    if (opts.out_capture) {
        auto *a = new capture_arg{m_pid, m_read_fd, std::exchange(opts.out_capture, nullptr)};
        m_read_fd = -1;
        opts.out_executor.post(runnable{&capture_run, &capture_free, a});
    }
    if (opts.err_capture) {
        auto *a = new capture_arg{m_pid, std::exchange(err[0], -1), std::exchange(opts.err_capture, nullptr)};
        opts.err_executor.post(runnable{&capture_run, &capture_free, a});
    }
}

bool process::read(void (*fn)(void *, const char *, int), void *user, long timeout_s)
{
    if (m_read_fd < 0)
        throw exception::function("read");
    // With zero or a negative time-out the read below waits without limit. An error event is not a
    // time-out: it goes on to the read, which reports it.
    if (timeout_s > 0) {
        bool readable = false, error = false;
        wait_for_event(m_read_fd, &readable, nullptr, &error, timeout_s);
        if (!readable && !error) {
            kill(-9);
            throw exception::function("read");
        }
    }
    ssize_t n;
    do
        n = ::read(m_read_fd, m_buffer, sizeof m_buffer);
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw exception::function("read");
    // The end of output does not reap the child; done, wait, kill or the destructor has to do
    // that.
    if (n == 0)
        return false;
    if (fn)
        fn(user, m_buffer, static_cast<int>(n));
    return true;
}

void process::string_reader(void *user, const char *data, int length)
{
    static_cast<std::string *>(user)->append(data, static_cast<size_t>(length));
}

void process::netbuf_reader(void *user, const char *data, int length)
{
    static_cast<netbuf *>(user)->append(data, length);
}

void process::close_read()
{
    close_fd(m_read_fd);
}

// A child that reads its input to the end, as cat does, finishes only after this has been called.
void process::close_write()
{
    close_fd(m_write_fd);
}

void process::kill(long long exit_code)
{
    // This guard matters beyond saving a call: kill with pid -1 would signal every process this
    // one may signal, and pid 0 its whole process group.
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    // Records the code chosen by the caller, not the status from waitpid. After a read that timed
    // out, exit_code is therefore -9.
    m_exit_code = exit_code;
}

// Never blocks. It is also true for an object that never started a child, and exit_code is then
// still -1.
bool process::done()
{
    if (m_pid <= 0)
        return true;
    int status = 0;
    pid_t r;
    do
        r = waitpid(m_pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        throw exception::function("done");
    if (r == 0 || WIFSTOPPED(status))
        return false;
    m_exit_code = status_code(status);
    // The system may reuse the number once the child is reaped, so it is forgotten here and a
    // later kill cannot hit a stranger.
    m_pid = -1;
    return true;
}

// A negative time-out makes a single check. exit_code is written only when the child has ended.
// Output is not read here, so a child that has filled its pipe stays blocked until somebody reads
// it.
bool process::wait(long timeout_s, long long *exit_code)
{
    const int64_t deadline = relative_time() + static_cast<int64_t>(timeout_s) * 1000;
    bool ended = done();
    while (!ended) {
        const int64_t left = deadline - relative_time();
        if (left < 0)
            break;
        // left is at least 0 here, so the wait is at least 1 ms; poll would take a negative time
        // as no limit.
        wait_exit_event(m_pid, left + 1);
        ended = done();
    }
    if (ended && exit_code)
        *exit_code = m_exit_code;
    return ended;
}

void process::start_clean(const std::string &program, const std::vector<std::string> &args,
                          const std::vector<std::string> &environment)
{
    if (program.empty() || program[0] != '/')
        throw exception::function("start_clean");
    argv_t argv(program, args);
    std::vector<std::string> env_strings = environment;
    std::vector<char *> env;
    for (std::string &e : env_strings)
        env.push_back(e.data());
    env.push_back(nullptr);
    // Opened before fork, so that a failure can still reach the caller as an exception.
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0)
        throw exception::system_error("start_clean", "open");
    const int pid = fork();
    if (pid < 0) {
        ::close(null_fd);
        throw exception::function("start_clean");
    }
    if (pid == 0) {
        const int null_in = lift(null_fd);
        if (dup2(null_in, 0) < 0 || dup2(null_in, 1) < 0 || dup2(null_in, 2) < 0)
            child_die();
        close_from(3, nullptr, 0);
        // setsid takes the process off the caller's terminal. The second fork gives the program a
        // parent that dies at once, so another process adopts it and nobody here has to reap it.
        setsid();
        if (fork() != 0)
            child_die(); // the intermediate process (or a failed fork)
        execve(argv.ptrs[0], argv.ptrs.data(), env.data());
        child_die();
    }
    ::close(null_fd);
    int status = 0;
    // Waits only for the intermediate process, which ends right after its fork. A program that
    // cannot be executed goes unnoticed by the caller.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

int process::system(const std::string &program, const std::vector<std::string> &args, long long timeout_s)
{
    const bool detached = timeout_s == -1;
    const int64_t deadline = relative_time() + timeout_s * 1000;
    argv_t argv(program, args);

    const int pid = fork();
    if (pid < 0)
        throw exception::function("system");
    if (pid == 0) {
        // Only descriptors from 3 up are closed: standard input, output and error stay shared with
        // the caller, detached or not.
        close_from(3, nullptr, 0);
        if (detached) {
            setsid();
            const int again = fork();
            if (again != 0)
                child_die(); // the intermediate process (or a failed fork)
        }
        execvp(argv.ptrs[0], argv.ptrs.data());
        child_die();
    }
    int status = 0;
    if (detached) {
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        // Says only that the first fork worked, not that the program started.
        return 0;
    }
    for (;;) {
        if (relative_time() > deadline) {
            ::kill(pid, SIGKILL);
            // Reaped before the throw, so a time-out leaves no zombie behind.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            throw exception::function("system");
        }
        pid_t r;
        do
            r = waitpid(pid, &status, WNOHANG);
        while (r < 0 && errno == EINTR);
        if (r < 0)
            throw exception::function("system");
        if (r > 0 && !WIFSTOPPED(status))
            break;
        wait_exit_event(pid, deadline - relative_time() + 1);
    }
    return static_cast<int>(status_code(status));
}

std::string process::system_immediate(const std::string &program, const std::vector<std::string> &args,
                                      long long *exit_code, long read_timeout_s)
{
    process p(program, args);
    std::string out;
    // The time-out applies to each block, not to the whole run: with 5 seconds, a child that
    // prints every 4 never exceeds it. When it passes, read has already killed the child before
    // its exception leaves this function.
    while (p.read(&string_reader, &out, read_timeout_s)) {
    }
    if (exit_code)
        *exit_code = p.done() ? p.exit_code() : -1;
    return out;
}

void generic_open(const std::string &target)
{
    const std::string fixture = system_path("/usr/bin/open");
    // Without a system root the tool is not used, even if a program of that path exists on the
    // machine.
    if (!system_root().empty() && ::access(fixture.c_str(), F_OK) == 0) {
        process::system(fixture, {"--", target}, -1);
        return;
    }
    // xdg-open takes no "--" and refuses whatever starts with "-": such a
    // target can only be a file, which "./" names all the same.
    const std::string safe = !target.empty() && target[0] == '-' ? "./" + target : target;
    const char *const opener = "/usr/bin/xdg-open";
    if (::geteuid() != 0) {
        process::system(opener, {safe}, -1);
        return;
    }
    // Root opens nothing of its own: the console user's desktop does, with
    // that user's session bus.
    const platform::console::console_user console = platform::console::current();
    if (console.state != platform::console::console_user::kind::user) {
        fmt_dbg("generic_open").fmt_verbose("nobody at the console to open for");
        return;
    }
    if (console.uid == 0) {
        process::system(opener, {safe}, -1);
        return;
    }
    passwd entry{};
    passwd *found = nullptr;
    char buffer[4096];
    // getpwuid_r returns 0 with a null result when the user has no entry, so both are tested. The
    // name found points into buffer, which must live until the last use below.
    if (::getpwuid_r(console.uid, &entry, buffer, sizeof buffer, &found) != 0 || !found) {
        fmt_dbg("generic_open").fmt_verbose("console user %1% has no name", static_cast<unsigned long long>(console.uid));
        return;
    }
    // The user's process gets that user's session and nothing of root's:
    // runuser keeps the environment it is given, so it is given only this,
    // and none of root's open files. The login's own X cookie goes with its
    // display, since an X server of a display manager takes no client
    // without it.
    std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin",
                                         "XDG_RUNTIME_DIR=/run/user/" + std::to_string(console.uid)};
    for (const auto &[name, value] : platform::console::console_environment(console.uid))
        environment.push_back(name + "=" + value);
    // Under a system root (root's own choice, for tests) the user's opener
    // finds the test's stand-ins: the root itself and the browser it names.
    if (!system_root().empty())
        for (const char *name : {"QEL_SYSTEM_ROOT", "BROWSER"})
            if (const char *value = std::getenv(name))
                environment.push_back(std::string(name) + "=" + value);
    // The "--" ends runuser's own options. The target travels as a single argument and no shell is
    // named here, so spaces or quotes in it need no escaping.
    process::start_clean("/usr/sbin/runuser", {"-u", found->pw_name, "--", opener, safe}, environment);
}

std::map<std::string, std::string> get_environment()
{
    std::map<std::string, std::string> env;
    // environ itself can be null, for example after clearenv.
    for (char **e = environ; e && *e; ++e) {
        const std::string entry(*e);
        // Split at the first "=", so "A=b=c" gives the value "b=c". If a name occurs twice, the
        // last entry wins.
        const size_t eq = entry.find('=');
        if (eq == std::string::npos)
            env[entry] = "";
        else
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    return env;
}

std::string os_arch()
{
    return run_uname("-m");
}

std::string os_version()
{
    // This is the packed hexadecimal form, such as "0xa0f07", not a dotted version.
    return os_version_osx();
}

std::string os_flavor()
{
    return "";
}

} // namespace mirn
