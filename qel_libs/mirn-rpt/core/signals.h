#pragma once
// Process-level services: termination requests (SIGHUP, SIGINT, SIGTERM)
// handled on a thread of their own, ending the process at once, the signals
// the library neutralises, the crash handler, a command-output reader, and
// (in rand.h) the library's pseudo-random numbers.
//
// Crash handler (enable_debug_dump): on SIGSEGV, SIGBUS, SIGILL, SIGFPE or
// SIGABRT the crashing thread (on an alternate stack where it has one)
// stops the other threads, writes "<exe>.<pid>.crash" (every thread's
// frame-pointer backtrace and the loaded images) and "<exe>.<pid>.minicrash"
// (the crashing thread) and ends the process with SIGKILL. Files are
// created exclusively, 0600, in the crash directory: a directory of the
// program's user that nobody else may enter, never the current directory.
// After set-up the writer neither allocates nor takes a lock. A ".core"
// file is left to the kernel and only made when enable_core_file(true) was
// called before the crash.
//
// Bound to a host, drop_dead and enable_debug_dump go to the host first.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mirn {

// Starts the terminate thread and routes SIGHUP, SIGINT and SIGTERM to it;
// the handler runs there once, never inside the signal handler. The
// context is kept and not passed on.
void on_terminate(void (*handler)(), void *context);
// graceful: exit(0); else SIGKILL to the own process.
[[noreturn]] void silent_terminate(bool graceful);
// Ends the process abnormally (reported as a crash when the handler is on).
void drop_dead();
void disable_sigpipe();
// A SIGCHLD handler that does nothing: children stay waitable and blocking
// calls may be interrupted.
void disable_sigchild();

void enable_debug_dump();
// While crash reports are on in this process, gives the calling thread an
// alternate signal stack for as long as the object lives, so that a stack
// overflow on that thread is still reported. Every library thread holds one
// for its whole life; a thread that has an alternate stack keeps its own.
class thread_signal_stack {
public:
    thread_signal_stack();
    ~thread_signal_stack();
    thread_signal_stack(const thread_signal_stack &) = delete;
    thread_signal_stack &operator=(const thread_signal_stack &) = delete;

private:
    void *m_memory = nullptr;
};
// At most ten sets of crash files per program: names use pid mod 10.
void limit_debug_dumps();
extern bool g_limit_debug_dumps;
// Called last on a fatal crash, when a program sets it (none here does).
extern void (*x_final_crash_function_call)();
// Where crash files go; set before enable_debug_dump. Default:
// "<temp folder>/mirn-crash-<euid>", made 0700.
void set_crash_directory(const std::string &path);
std::string crash_directory();
// Raises the core-size limit so the kernel writes a core on a crash.
void enable_core_file(bool on);

// A byte sink: fn(context, data, length).
struct appender {
    void (*fn)(void *context, const char *data, size_t length) = nullptr;
    void *context = nullptr;

    template <class S>
    static void fn_append_impl_(void *context, const char *data, size_t length)
    {
        static_cast<S *>(context)->append(data, length);
    }
    void append(const char *data, size_t length) const { fn(context, data, length); }
};

// Runs a program (argument vector, no shell) and hands its standard output
// to the appender in blocks of at most 8192 bytes; 0 when it cannot be
// started, else its exit code (minus the signal number when killed).
int popen_readall_noerr(const appender &out, const std::string &program, const std::vector<std::string> &args);

// Seeds the C library's rand and random.
void init_random();

namespace crash_detail {

struct image {
    uintptr_t start = 0;
    uintptr_t end = 0;
    const char *path = "";
};
struct thread_state {
    bool crashed = false;
    uintptr_t ip = 0;
    uintptr_t fp = 0;
};
// Reads 16 bytes at fp (next frame pointer, return address); false when
// the memory cannot be read.
using read_frame_fn = bool (*)(uintptr_t fp, uintptr_t out[2]);
bool read_frame_safely(uintptr_t fp, uintptr_t out[2]);

// Writes both reports to open descriptors; no allocation, no lock.
void write_report(int crash_fd, int mini_fd, const thread_state *threads, size_t thread_count,
                  const image *images, size_t image_count, read_frame_fn read);
// The six file names in use (0 crash, 1 mini, 2 core; 3..5 limited).
const char *location(int index);

} // namespace crash_detail

} // namespace mirn
