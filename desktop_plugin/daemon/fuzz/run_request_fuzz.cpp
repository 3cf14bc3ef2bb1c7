// libFuzzer target: the frames between the helper's service and its session
// agents, and the run request an agent reads from them. The bytes pass
// through a socket as a peer would send them: frames are read until the
// stream ends or a frame is refused, each request reads or is refused with
// mirn::exception, and a request that reads writes back to the same request.
#include <daemon/agent_channel.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace ac = daemon_impl::agent_channel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Small enough for the socket's buffer, so one thread writes then reads.
    if (size > 32768)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    QEL_FUZZ_CHECK(::write(fds[0], data, size) == static_cast<ssize_t>(size));
    ::close(fds[0]);
    std::string message;
    size_t consumed = 0;
    while (ac::read_frame(fds[1], message)) {
        consumed += 4 + message.size();
        QEL_FUZZ_CHECK(consumed <= size);
        try {
            const ac::run_request r = ac::parse_run(message);
            const ac::run_request again = ac::parse_run(ac::run_message(r));
            QEL_FUZZ_CHECK(again.key == r.key && again.program == r.program && again.args == r.args &&
                           again.session_bound == r.session_bound);
        } catch (const mirn::exception &) {
        }
    }
    ::close(fds[1]);
    return 0;
}
