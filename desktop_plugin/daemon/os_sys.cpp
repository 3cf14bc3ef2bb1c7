#include "os_sys.h"

#include <mirn-rpt/core/fmt_dbg.h>

#include <atomic>

namespace daemon_impl {

namespace {

class unavailable_sys final : public os_sys {
public:
    mirn::fut<int> run(const std::string &key, const string_map &, const std::string &program,
                       const std::vector<std::string> &) override
    {
        mirn::fmt_dbg(key.c_str()).fmt_verbose("running programs in a user session is not available: %1%", program);
        return failed("run");
    }
    mirn::fut<int> monitor(const daemon_client::peer_info &peer, const string_map &) override
    {
        mirn::fmt_dbg("daemon_service").fmt_verbose("watching process %1% is not available",
                                                     static_cast<long long>(peer.pid));
        return failed("monitor");
    }

private:
    static mirn::fut<int> failed(const char *what)
    {
        mirn::fut<int> f;
        f.set_exception(mirn::exception(std::string(what) + " is not available"));
        return f;
    }
};

unavailable_sys g_default;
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
