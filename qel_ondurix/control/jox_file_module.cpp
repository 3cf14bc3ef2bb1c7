// The file module's place in the control connection: "file" and
// "share_list" of a remote client's stream reach file_packet and
// file_shares through the connection's request hooks.
#include "jox_client_object.h"
#include "jox_control_internal.h"
#include "jox_control_rpc.h"
#include "jox_file_module.h"
#include "jox_file_transfer.h"
#include "jox_shared_files.h"

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>

#include <map>
#include <memory>
#include <mutex>

namespace qel_jox {

namespace {

// The file commands' view of a client object.
class client_view : public file_client {
public:
    client_view(control_rpc &rpc, control_rpc::connection_object &object) : m_rpc(rpc), m_object(object) {}
    const string_map &options() const override { return m_object.info; }
    bool password_authenticated() const override { return m_object.password_authenticated(); }
    std::string scope() const override { return m_object.scope; }
    bool notified() const override { return m_object.notification_sent; }
    void send_notification(const string_map &data, const std::string &kind) override
    {
        m_object.send_notification(m_rpc, data, kind);
    }
    std::string object_id() const override { return m_object.key; }
    upload_items &uploads() override { return m_object.files; }

private:
    control_rpc &m_rpc;
    control_rpc::connection_object &m_object;
};

std::string lower_hex_md5(const std::string &text)
{
    std::string hex = xstd::hexcode(mirn::get_md5(text));
    for (char &c : hex)
        c = char(std::tolower((unsigned char)c));
    return hex;
}

// Requests without a client object use the connection's own uploads; they
// are kept per grid, whose id names them, for the process's life. The
// connections of one grid (an old one still serving while its relay is
// replaced) share that state: a request holds its grid's mutex from the
// moment it fills the state in until its reply is made.
struct grid_files {
    std::mutex mutex;
    file_connection state;
};

grid_files &own_state(control_rpc &rpc)
{
    static std::mutex mutex;
    static auto *const by_grid = new std::map<std::string, std::unique_ptr<grid_files>>;
    const std::string id = lower_hex_md5(rpc.definition.get_grid_id());
    std::lock_guard<std::mutex> guard(mutex);
    std::unique_ptr<grid_files> &slot = (*by_grid)[id];
    if (!slot) {
        slot = std::make_unique<grid_files>();
        slot->state.own_id = id;
    }
    return *slot;
}

} // namespace

mirn::netbuf run_file_packet(control_rpc &rpc, control_rpc::connection_object *client, mirn::netbuf request,
                             const std::string &stream)
{
    grid_files &grid = own_state(rpc);
    std::lock_guard<std::mutex> serving(grid.mutex);
    file_connection &state = grid.state;
    state.definition = rpc.definition;
    state.log_name = rpc.get_log_name("control_rpc: fil");
    {
        std::lock_guard<mirn::rec_mutex> l(rpc.mutex);
        state.server_protocols = rpc.module_protocol;
    }
    std::unique_ptr<client_view> view;
    if (client)
        view = std::make_unique<client_view>(rpc, *client);
    file_reply reply;
    try {
        reply = file_packet(state, view.get(), request, stream);
    } catch (const file_failure &f) {
        jox::control_rpc::rpc_request_failure failure;
        failure.scope = f.method;
        failure.message = f.message;
        failure.auth_failure = f.auth_failure;
        failure.clear_client = f.clear_client;
        throw failure;
    }
    if (reply.later)
        throw jox::control_rpc::rpc_send_later{reply.pending};
    return reply.data;
}

void install_file_module()
{
    control_rpc::g_request_modules.file_packet = &run_file_packet;
    control_rpc::g_request_modules.file_shares = [](const std::string &stream) { return file_shares(stream); };
}

} // namespace qel_jox
