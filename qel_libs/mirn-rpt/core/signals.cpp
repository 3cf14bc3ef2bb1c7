#include "signals.h"

#include "host_hooks.h"
#include "rand.h"
#include "thread.h"

#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mirn {

bool g_limit_debug_dumps = false;
void (*x_final_crash_function_call)() = nullptr;

// ------------------------------------------------------------ termination

namespace {

sem_t g_terminate_sem;
void (*g_terminate_handler)() = nullptr;
void *g_terminate_context = nullptr;

// sem_post is safe inside a signal handler, unlike a mutex-based
// semaphore: the signal may land on the thread that holds that mutex.
void terminate_signal(int)
{
    const int saved = errno;
    if (sem_post(&g_terminate_sem) != 0)
        drop_dead();
    errno = saved;
}

class terminate_thread : public thread {
public:
    terminate_thread() : thread(true, "", 0) {}

protected:
    void run() override
    {
        while (sem_wait(&g_terminate_sem) != 0 && errno == EINTR) {
        }
        if (g_terminate_handler)
            g_terminate_handler();
    }
};

void nothing_on_sigchld(int) {}

} // namespace

void on_terminate(void (*handler)(), void *context)
{
    g_terminate_handler = handler;
    g_terminate_context = context;
    sem_init(&g_terminate_sem, 0, 0);
    (new terminate_thread)->detach(thread::normal);
    struct sigaction sa{};
    sa.sa_handler = &terminate_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : {SIGHUP, SIGINT, SIGTERM})
        sigaction(s, &sa, nullptr);
}

void silent_terminate(bool graceful)
{
    if (graceful)
        std::exit(0);
    ::kill(getpid(), SIGKILL);
    _exit(137);
}

void disable_sigpipe()
{
    signal(SIGPIPE, SIG_IGN);
}

void disable_sigchild()
{
    struct sigaction sa{};
    sa.sa_handler = &nothing_on_sigchld;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no restart: blocking calls see EINTR
    sigaction(SIGCHLD, &sa, nullptr);
}

void init_random()
{
    foreign_thread(true);
}

int popen_readall_noerr(const appender &out, const std::string &program, const std::vector<std::string> &args)
{
    try {
        process p(program, args);
        p.close_write();
        auto sink = [](void *user, const char *data, int length) {
            static_cast<const appender *>(user)->append(data, static_cast<size_t>(length));
        };
        while (p.read(sink, const_cast<appender *>(&out), 0)) {
        }
        long long code = -1;
        if (!p.wait(10, &code))
            p.kill(-9);
        return static_cast<int>(p.exit_code());
    } catch (...) {
        return 0;
    }
}

// ---------------------------------------------------------- crash reports

