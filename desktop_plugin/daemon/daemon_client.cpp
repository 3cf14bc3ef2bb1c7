#include "daemon_client.h"

#include <mirn-rpt/core/exception.h>

#include <atomic>

namespace daemon_client {

namespace {

// Stands where no client was set: the service is unreachable.
class unreachable : public ifc {
public:
    bool check(const std::string &) override { fail(); }
    std::string install(const std::string &, bool &) override { fail(); }
    std::string start(const std::string &, const std::string &, const std::string &,
                      const std::map<std::string, std::string> &, int32_t &, const peer_info *) override
    {
        fail();
    }
    void remove(const std::string &) override { fail(); }
    void version(int64_t &, std::string &, std::string *) override { fail(); }

private:
    [[noreturn]] static void fail() { throw mirn::exception("cannot connect to ipc"); }
};

unreachable g_unreachable;
std::atomic<ifc *> g_client{nullptr};

} // namespace

ifc &instance()
{
    ifc *c = g_client.load();
    return c ? *c : g_unreachable;
}

ifc *set_instance(ifc *client)
{
    return g_client.exchange(client);
}

} // namespace daemon_client
