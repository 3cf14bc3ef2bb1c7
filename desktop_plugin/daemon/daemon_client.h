#pragma once
// daemon_client::ifc: everything other programs ask of the restart helper's
// root service. The IPC client behind instance() must talk only to a
// service whose socket is served by root; failures throw mirn::exception
// ("cannot connect to ipc" when the service cannot be reached, else the
// service's error text).
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace daemon_client {

// Who sent a start or delete request: the pid and uid the service's
// endpoint read when it accepted the connection (socket 0 and ids 0 for a
// caller in the service's own process). socket only tells that the request
// came over a connection; it is never read from, as the number may have
// been taken by a newer connection by the time the request runs.
struct peer_info {
    int socket = 0;
    pid_t pid = 0;
    uid_t uid = 0;
};

class ifc {
public:
    virtual ~ifc() = default;
    virtual bool check(const std::string &package_id) = 0;
    virtual std::string install(const std::string &package_path, bool &installed) = 0;
    virtual std::string start(const std::string &instance_id, const std::string &package_id,
                              const std::string &command_id, const std::map<std::string, std::string> &parameters,
                              int32_t &result, const peer_info *peer) = 0;
    // The "delete" request; peer as for start (null: in-process, trusted).
    virtual void remove(const std::string &instance_id, const peer_info *peer) = 0;
    // runtime: the service's sessions folder, when asked for.
    virtual void version(int64_t &version, std::string &info, std::string *runtime) = 0;
};

// The process's client: the IPC proxy (ipc_client.h) unless another was
// set.
ifc &instance();
// Replaces the client (not owned; null puts the proxy back); the previous
// one.
ifc *set_instance(ifc *client);

} // namespace daemon_client
