// "rpc2" requests of remote clients: one reply each, now or later, with the
// failure packet for refusals.
#include "jox_client_object.h"
#include "jox_control_internal.h"
#include "jox_save_event.h"

#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/config_store.h>

namespace qel_jox {

namespace {

const char tag[] = "rpc_packet";

template <class T>
void push(mirn::netbuf &p, const T &value)
{
    mirn_packet<T>::push(p, value);
}
void push(mirn::netbuf &p, const char *text) { mirn_packet<std::string>::push(p, std::string(text)); }

void finish(mirn::netbuf &reply, int64_t status, uint64_t id)
{
    push(reply, static_cast<long long>(status));
    push(reply, static_cast<unsigned long long>(id));
    push(reply, "rpc2");
}

mirn::netbuf unknown_command() { throw mirn::exception("Unknown command."); }

} // namespace

control_rpc::request_modules control_rpc::g_request_modules;

mirn::netbuf control_rpc::rpc_packet(mirn::netbuf &rest)
{
    mirn::netbuf reply;
    unsigned long long id = 0;
    mirn_packet<unsigned long long>::pop(rest, id);
    const bool enabled =
        g_server_mode.load() && xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\enabled") == "true";
    std::string stream, command;
    string_map info;
    client_ref client;
    try {
        mirn_packet<std::string>::pop(rest, stream);
        mirn_packet<string_map>::pop(rest, info);
        client = get_client_object(stream);
        if (!client && !stream.empty()) {
            client = add_client_object(stream, info, false);
        } else if (client) {
            for (const auto &[k, v] : info)
                client->info.emplace(k, v);
        }
        mirn_packet<std::string>::pop(rest, command);
        mirn::netbuf payload;
        if (command == "cancel") {
            jox_log(tag, "rpc %1%", command);
            if (stream.empty())
                throw mirn::exception("Missing stream id.");
            remove_client_object(stream);
            client.reset();
            if (g_request_modules.action_cancel)
                g_request_modules.action_cancel(stream);
        } else if (!enabled) {
            throw jox::control_rpc::rpc_request_failure();
        } else if (command == "share_list") {
            if (!g_request_modules.file_shares)
                unknown_command();
            payload = g_request_modules.file_shares(stream);
        } else if (command == "auth" || command == "stream_info") {
            jox_log(tag, "rpc %1%", command);
            if (stream.empty())
                throw mirn::exception("Missing stream id.");
            jox_log(tag, "%1% on stream %2%", command, stream);
            client->info["session"] = stream;
            save_event record(command, definition, true);
            record.info(client->info);
            if (command == "auth") {
                if (!check_authentication(*client, rest, reply, record, auth_roads::password_only)) {
                    jox::control_rpc::rpc_request_failure failure;
                    failure.auth_failure = true;
                    throw failure;
                }
                if (client->scope == "exec" && g_request_modules.action_continue)
                    g_request_modules.action_continue(stream);
            }
            record.fields["status"] = "ok";
        } else if (command == "file") {
            if (!client)
                throw mirn::exception::function("get");
            if (!g_request_modules.file_packet)
                unknown_command();
            payload = g_request_modules.file_packet(*this, client.get(), rest, stream);
        } else if (command == "exec") {
            jox_log(tag, "exec");
            if (stream.empty())
                throw mirn::exception("missing stream id");
            if (!g_request_modules.action_packet)
                unknown_command();
            payload = g_request_modules.action_packet(*this, client.get(), rest, stream);
        } else {
            unknown_command();
        }
        reply = payload;
        finish(reply, 0, id);
        return reply;
    } catch (const jox::control_rpc::rpc_request_failure &failure) {
        jox_log(tag, "rpc failed auth_failure=%1% clear_client=%2%", failure.auth_failure, failure.clear_client);
        if (failure.clear_client) {
            remove_client_object(stream);
            client.reset();
        }
        if (!client && failure.auth_failure) {
            client = add_client_object(stream, info, false);
            if (!failure.scope.empty())
                client->scope = failure.scope;
        }
        if (failure.forget_conn_password) {
            if (!client)
                throw mirn::exception::function("forget_conn_password");
            client->challenge.erase("chmd5_conn");
        }
        if (reply.empty()) {
            if (failure.auth_failure) {
                push(reply, client->challenge);
                push(reply, "password");
            } else if (!failure.message.empty()) {
                push(reply, failure.message);
                push(reply, "message");
            } else {
                push(reply, "disabled");
            }
        }
        {
            save_event record(command, definition, true);
            if (client)
                record.info(client->info);
            if (!stream.empty())
                record.fields["session"] = stream;
            record.fields["status"] = "failed";
            record.fields["reason"] = failure.auth_failure ? "auth" : "disabled";
        }
        const mirn::netbuf encoded = xstd::encode_base64(reply);
        mirn::netbuf packet;
        push(packet, "jox_rpc_error#" + encoded.to_string());
        finish(packet, 1, id);
        return packet;
    } catch (const jox::control_rpc::rpc_send_later &later) {
        mirn::refc_obj<jox::control_rpc> self(this);
        const uint64_t request = id;
        // The answer is sent from the pool, never from the thread that
        // completes it: a module completes it under its own lock, and
        // sending takes the global lock, which the dispatcher holds while it
        // calls the modules.
        mirn::pcall_(
            mirn::scheduler_pool(),
            [self, request](const rpc_result &result) { jox::control_rpc::rpc_packet_forward(self, request, result); },
            mirn::pcatch(mirn::executor::immediate(), later.payload));
        return {};
    } catch (const mirn::exception &e) {
        jox_log(tag, "failure %1%", e.description());
        push(reply, e.description());
    } catch (...) {
        jox_log(tag, "unknown exception");
    }
    finish(reply, 1, id);
    return reply;
}

} // namespace qel_jox

namespace jox {

void control_rpc::rpc_packet_forward(mirn::refc_obj<control_rpc> rpc, uint64_t id, const rpc_result &result)
{
    try {
        mirn::netbuf packet;
        bool failed = false;
        try {
            if (result.tag() == 2) {
                mirn_packet<std::string>::push(packet, result.get<2>().description());
                failed = true;
            } else if (result.tag() == 1) {
                packet = result.get<1>();
            } else {
                failed = true;
            }
        } catch (...) {
            failed = true;
        }
        mirn_packet<long long>::push(packet, failed ? 1 : 0);
        mirn_packet<unsigned long long>::push(packet, static_cast<unsigned long long>(id));
        mirn_packet<std::string>::push(packet, std::string("rpc2"));
        if (rpc)
            rpc->send(packet, false);
    } catch (...) {
    }
}

} // namespace jox
