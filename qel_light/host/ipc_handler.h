#pragma once
// ipc_handler: the session host's local IPC server "qellightfast_<pid>",
// through which the tray and the session's GUI dialog reach the running
// session: "stop", "show", "file_transfer.send" and "hello".
//
// A request is one packet read from its end: the command, the target
// session name, then the command's own data. A request for another session,
// one that cannot be decoded and any failure get an empty reply.
//
// Only the host's own user and root may connect (the socket is 0600 and
// every peer's uid is checked), since a request can stop the session or
// send this user's files. A "hello" name that is not a valid endpoint name
// is ignored, and the dialog is reached only at an endpoint of this user.
//
// The process has at most one handler (set_ipc_handler); close_ipc takes it
// out, tells a known dialog "close" and destroys it; later calls do nothing.
// Requests run on the server's accept thread, one at a time; "stop" and
// "file_transfer.send" block it until the named callback has answered.
#include <qel_light/common/state_ifc.h>

#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/json_element.h>

#include <memory>
#include <mutex>
#include <string>

namespace qel_light::host {

class ipc_handler : public mirn::ipc {
public:
    // `root`: the state tree whose child named by the target gets the
    // callbacks (the plug-in layer's root when null).
    ipc_handler(const std::string &endpoint, const std::string &session_name,
                plugin_abi::state_ifc *root = nullptr);

    std::string commandReceived(const std::string &request) override;
    std::string gui_endpoint() const;
    // One request to the dialog's endpoint, no reply awaited; false when no
    // dialog introduced itself or the send failed.
    bool send_to_gui(const std::string &request) const;

private:
    qeljson::element invoke_on_target(const std::string &target, const std::string &name,
                                      const qeljson::element &argument);

    std::string m_session_name;
    plugin_abi::state_ifc *m_root;
    mutable std::mutex m_mutex;
    std::string m_gui_endpoint;
};

using ipc_handler_ptr = mirn::ipc::server_ptr<ipc_handler>;

// "qellightfast_" + the process id.
std::string ipc_endpoint_name();
// Publishes the process's handler (replacing none).
void set_ipc_handler(ipc_handler_ptr handler);
bool has_ipc_handler();
// Sends to the dialog of the process's handler, if any.
bool send_to_gui(const std::string &request);
void close_ipc();

} // namespace qel_light::host
