// Helper program the end-to-end tests start: one small behaviour per mode,
// so every test sees a real second process.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/process.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

void write_file_atomically(const std::string &path, const std::string &text)
{
    const std::string tmp = path + ".tmp";
    FILE *f = std::fopen(tmp.c_str(), "w");
    if (!f)
        std::exit(3);
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(tmp.c_str(), path.c_str());
}

// Kept out of line and with frame pointers so the crash report has a chain
// of frames inside this program.
__attribute__((noinline)) void crash_inner(int how)
{
    if (how == 0) {
        // A store the sanitizers do not see: under UBSan a plain null store
        // is reported (and recovered from) before the fault, which is not
        // the crash this program is here to show.
        int *volatile p = nullptr;
#if defined(__x86_64__)
        asm volatile("movl $1, (%0)" : : "r"(p) : "memory");
#elif defined(__aarch64__)
        asm volatile("str wzr, [%0]" : : "r"(p) : "memory");
#else
        *p = 1;
#endif
    }
    std::abort();
}
__attribute__((noinline)) void crash_outer(int how)
{
    crash_inner(how);
    asm volatile("" ::: "memory");
}

// Recurses until the thread's stack is gone.
volatile bool g_deeper = true;
__attribute__((noinline)) int overflow(int depth)
{
    volatile char frame[1024];
    frame[0] = static_cast<char>(depth);
    return g_deeper ? overflow(depth + 1) + frame[0] : 0;
}

class overflowing_thread : public mirn::thread {
public:
    overflowing_thread() : mirn::thread(true, "overflow", 0) {}

protected:
    void run() override { overflow(0); }
};

int raw_client(const std::string &path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
        std::exit(4);
    return fd;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const std::string mode = argv[1];
    signal(SIGPIPE, SIG_IGN);
    if (mode == "exit")
        return std::atoi(argv[2]);
    if (mode == "term") {
        signal(SIGTERM, SIG_DFL);
        raise(SIGTERM);
        return 1;
    }
    if (mode == "sleep") {
        sleep(static_cast<unsigned>(std::atoi(argv[2])));
        return 0;
    }
    if (mode == "echo") {
        std::fputs(argv[2], stdout);
        return 0;
    }
    if (mode == "bytes") { // N bytes on standard output in one write
        const std::string b(std::strtoul(argv[2], nullptr, 10), 'b');
        return write(1, b.data(), b.size()) == static_cast<ssize_t>(b.size()) ? 0 : 1;
    }
    if (mode == "ipc-serve") { // name, uid to serve as, [server and first-bytes deadlines in ms]; until killed
        if (setuid(static_cast<uid_t>(std::atoi(argv[3]))) != 0)
            return 5;
        if (argc > 5) {
            mirn::ipc::set_io_timeouts_ms(std::atoi(argv[4]), 30000);
            mirn::ipc::set_first_bytes_timeout_ms(std::atoi(argv[5]));
        }
        struct echo : mirn::ipc {
            using mirn::ipc::ipc;
            std::string commandReceived(const std::string &r) override { return r; }
        };
        auto server = mirn::ipc::create<echo>(mirn::ipc::throw_on_error, argv[2]);
        alarm(30);
        for (;;)
            pause();
    }
    if (mode == "pwd") {
        char buf[4096];
        std::printf("%s %s", getcwd(buf, sizeof buf), argv[0]);
        return 0;
    }
    if (mode == "fds") { // which of the listed descriptors are open
        for (int i = 2; i < argc; ++i)
            std::printf("%s=%d ", argv[i], fcntl(std::atoi(argv[i]), F_GETFD) >= 0 ? 1 : 0);
        return 0;
    }
    if (mode == "launch") { // start a detached copy of ourselves and leave
        const int r = mirn::process::system(argv[0], {"outlive", argv[2]}, -1);
        return r == 0 ? 0 : 1;
    }
    if (mode == "outlive") {
        alarm(30); // never outlive the test by much
        write_file_atomically(argv[2], std::to_string(getpid()) + " " + std::to_string(getsid(0)) + "\n");
        for (;;)
            pause();
    }
    if (mode == "crash" || mode == "abort") {
        mirn::set_crash_directory(argv[2]);
        if (argc > 3 && std::strcmp(argv[3], "limit") == 0)
            mirn::limit_debug_dumps();
        if (argc > 3 && std::strcmp(argv[3], "core") == 0)
            mirn::enable_core_file(true);
        mirn::enable_debug_dump();
        std::thread idle([] { pause(); });
        idle.detach();
        crash_outer(mode == "crash" ? 0 : 1);
        return 0;
    }
    if (mode == "overflow") { // a library thread runs out of stack
        alarm(30);
        mirn::set_crash_directory(argv[2]);
        mirn::enable_debug_dump();
        (new overflowing_thread)->detach();
        for (;;)
            pause();
    }
    if (mode == "ipc-send") { // name, payload size, [uid to become, [root-only]]
        if (argc > 4 && setuid(static_cast<uid_t>(std::atoi(argv[4]))) != 0)
            return 5;
        const auto flags = argc > 5 && std::strcmp(argv[5], "root-only") == 0 ? mirn::ipc::server_root_only
                                                                               : mirn::ipc::none;
        std::string reply;
        const bool ok = mirn::ipc::sendCommandEx(argv[2], std::string(std::strtoul(argv[3], nullptr, 10), 'q'), flags,
                                                 &reply);
        std::fputs(reply.c_str(), stdout);
        return ok ? 0 : 1;
    }
    if (mode == "ipc-hostile") { // path, kind
        const std::string kind = argv[3];
        const int fd = raw_client(argv[2]);
        if (kind == "stall") {
            sleep(30);
        } else if (kind == "short") {
            (void)!write(fd, "\x05\x00", 2);
        } else if (kind == "oversize") {
            const uint32_t len = 0x100001;
            (void)!write(fd, &len, 4);
            char b;
            return read(fd, &b, 1) == 0 ? 0 : 1; // closed unanswered
        }
        close(fd);
        return 0;
    }
    return 2;
}