namespace {

constexpr size_t name_size = 4096;
constexpr size_t max_threads = 512;
constexpr size_t max_images = 1024;
const int snapshot_signal_offset = 5;

char g_locations[6][name_size];
bool g_locations_made = false;
char g_exe_path[name_size];
int g_dir_fd = -1;
std::string g_crash_dir;
bool g_core_file = false;
std::atomic<bool> g_enabled{false};
// Set once a crash handler serves this process (ours or the host's);
// library threads read it when they start.
std::atomic<bool> g_thread_stacks{false};

std::atomic<int> g_crashing{0};
std::atomic<bool> g_release{false};
struct snapshot_slot {
    std::atomic<int> tid{0};
    std::atomic<int> ready{0};
    uintptr_t ip = 0;
    uintptr_t fp = 0;
};
snapshot_slot g_slots[max_threads];
int g_tids[max_threads];
crash_detail::thread_state g_threads[max_threads];
crash_detail::image g_images[max_images];
size_t g_image_count = 0;

// Room for the crash handler's own frames (a few line buffers) with a
// margin for what the C library's calls need.
size_t alternate_stack_size()
{
    const size_t wanted = 64 * 1024;
#ifdef _SC_MINSIGSTKSZ
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
#else
    const long minimum = MINSIGSTKSZ;
#endif
    return minimum > 0 && static_cast<size_t>(minimum) > wanted ? static_cast<size_t>(minimum) : wanted;
}

// Installs a fresh alternate stack for the calling thread unless it has one;
// returns the memory to free after disabling it, or null.
void *install_alternate_stack()
{
    stack_t old{};
    if (sigaltstack(nullptr, &old) != 0 || !(old.ss_flags & SS_DISABLE))
        return nullptr;
    stack_t ss{};
    ss.ss_size = alternate_stack_size();
    ss.ss_sp = std::malloc(ss.ss_size);
    if (!ss.ss_sp)
        return nullptr;
    if (sigaltstack(&ss, nullptr) != 0) {
        std::free(ss.ss_sp);
        return nullptr;
    }
    return ss.ss_sp;
}

int current_tid()
{
    return static_cast<int>(syscall(SYS_gettid));
}

void raw_write(int fd, const char *text)
{
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// A small formatter over a stack buffer (snprintf is not safe in a
// signal handler).
struct line_buf {
    char data[name_size + 128];
    size_t len = 0;
    void put(const char *s)
    {
        while (*s && len + 1 < sizeof data)
            data[len++] = *s++;
    }
    void put_padded(const char *digits, size_t width)
    {
        const size_t n = std::strlen(digits);
        for (size_t i = n; i < width; ++i)
            put(" ");
        put(digits);
    }
    // %<width>d
    void dec(long long v, size_t width)
    {
        char t[32];
        char *p = t + sizeof t;
        *--p = 0;
        const bool neg = v < 0;
        unsigned long long u = neg ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do
            *--p = static_cast<char>('0' + u % 10);
        while (u /= 10);
        if (neg)
            *--p = '-';
        put_padded(p, width);
    }
    void udec(unsigned long long u)
    {
        char t[32];
        char *p = t + sizeof t;
        *--p = 0;
        do
            *--p = static_cast<char>('0' + u % 10);
        while (u /= 10);
        put(p);
    }
    // %#<width>llx: "0x" and lower-case digits, plain "0" for zero.
    void hex(unsigned long long u, size_t width)
    {
        char t[32];
        char *p = t + sizeof t;
        *--p = 0;
        if (u == 0) {
            *--p = '0';
        } else {
            while (u) {
                *--p = "0123456789abcdef"[u & 15];
                u >>= 4;
            }
            *--p = 'x';
            *--p = '0';
        }
        put_padded(p, width);
    }
    void flush_to(int fd)
    {
        data[len] = 0;
        if (fd >= 0)
            raw_write(fd, data);
    }
};

void make_locations()
{
    if (g_locations_made)
        return;
    std::string exe;
    try {
        exe = get_exe_path();
    } catch (...) {
        exe = "unknown";
    }
    std::strncpy(g_exe_path, exe.c_str(), name_size - 1);
    const std::string x = basename(exe);
    const std::string p = std::to_string(getpid());
    const std::string d = std::to_string(getpid() % 10);
    const char *ext[3] = {".crash", ".minicrash", ".core"};
    for (int i = 0; i < 3; ++i) {
        std::strncpy(g_locations[i], (x + "." + p + ext[i]).c_str(), name_size - 1);
        std::strncpy(g_locations[i + 3], (x + "." + d + ext[i]).c_str(), name_size - 1);
    }
    g_locations_made = true;
}

// Opens (making it when missing) a directory that only this user may use.
int open_private_dir(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st{};
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int image_callback(dl_phdr_info *info, size_t, void *)
{
    if (g_image_count >= max_images)
        return 1;
    uintptr_t low = UINTPTR_MAX, text_end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const auto &ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD)
            continue;
        if (ph.p_vaddr < low)
            low = ph.p_vaddr;
        if ((ph.p_flags & PF_X) && ph.p_vaddr + ph.p_memsz > text_end)
            text_end = ph.p_vaddr + ph.p_memsz;
    }
    if (low == UINTPTR_MAX || text_end == 0)
        return 0;
    crash_detail::image &im = g_images[g_image_count++];
    im.start = info->dlpi_addr + low;
    im.end = info->dlpi_addr + text_end;
    im.path = (info->dlpi_name && *info->dlpi_name) ? info->dlpi_name : g_exe_path;
    return 0;
}

void context_registers(void *uc, uintptr_t &ip, uintptr_t &fp)
{
    auto *u = static_cast<ucontext_t *>(uc);
#if defined(__x86_64__)
    ip = static_cast<uintptr_t>(u->uc_mcontext.gregs[REG_RIP]);
    fp = static_cast<uintptr_t>(u->uc_mcontext.gregs[REG_RBP]);
#elif defined(__aarch64__)
    ip = static_cast<uintptr_t>(u->uc_mcontext.pc);
    fp = static_cast<uintptr_t>(u->uc_mcontext.regs[29]);
#else
    (void)u;
    ip = fp = 0;
#endif
}

// Another thread's part of a crash: leave its registers and stay put
// until the report is written (the process then ends).
void snapshot_handler(int, siginfo_t *, void *uc)
{
    const int self = current_tid();
    for (auto &slot : g_slots) {
        if (slot.tid.load() == self) {
            context_registers(uc, slot.ip, slot.fp);
            slot.ready.store(1);
            break;
        }
    }
    while (!g_release.load()) {
        timespec t{0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
}

// The task's threads in directory order, without allocating.
size_t list_threads()
{
    const int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t n = 0;
    alignas(8) char buf[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            auto *d = reinterpret_cast<dirent64 *>(buf + off);
            off += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9' || n >= max_threads)
                continue;
            int tid = 0;
            for (const char *c = d->d_name; *c; ++c)
                tid = tid * 10 + (*c - '0');
            g_tids[n++] = tid;
        }
    }
    ::close(fd);
    return n;
}

int exception_type(int sig)
{
    switch (sig) {
    case SIGSEGV:
    case SIGBUS:
        return 1; // bad access
    case SIGILL:
        return 2; // bad instruction
    case SIGFPE:
        return 3; // arithmetic
    default:
        return 5;
    }
}

void crash_handler(int sig, siginfo_t *, void *uc)
{
    const int self = current_tid();
    int expected = 0;
    if (!g_crashing.compare_exchange_strong(expected, self)) {
        if (expected == self)
            ::kill(getpid(), SIGKILL); // crashed while reporting
        for (;;)
            pause(); // another thread reports; the process ends with it
    }
    if (sig == SIGABRT) {
        raw_write(2, "Application crash handler caught abort\n");
    } else {
        line_buf l;
        l.put("Application crash handler caught exception: ");
        l.dec(exception_type(sig), 0);
        l.put("\n");
        l.flush_to(2);
    }

    // Stop the other threads, each leaving its registers.
    const size_t count = list_threads();
    const pid_t pid = getpid();
    size_t asked = 0;
    for (size_t i = 0; i < count; ++i) {
        if (g_tids[i] == self)
            continue;
        g_slots[i].tid.store(g_tids[i]);
        if (syscall(SYS_tgkill, pid, g_tids[i], SIGRTMIN + snapshot_signal_offset) == 0)
            ++asked;
        else
            g_slots[i].tid.store(-1);
    }
    for (int waited = 0; waited < 100; ++waited) {
        size_t ready = 0;
        for (size_t i = 0; i < count; ++i)
            ready += g_slots[i].ready.load() ? 1 : 0;
        if (ready >= asked)
            break;
        timespec t{0, 10 * 1000 * 1000};
        nanosleep(&t, nullptr);
    }
    for (size_t i = 0; i < count; ++i) {
        crash_detail::thread_state &t = g_threads[i];
        t = crash_detail::thread_state{};
        if (g_tids[i] == self) {
            t.crashed = true;
            context_registers(uc, t.ip, t.fp);
        } else if (g_slots[i].ready.load()) {
            t.ip = g_slots[i].ip;
            t.fp = g_slots[i].fp;
        }
    }
    g_image_count = 0;
    dl_iterate_phdr(&image_callback, nullptr);

    const int base = g_limit_debug_dumps ? 3 : 0;
    if (g_dir_fd >= 0) {
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
        const int crash_fd = openat(g_dir_fd, g_locations[base], flags, 0600);
        const int mini_fd = crash_fd >= 0 ? openat(g_dir_fd, g_locations[base + 1], flags, 0600) : -1;
        if (crash_fd >= 0 && mini_fd >= 0)
            crash_detail::write_report(crash_fd, mini_fd, g_threads, count, g_images, g_image_count,
                                       &crash_detail::read_frame_safely);
        if (crash_fd >= 0)
            ::close(crash_fd);
        if (mini_fd >= 0)
            ::close(mini_fd);
    }

    void (**slot)() = x_final_crash_function ? static_cast<void (**)()>(x_final_crash_function)
                                             : &x_final_crash_function_call;
    void (*final_fn)() = *slot;
    *slot = nullptr;
    x_final_crash_function_call = nullptr;
    if (final_fn)
        final_fn();
    if (g_core_file) {
        // Let the kernel write the core: the default action, then the
        // faulting instruction runs again (or the abort is raised again).
        signal(sig, SIG_DFL);
        g_release.store(true);
        if (sig == SIGABRT)
            raise(SIGABRT);
        return;
    }
    ::kill(getpid(), SIGKILL);
}

} // namespace

namespace crash_detail {

bool read_frame_safely(uintptr_t fp, uintptr_t out[2])
{
    iovec local{out, 2 * sizeof(uintptr_t)};
    iovec remote{reinterpret_cast<void *>(fp), 2 * sizeof(uintptr_t)};
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == static_cast<ssize_t>(2 * sizeof(uintptr_t));
}

void write_report(int crash_fd, int mini_fd, const thread_state *threads, size_t thread_count,
                  const image *images, size_t image_count, read_frame_fn read)
{
    for (size_t i = 0; i < thread_count; ++i) {
        const thread_state &t = threads[i];
        const int mini = t.crashed ? mini_fd : -1;
        line_buf head;
        head.put("Thread ");
        head.dec(static_cast<long long>(i), 0);
        head.put(t.crashed ? " Crashed:\n" : ":\n");
        head.flush_to(crash_fd);
        head.flush_to(mini);
        uintptr_t addr = t.ip, fp = t.fp;
        for (int n = 1; n <= 99 && fp != 0; ++n) {
            const image *in = nullptr;
            for (size_t k = 0; k < image_count; ++k)
                if (addr >= images[k].start && addr < images[k].end) {
                    in = &images[k];
                    break;
                }
            line_buf l;
            l.dec(n, 3);
            l.put(" - ");
            l.hex(addr, 18);
            l.put(" [");
            l.put(in ? in->path : "??");
            l.put("] +");
            l.udec(in ? addr - in->start : addr);
            l.put("\n");
            l.flush_to(crash_fd);
            l.flush_to(mini);
            uintptr_t next[2];
            // Frames lie ever higher on the stack; anything else is code
            // built without frame pointers, whose chain means nothing. A
            // zero return address is the chain's end (a thread's first frame).
            if (!read(fp, next) || next[0] <= fp || (next[0] & (sizeof(uintptr_t) - 1)) != 0 || next[1] == 0)
                break;
            fp = next[0];
            addr = next[1];
        }
        raw_write(crash_fd, "\n");
        if (mini >= 0)
            raw_write(mini, "\n");
    }
    raw_write(crash_fd, "Binary Images:\n");
    for (size_t k = 0; k < image_count; ++k) {
        line_buf l;
        l.hex(images[k].start, 18);
        l.put(" - ");
        l.hex(images[k].end, 18);
        l.put(" ");
        l.put(images[k].path);
        l.put("\n");
        l.flush_to(crash_fd);
    }
    raw_write(crash_fd, "\n");
}

const char *location(int index)
{
    make_locations();
    return g_locations[index];
}

} // namespace crash_detail

void set_crash_directory(const std::string &path)
{
    g_crash_dir = path;
}

std::string crash_directory()
{
    if (!g_crash_dir.empty())
        return g_crash_dir;
    std::string temp = "/tmp";
    try {
        temp = get_temp_path();
    } catch (...) {
    }
    while (temp.size() > 1 && temp.back() == '/')
        temp.pop_back();
    return temp + "/mirn-crash-" + std::to_string(geteuid());
}

void enable_core_file(bool on)
{
    g_core_file = on;
    if (on) {
        rlimit r{RLIM_INFINITY, RLIM_INFINITY};
        if (setrlimit(RLIMIT_CORE, &r) != 0) {
            getrlimit(RLIMIT_CORE, &r);
            r.rlim_cur = r.rlim_max;
            setrlimit(RLIMIT_CORE, &r);
        }
    }
}

void limit_debug_dumps()
{
    g_limit_debug_dumps = true;
}

void enable_debug_dump()
{
    if (x_enable_debug_dump) {
        x_enable_debug_dump();
        // The host's handler serves this process: our threads need a
        // stack for it as much as the host's do.
        g_thread_stacks.store(true);
        return;
    }
    if (g_enabled.load())
        return;
    make_locations();
    g_dir_fd = open_private_dir(crash_directory());
    if (g_dir_fd < 0)
        return;
    // An alternate stack for this thread, so a stack overflow here can
    // still be reported; it lasts as long as the process. Library threads
    // started from now on get their own (thread_signal_stack).
    install_alternate_stack();
    dl_iterate_phdr([](dl_phdr_info *, size_t, void *) { return 0; }, nullptr); // loader ready before a crash

    struct sigaction sa{};
    sa.sa_sigaction = &crash_handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, SIGABRT);
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(s, &sa, nullptr);
    struct sigaction snap{};
    snap.sa_sigaction = &snapshot_handler;
    sigemptyset(&snap.sa_mask);
    snap.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigaction(SIGRTMIN + snapshot_signal_offset, &snap, nullptr);
    g_enabled.store(true);
    g_thread_stacks.store(true);
}

thread_signal_stack::thread_signal_stack()
{
    if (g_thread_stacks.load())
        m_memory = install_alternate_stack();
}

thread_signal_stack::~thread_signal_stack()
{
    if (!m_memory)
        return;
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    // Only freed once the thread no longer uses it.
    if (sigaltstack(&off, nullptr) == 0)
        std::free(m_memory);
}

void drop_dead()
{
    if (x_drop_dead)
        x_drop_dead();
    if (!g_enabled.load())
        signal(SIGSEGV, SIG_DFL);
    raise(SIGSEGV);
    std::abort();
}

} // namespace mirn
