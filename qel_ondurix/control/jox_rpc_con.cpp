#include "jox_rpc_con.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/relay/rpt_mux.h>

namespace jox {

using mirn::netbuf;

namespace {

const mirn::errlog g_send_log("jox::mux_transport_sink::send");
const mirn::errlog g_recv_log("jox::control_rpc::recv");

class global_lock {
public:
    global_lock() { mirn::mirn_lock(); }
    ~global_lock() { unlock(); }
    void unlock()
    {
        if (m_held) {
            m_held = false;
            mirn::mirn_unlock();
        }
    }

private:
    bool m_held = true;
};

// Fields pushed in the order given; the command name goes last.
class builder {
public:
    template <class T>
    builder &operator()(const T &value)
    {
        mirn_packet<T>::push(m_packet, value);
        return *this;
    }
    builder &operator()(const char *text) { return (*this)(std::string(text)); }
    netbuf &packet() { return m_packet; }

private:
    netbuf m_packet;
};

// What a log line may say of a packet: its command and its length.
std::string describe(const netbuf &packet)
{
    std::string copy = packet.to_string();
    std::string command = "?";
    try {
        mirn_packet<std::string>::pop(copy, command);
    } catch (const mirn::exception &) {
    }
    return command + " (" + std::to_string(packet.size()) + " bytes)";
}

mirn::thread_pool &disconnect_pool()
{
    // Kept for the process's life: a delayed disconnect may be due at exit.
    static mirn::thread_pool *pool = new mirn::thread_pool(2, 100, mirn::thread::normal);
    return *pool;
}

int64_t schedule_on_pool(int64_t ms, const mirn::runnable &task)
{
    int64_t id = -1;
    mirn::schedule_task_executor(&id, mirn::relative_time() + ms, mirn::task_at, disconnect_pool().as_executor(),
                                 task);
    return id;
}

uint32_t front_length(const netbuf &buffer)
{
    unsigned char b[4];
    buffer.copy_front(reinterpret_cast<char *>(b), 4);
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

} // namespace

mux_transport_sink::disconnect_clock mux_transport_sink::g_clock = {&schedule_on_pool, &mirn::cancel_task};

mux_transport_sink::mux_transport_sink() = default;
mux_transport_sink::~mux_transport_sink() = default;

void mux_transport_sink::mux_send(int64_t ch, const netbuf &frame)
{
    mirn::object<mirn::rptMux> m = mux;
    m.get();
    m->send(ch, frame, false);
}

void mux_transport_sink::mux_disconnect()
{
    mirn::object<mirn::rptMux> m;
    {
        global_lock l;
        m = mux;
    }
    m->disconnect();
}

void mux_transport_sink::_send(const netbuf &packet)
{
    global_lock l;
    if (channel == -1)
        g_send_log.log(0, (mirn::fmt("invalid channel while sending %1%") % describe(packet)).str());
    mux_send(channel, mirn::packetize(packet));
}

void mux_transport_sink::disconnect()
{
    {
        global_lock l;
        active = false;
        const int64_t task = disconnect_task;
        disconnect_task = -1;
        if (task > 0) {
            try {
                g_clock.cancel(task);
            } catch (...) {
            }
        }
    }
    try {
        mux_disconnect();
    } catch (...) {
    }
}

void mux_transport_sink::disconnect(long seconds)
{
    global_lock l;
    active = false;
    if (disconnect_task != -1)
        return;
    mirn::refc_obj<mux_transport_sink> self(this);
    disconnect_task = g_clock.schedule(int64_t(seconds) * 1000, mirn::runnable::make([self] {
        {
            global_lock inner;
            self->disconnect_task = -1;
        }
        self->disconnect();
    }));
}

void mux_transport_sink::ioctl(const std::string &command, std::string &inout) { mux_ioctl(command, inout); }

void mux_transport_sink::mux_ioctl(const std::string &request, std::string &answer)
{
    mirn::object<mirn::rptMux> m;
    {
        global_lock l;
        m = mux;
    }
    m->ioctl(request, answer);
}

// Connect messages.

void rpc_connect_light::co_authenticate(const string_map &options, bool flag)
{
    builder b;
    b(flag)("")("1-9")(options)("connect");
    send(b.packet(), netbuf());
}

void rpc_connect_light::co_send_code(const std::string &code, const std::string &word2,
                                     const std::string &client_arguments, const std::string &session_id,
                                     const std::string &server_address, const std::string &boot,
                                     const std::string &boot_custom)
{
    builder b;
    b(server_address)(session_id)(client_arguments)(word2)(boot_custom)(true)(boot)(code)("code");
    builder extra;
    if (!server_address.empty())
        extra(string_map{{"server_address", server_address}});
    send(b.packet(), extra.packet());
}

void rpc_connect_light::co_clean_connect(bool flag)
{
    builder b;
    if (flag)
        b(true);
    b("disconnect");
    send(b.packet(), netbuf());
}

control_rpc_client_imp::control_rpc_client_imp(std::string remote_id, mirn::refc_obj<control_rpc> rpc)
    : m_remote_id(std::move(remote_id)), m_rpc(std::move(rpc))
{
}

void control_rpc_client_imp::send(const netbuf &message, const netbuf &extra)
{
    m_rpc->co_send_2_jox_srv(m_remote_id, message, extra);
}

// The protocol.

control_rpc::control_rpc() = default;
control_rpc::~control_rpc() = default;

const std::string &control_rpc::module_name()
{
    static const std::string name = "QEL_JOX";
    return name;
}

void control_rpc::received(const netbuf &data)
{
    if (m_failed)
        return;
    recv_buffer.append(data);
    for (;;) {
        if (recv_buffer.size() >= 4 && front_length(recv_buffer) > max_packet) {
            g_recv_log.log(0, (mirn::fmt("packet too long %1%, limit %2%") % front_length(recv_buffer) % max_packet).str());
            m_failed = true;
            recv_buffer.clear();
            try {
                co_stop(2);
            } catch (...) {
            }
            return;
        }
        netbuf packet;
        if (!mirn::depacketize(&recv_buffer, packet))
            return;
        recv(std::move(packet));
        if (m_failed)
            return;
    }
}

void control_rpc::answered(const std::string &command)
{
    if (command == "notify_change" || command == "domain_data")
        return;
    int32_t now = pending_requests.load();
    while (now > 0 && !pending_requests.compare_exchange_weak(now, now - 1)) {
    }
}

void control_rpc::recv(netbuf packet)
{
    try {
        std::string kind;
        mirn_packet<std::string>::pop(packet, kind);
        if (kind == "rpc2") {
            netbuf reply = rpc_packet(packet);
            if (!reply.empty())
                _send(reply);
        } else if (kind == "ok" || kind == "error" || kind == "notify") {
            std::string command;
            mirn_packet<std::string>::pop(packet, command);
            if (kind != "notify")
                answered(command);
            if (kind == "error")
                status_failed(command, packet);
            else
                status_ok(command, packet);
        } else if (kind == "data") {
            bool flag = false;
            std::string source;
            netbuf body, extra, third;
            mirn_packet<bool>::pop(packet, flag);
            mirn_packet<std::string>::pop(packet, source);
            mirn_packet<netbuf>::pop(packet, body);
            try {
                mirn_packet<netbuf>::pop(packet, extra);
                mirn_packet<netbuf>::pop(packet, third);
            } catch (const mirn::exception &) {
                // Older peers send fewer parts.
            }
            message(source, flag, body, extra, third);
        } else if (kind == "stop_connection") {
            disconnect();
        } else {
            g_recv_log.log(0, (mirn::fmt("unknown message %1%") % kind).str());
            m_failed = true;
            co_stop(2);
        }
        return;
    } catch (const mirn::exception &e) {
        g_recv_log.log(0, (mirn::fmt("exception: %1%") % e.description()).str());
    } catch (...) {
        g_recv_log.log(0, "unhandled exception");
    }
    m_failed = true;
    try {
        co_stop(2);
    } catch (...) {
    }
}

void control_rpc::send(const netbuf &packet, bool count)
{
    _send(packet);
    if (count)
        ++pending_requests;
}

void control_rpc::request(const netbuf &packet) { send(packet, true); }

void control_rpc::co_ping()
{
    {
        global_lock l;
        if (channel == -1)
            return;
    }
    builder b;
    request(b("ping").packet());
}

void control_rpc::co_login_plaintext(const std::string &server, const std::string &user, const std::string &password)
{
    builder b;
    request(b(server)(user)(password)("login").packet());
}

void control_rpc::co_send_protocol(const std::string &version)
{
    builder b;
    request(b(mirn::platform())(version)("1-9")("5-9,12-26,28")("protocol").packet());
}

void control_rpc::co_set_language(const std::string &language)
{
    builder b;
    request(b(language)("language").packet());
}

void control_rpc::co_update_session_token(const std::string &token)
{
    builder b;
    request(b(token)("update_token").packet());
}

void control_rpc::co_register_computer(const std::string &id, const string_map &info, bool service_mode,
                                       const string_set &clients, bool reassign)
{
    builder b;
    request(b(reassign)(clients)(service_mode)(info)(id)("register").packet());
}

void control_rpc::co_grant_computer(const std::string &grantee, const string_map &options)
{
    string_map o = options;
    o["no_notify"] = "true";
    builder b;
    request(b(o)(grantee)("grant").packet());
}

void control_rpc::co_request_new(int n)
{
    builder b;
    request(b(n)("request_new").packet());
}

void control_rpc::co_get_list(int mask)
{
    static const char *const names[] = {"token_list", "srv_list", "cli_list", "user_tags"};
    string_set lists;
    for (int bit = 0; bit < 4; ++bit)
        if (mask & (1 << bit))
            lists.insert(names[bit]);
    builder b;
    request(b(lists)("get_list").packet());
}

void control_rpc::co_get_list_srv(const string_map &options)
{
    builder b;
    request(b(options)("get_list_srv").packet());
}

void control_rpc::co_update_grant_list(const string_set &grants)
{
    builder b;
    request(b(grants)("update_grant_list").packet());
}

void control_rpc::co_update_connection(const std::string &id, const string_map &options)
{
    builder b;
    request(b(options)(id)("update_connection").packet());
}

void control_rpc::co_revoke_grant_list(const string_set &grants)
{
    builder b;
    request(b(grants)("remove_grant_list").packet());
}

void control_rpc::co_stop(long seconds)
{
    try {
        builder b;
        _send(b("stop_connection").packet());
        disconnect(seconds);
    } catch (...) {
        disconnect();
    }
}

void control_rpc::co_get_translations(const std::string &format_version, const std::string &sequence)
{
    builder b;
    request(b(sequence)(format_version)("Qel Ondurix")("get_translations").packet());
}

void control_rpc::co_send_session_start(const std::string &client, const std::string &word2, const std::string &word3)
{
    builder b;
    request(b(word3)(word2)(client)("session_start").packet());
}

void control_rpc::co_send_2_jox_srv(const std::string &id, const netbuf &message, const netbuf &extra)
{
    builder b;
    send(b(extra)(message)(id)("data_2_srv").packet());
}

void control_rpc::co_send_2_jox_cli(const std::string &id, const netbuf &message, const netbuf &extra)
{
    builder b;
    send(b(extra)(message)(id)("data_2_cli").packet());
}

void control_rpc::notify_session_email(const string_set &kinds, const string_map &options, const string_set &events)
{
    builder b;
    request(b(events)(options)(kinds)("notify_email").packet());
}

void control_rpc::notify_action_status(const std::string &id, const string_map &status)
{
    builder b;
    request(b(status)(id)("action_status").packet());
}

void control_rpc::co_resolve_code(const std::string &code)
{
    builder b;
    request(b(code)("resolve_code").packet());
}

void control_rpc::co_invitation_email(const string_map &fields)
{
    builder b;
    if (!fields.empty())
        b(fields);
    request(b("invitation_email").packet());
}

void control_rpc::co_has_access(const std::string &id)
{
    builder b;
    request(b(id)("has_access").packet());
}

void control_rpc::co_on_demand(const std::string &subcommand, netbuf packet)
{
    mirn_packet<std::string>::push(packet, subcommand);
    mirn_packet<std::string>::push(packet, std::string("on_demand"));
    request(packet);
}

void control_rpc::co_programs_list(const std::string &name, const string_map &options, const std::string &tag)
{
    string_map o = options;
    o["name"] = name;
    if (!o.count("platform"))
        o["platform"] = mirn::platform();
    if (!o.count("os_version")) {
        const std::string version = mirn::os_version_osx();
        if (!version.empty())
            o["os_version"] = version;
    }
    builder b;
    request(b(tag)(o)("programs_list_2").packet());
}

void control_rpc::ico_get_icon(const std::string &name, int64_t ch)
{
    builder b;
    request(b(name)(ch)("get_icon").packet());
}

void control_rpc::co_start_qellight(const std::string &remote_id, const string_map &options)
{
    control_rpc_client_imp client(remote_id, mirn::refc_obj<control_rpc>(this));
    client.co_authenticate(options, true);
}

} // namespace jox
