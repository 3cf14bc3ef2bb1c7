#include "daemon_client.h"

#include "ipc_client.h"

#include <atomic>

namespace daemon_client {

namespace {

std::atomic<ifc *> g_client{nullptr};

} // namespace

ifc &instance()
{
    ifc *c = g_client.load();
    return c ? *c : ipc_client();
}

ifc *set_instance(ifc *client)
{
    return g_client.exchange(client);
}

} // namespace daemon_client
