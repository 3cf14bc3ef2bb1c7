#include "os_sys.h"

#include "agent_registry.h"
#include "exit_monitor.h"
#include "service.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <unistd.h>

#include <atomic>

namespace daemon_impl {

namespace {

mirn::fut<int> failed(const mirn::exception &e)
{
    mirn::fut<int> f;
    f.set_exception(e);
    return f;
}

// Programs run through the session agents; processes are watched by the
// exit monitor.
class os_sys_impl final : public os_sys {
public:
    mirn::fut<int> run(const std::string &key, const string_map &options, const std::string &program,
                       const std::vector<std::string> &args) override
    {
        return agent_registry::get().run(key, options, program, args);
    }
    mirn::fut<int> monitor(const daemon_client::peer_info &peer, const string_map &options) override
    {
        mirn::fmt_dbg("run").fmt_verbose("monitoring pid: %1%, uid: %2%", static_cast<long long>(peer.pid),
                                         static_cast<unsigned long long>(peer.uid));
        if (peer.pid == 0)
            return failed(mirn::exception("running"));
        const int fd = open_requester(int(peer.pid), uint32_t(peer.uid));
        if (fd < 0)
            return failed(mirn::exception::system_error("init", "kevent"));
        const auto bound = options.find("session_switch");
        const bool session_bound = bound != options.end() && !bound->second.empty();
        const int kill_handle = session_bound ? ::dup(fd) : -1;
        mirn::fut<int> done = exit_monitor::get().watch(int(peer.pid), fd);
        if (session_bound) {
            agent_registry &r = agent_registry::get();
            const int pid = int(peer.pid);
            const uint32_t uid = uint32_t(peer.uid);
            r.session_bound(true, pid, uid, kill_handle);
            const mirn::executor on = executor_ifc().get();
            mirn::pcall_(
                on,
                [&r, pid, uid](const mirn::svar2<int, mirn::exception> &) {
                    r.session_bound(false, pid, uid);
                    return 0;
                },
                mirn::pcatch(on, done));
        }
        return done;
    }
};

os_sys_impl g_default;
std::atomic<os_sys *> g_sys{nullptr};

} // namespace

os_sys &sys()
{
    os_sys *s = g_sys.load();
    return s ? *s : g_default;
}

os_sys *set_sys(os_sys *replacement)
{
    return g_sys.exchange(replacement);
}

} // namespace daemon_impl
