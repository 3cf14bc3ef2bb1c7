#include "control_rpc.h"

#include <mirn-rpt/core/packet.h>

namespace qel {

using mirn::netbuf;

control_rpc::exception::exception(int32_t code, std::string message)
    : mirn::exception("control_rpc error " + std::to_string(code)), code(code), message(std::move(message))
{}

control_rpc::control_rpc(mirn::object<rpc_link> link) : m_link(std::move(link)) {}

control_rpc::~control_rpc()
{
    try {
        if (m_link)
            m_link->disconnect();
    } catch (...) {
    }
}

netbuf control_rpc::request(netbuf fields, int64_t number)
{
    mirn_packet<long long>::push(fields, number);
    return fields;
}

netbuf control_rpc::wait(const netbuf &payload)
{
    mirn::object<rpc_link> link = m_link;
    try {
        return link->call(payload, m_timeout_ms);
    } catch (mirn::exception &e) {
        if (e.description().find("timeout") == std::string::npos)
            throw;
    }
    // A relay that never answers is as good as a broken one: the road and
    // every other caller waiting on it get their transport failure now.
    try {
        link->disconnect();
    } catch (...) {
    }
    throw mirn::exception("cleared");
}

void control_rpc::send(const netbuf &payload)
{
    mirn::object<rpc_link> link = m_link;
    link->async_call(payload);
}

void control_rpc::unpack_and_throw(netbuf &reply)
{
    long long code = 0;
    mirn_packet<long long>::pop(reply, code);
    std::string message;
    if (!reply.empty())
        mirn_packet<std::string>::pop(reply, message);
    throw exception(int32_t(code), message);
}

void control_rpc::void_exception(netbuf &reply)
{
    long long status = 0;
    mirn_packet<long long>::pop(reply, status);
    if (status == 2)
        return;
    if (status == 1)
        unpack_and_throw(reply);
    throw exception(E_PROTOCOL, std::string());
}

void control_rpc::val_exception(netbuf &reply)
{
    long long status = 0;
    mirn_packet<long long>::pop(reply, status);
    if (status == 3)
        return;
    if (status == 1)
        unpack_and_throw(reply);
    throw exception(E_PROTOCOL, std::string());
}

void control_rpc::co_language(const std::string &language)
{
    netbuf f;
    mirn_packet<std::string>::push(f, language);
    send(request(f, n_language));
}

void control_rpc::co_check_graceful() { send(request(netbuf(), n_check_graceful)); }

std::vector<control_rpc::string_map> control_rpc::co_get_plugins()
{
    netbuf reply = wait(request(netbuf(), n_get_plugins));
    val_exception(reply);
    std::vector<string_map> out;
    mirn_packet<std::vector<string_map>>::pop(reply, out);
    return out;
}

void control_rpc::co_close_session()
{
    netbuf reply = wait(request(netbuf(), n_close_session));
    void_exception(reply);
}

void control_rpc::co_network_interfaces(const std::vector<std::string> &addresses)
{
    netbuf f;
    mirn_packet<std::vector<std::string>>::push(f, addresses);
    send(request(f, n_network_interfaces));
}

void control_rpc::co_get_session_info(string_map &info)
{
    netbuf reply = wait(request(netbuf(), n_get_session_info));
    val_exception(reply);
    netbuf value;
    mirn_packet<netbuf>::pop(reply, value);
    mirn_packet<string_map>::pop(value, info);
}

std::string control_rpc::co_resolve_session2(const std::string &code, std::string &sid_string,
                                             std::string &key_string, uint64_t &channel_seq, std::string &extra)
{
    netbuf f;
    if (!sid_string.empty() && !key_string.empty()) {
        mirn_packet<std::string>::push(f, std::string());
        mirn_packet<std::string>::push(f, sid_string);
        mirn_packet<std::string>::push(f, key_string);
    } else {
        mirn_packet<std::string>::push(f, code);
        mirn_packet<std::string>::push(f, std::string());
        mirn_packet<std::string>::push(f, std::string());
    }
    netbuf reply = wait(request(f, n_resolve_session2));
    val_exception(reply);
    netbuf value;
    mirn_packet<netbuf>::pop(reply, value);
    std::string redirect, key, sid, more;
    unsigned long long seq = 0;
    mirn_packet<std::string>::pop(value, redirect);
    mirn_packet<std::string>::pop(value, key);
    mirn_packet<std::string>::pop(value, sid);
    mirn_packet<unsigned long long>::pop(value, seq);
    mirn_packet<std::string>::pop(value, more);
    // Nothing is stored before the whole reply has been read.
    key_string = key;
    sid_string = sid;
    channel_seq = seq;
    extra = more;
    return redirect;
}

void control_rpc::co_send_connection_data(const string_map &data)
{
    netbuf f;
    mirn_packet<string_map>::push(f, data);
    send(request(f, n_send_connection_data));
}

std::string control_rpc::co_i_am_client3(const std::string &sid_string, const std::string &key_string)
{
    netbuf f;
    mirn_packet<std::string>::push(f, std::string());
    mirn_packet<std::string>::push(f, sid_string);
    mirn_packet<std::string>::push(f, key_string);
    netbuf reply = wait(request(f, n_i_am_client3));
    val_exception(reply);
    netbuf value;
    mirn_packet<netbuf>::pop(reply, value);
    std::string redirect;
    mirn_packet<std::string>::pop(value, redirect);
    return redirect;
}

void control_rpc::co_features_unknown(const std::set<std::string> &names)
{
    netbuf f;
    mirn_packet<std::set<std::string>>::push(f, names);
    send(request(f, n_features_unknown));
}

void control_rpc::ping()
{
    mirn::object<rpc_link> link = m_link;
    link->ping();
}

} // namespace qel
