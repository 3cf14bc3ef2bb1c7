// libFuzzer target: the local IPC endpoint's reading of a request, which
// every local user of a 0666 endpoint reaches. The input goes as one
// client's bytes to a live endpoint whose handler echoes the request: a
// whole frame (a 4-byte length of at most 1 MiB and its bytes; what follows
// it is not sent) is answered with exactly that frame, anything else is
// closed unanswered (a reset when bytes were left unread), and the endpoint
// goes on serving.
#include <mirn-rpt/data/ipc.h>

#include "fuzz_temp.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

class echo : public mirn::ipc {
public:
    using mirn::ipc::ipc;
    std::string commandReceived(const std::string &request) override { return request; }
};

echo *g_server = nullptr;

// At exit the endpoint stops, its thread joined before the library's own
// objects go (its folder goes after it).
void stop_endpoint() { g_server->stop_ipc(); }

// The endpoint, under a private system root, made on first use.
const std::string &endpoint_path()
{
    static const std::string path = [] {
        const std::string root = qel_fuzz::make_temp_folder("ipc-frame-fuzz");
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        QEL_FUZZ_CHECK(::mkdir((root + "/tmp").c_str(), 0700) == 0);
        g_server = mirn::ipc::create<echo>(mirn::ipc::throw_on_error, "frames").release();
        std::atexit(stop_endpoint);
        return g_server->socket_path();
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    uint32_t length = 0;
    if (size >= 4)
        std::memcpy(&length, data, 4);
    const bool whole = size >= 4 && length <= 0x100000 && size - 4 >= length;
    if (whole)
        size = 4 + size_t(length);
    const std::string &path = endpoint_path();
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    QEL_FUZZ_CHECK(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    // The server may close early (an over-long length): what it did not
    // take is no matter.
    for (size_t at = 0; at < size;) {
        const ssize_t n = ::send(fd, data + at, size - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) // the fuzzer's own alarm
            continue;
        if (n <= 0)
            break;
        at += size_t(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        QEL_FUZZ_CHECK(n >= 0 || (!whole && errno == ECONNRESET)); // never left waiting
        if (n <= 0)
            break;
        reply.append(buf, size_t(n));
    }
    ::close(fd);

    if (whole)
        QEL_FUZZ_CHECK(reply == std::string(reinterpret_cast<const char *>(data), 4 + size_t(length)));
    else
        QEL_FUZZ_CHECK(reply.empty());
    return 0;
}
