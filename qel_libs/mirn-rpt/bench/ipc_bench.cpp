// IPC round trips per second, one connection per request as the endpoint
// protocol has it, beside a bare unix-socket echo doing the same.
#include <mirn-rpt/data/ipc.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The reply is the request unchanged, so both directions carry the same number of bytes and the
// handler adds little beyond a string copy.
class echo_server : public mirn::ipc {
public:
    using mirn::ipc::ipc;
    std::string commandReceived(const std::string &request) override { return request; }
};

// The function-local static runs the lambda on the first call and returns the stored path
// afterwards. Both benchmarks therefore share one directory, whichever of them runs first.
std::string fresh_root()
{
    static std::string root = [] {
        std::string t = "/tmp/mirn-ipc-bench-XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
        // buffer. From here on t holds the real directory name.
        if (!mkdtemp(t.data()))
            std::abort();
        (void)!std::system(("mkdir -p " + t + "/tmp").c_str());
        // Set inside the one-time initialiser, so the variable is in place as soon as the first
        // fresh_root() call returns.
        setenv("QEL_SYSTEM_ROOT", t.c_str(), 1);
        return t;
    }();
    return root;
}

void BM_IpcRoundTrip(benchmark::State &state)
{
    // Called for its side effects: the directory and the environment variable have to exist before
    // the server is created.
    fresh_root();
    auto server = mirn::ipc::create<echo_server>(mirn::ipc::throw_on_error, "bench");
    const std::string request(static_cast<size_t>(state.range(0)), 'r');
    std::string reply;
    for (auto _ : state) {
        // The name must match the one given to create() above. A false return marks the run as
        // failed instead of letting it report a rate.
        if (!mirn::ipc::sendCommand("bench", request, &reply))
            state.SkipWithError("send failed");
    }
    state.SetItemsProcessed(state.iterations());
}
// Part of a round trip is spent waiting for the server, which the calling thread's CPU time would
// leave out, so wall time is used.
BENCHMARK(BM_IpcRoundTrip)->Arg(16)->Arg(65536)->UseRealTime();

// Moves exactly n bytes or fails. A stream socket may take or give fewer than asked: if a
// 65536-byte read returns 40000, p advances by that much and the next pass asks for 25536. End of
// stream and errors both return false, and n == 0 succeeds without a system call.
bool io_all(int fd, char *p, size_t n, bool out)
{
    while (n > 0) {
        const ssize_t r = out ? ::write(fd, p, n) : ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// The same framing over a plain accept loop: no peer check, no time-outs.
void BM_BareUnixEcho(benchmark::State &state)
{
    const std::string path = fresh_root() + "/tmp/bare.sock";
    // bind() fails on a path that already exists, and the library may call this function several
    // times while it settles on an iteration count.
    unlink(path.c_str());
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path is 40 characters long plus the terminator, well within the 108 bytes Linux gives
    // sun_path.
    std::strcpy(a.sun_path, path.c_str());
    const int l = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(l, 20) != 0) {
        state.SkipWithError("bind");
        return;
    }
    std::thread server([l] {
        for (;;) {
            const int c = accept(l, nullptr, nullptr);
            if (c < 0)
                return;
            // The length travels in native byte order, which works because both ends are in this
            // process.
            uint32_t len = 0;
            std::string buf;
            if (io_all(c, reinterpret_cast<char *>(&len), 4, false)) {
                buf.resize(len);
                if (len == 0xffffffff) {
                    close(c);
                    return;
                }
                if (io_all(c, buf.data(), len, false)) {
                    io_all(c, reinterpret_cast<char *>(&len), 4, true);
                    io_all(c, buf.data(), len, true);
                }
            }
            close(c);
        }
    });
    std::string request(static_cast<size_t>(state.range(0)), 'r'), reply;
    for (auto _ : state) {
        const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        uint32_t len = static_cast<uint32_t>(request.size());
        io_all(fd, reinterpret_cast<char *>(&len), 4, true);
        io_all(fd, request.data(), len, true);
        io_all(fd, reinterpret_cast<char *>(&len), 4, false);
        // The reply is sized from the length the server sent back, not from the request.
        reply.resize(len);
        io_all(fd, reply.data(), len, false);
        close(fd);
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // This value tells the accept loop to return and is not a size. Real requests here are 16 or
    // 65536 bytes, so none can be mistaken for it.
    uint32_t stop = 0xffffffff;
    io_all(fd, reinterpret_cast<char *>(&stop), 4, true);
    close(fd);
    // The thread still uses the listening socket until it returns, so it is joined before that
    // socket is closed.
    server.join();
    close(l);
    unlink(path.c_str());
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareUnixEcho)->Arg(16)->Arg(65536)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
