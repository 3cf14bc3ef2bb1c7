// libFuzzer target: what a session agent sends the helper's registry. The
// first byte picks the sender (the console's owner or another user); the
// rest is the agent's byte stream, read in frames from a connection on
// which two runs are pending, each frame handled as the connection's
// reading thread hands it on. Any frame is handled or dropped, never a
// crash; only the console's owner is ever on the console; a run's future is
// pending exactly while its key is; none is pending once the connection is
// let go. The registry is never started, so it makes no socket, watches
// no console and leaves nothing behind; its runs write to the connection.
#include <daemon/agent_channel.h>
#include <daemon/agent_registry.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/executor.h>

#include "fuzz_check.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

constexpr uint32_t console_owner = 501;
constexpr uint32_t other_user = 502;
const char *const run_keys[] = {"k1", "qel_agent_7"};

// The registry's log lines are formatted whole and then dropped: queued to
// the log's writer thread, each would be freed after its input has run,
// which libFuzzer takes for a leak to look for after every input.
int drop_line(const char *, size_t) { return 0; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Small enough for the socket's buffer, so one thread writes then reads.
    if (size < 1 || size > 32768)
        return 0;
    static const bool quiet = (mirn::errlog::set_log_filter(&drop_line), true);
    (void)quiet;
    const uint32_t uid = (data[0] & 1) ? other_user : console_owner;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    const int agent = fds[1];
    QEL_FUZZ_CHECK(::write(agent, data + 1, size - 1) == static_cast<ssize_t>(size - 1));
    ::shutdown(agent, SHUT_WR);

    // Nothing here posts: the registry's work runs on this thread.
    static mirn::manual_executor unused;
    daemon_impl::agent_registry::options o;
    o.on = unused.as_executor();
    o.console_owner = [] { return console_owner; };
    o.later = [](int64_t, std::function<void()>) {};
    daemon_impl::agent_registry registry(std::move(o));

    std::vector<mirn::fut<int>> runs;
    {
        const mirn::refc_obj<daemon_impl::asession> s(new daemon_impl::asession(fds[0], uid));
        registry.set_agent(s, true);
        for (const char *key : run_keys)
            runs.push_back(registry.run(key, {{"session", std::to_string(uid)}}, "/bin/prog", {"x"}));
        for (const auto &f : runs)
            QEL_FUZZ_CHECK(f.pending());
        std::string frame;
        while (daemon_impl::agent_channel::read_frame(s->fd, frame)) {
            registry.handle_message(s, frame);
            const auto &on = registry.console_uids();
            QEL_FUZZ_CHECK(on.empty() || (on.size() == 1 && *on.begin() == console_owner));
            for (size_t i = 0; i < runs.size(); ++i)
                QEL_FUZZ_CHECK((s->pending.count(run_keys[i]) != 0) == runs[i].pending());
        }
        registry.set_agent(s, false);
        QEL_FUZZ_CHECK(!registry.has_agent(uid));
    }
    // The session is gone with its connection: every run has its answer.
    for (const auto &f : runs)
        QEL_FUZZ_CHECK(!f.pending());
    ::close(agent);
    return 0;
}
