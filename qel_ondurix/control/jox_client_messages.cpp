// Relayed client messages ("data"): the session-start road of an operator's
// client, and the answers of a remote computer when this program is the
// client.
#include "jox_client_object.h"
#include "jox_control_internal.h"
#include "jox_save_event.h"

#include <mirn-rpt/app/tztime.h>
#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <ctime>
#include <vector>

namespace qel_jox {

flag::item flag_report_capabilities("2017-12-11 report protocol capabilities", false);

namespace {

const char tag[] = "control_rpc";

std::string joined(const std::vector<std::string> &items, const char *separator)
{
    std::string out;
    for (const std::string &i : items) {
        if (!out.empty())
            out += separator;
        out += i;
    }
    return out;
}

std::string timezone_now()
{
    try {
        return mirn::tztime::current_system_timezone(true);
    } catch (...) {
        return std::string();
    }
}

template <class T>
void push(mirn::netbuf &p, const T &value)
{
    mirn_packet<T>::push(p, value);
}
void push(mirn::netbuf &p, const char *text) { mirn_packet<std::string>::push(p, std::string(text)); }

} // namespace

bool is_server_settings(const std::string &key, const std::string &value)
{
    std::vector<std::string> grids;
    try {
        xstd::list_config_keys_ex(xstd::system, "Grid", grids);
    } catch (...) {
        return false;
    }
    for (const std::string &name : grids) {
        try {
            connection_def def(xstd::system);
            def.init({{"grid_conf", name}});
            if (def.get_grid_id().empty() || !def.get_enabled())
                continue;
            string_map settings;
            def.get_grid_setting_map("Qel Ondurix::srv_settings", settings);
            if (xstd::take(settings, key) == value)
                return true;
        } catch (...) {
        }
    }
    return false;
}

void control_rpc::send_progress(const std::string &peer, const std::string &text, const string_list *list)
{
    try {
        client_ref client = get_client_object(peer);
        if (!client || !mirn::supports_protocol(xstd::take(client->info, std::string("client_version")), "4"))
            return;
        mirn::netbuf body;
        if (list)
            push(body, *list);
        push(body, text);
        push(body, "status");
        co_send_2_jox_cli(peer, body, mirn::netbuf());
    } catch (...) {
    }
}

void control_rpc::message(const std::string &peer, bool from_client, mirn::netbuf &body, mirn::netbuf &info_packet,
                          mirn::netbuf &extra_packet)
{
    std::string command;
    mirn_packet<std::string>::pop(body, command);
    string_map info, extra;
    pop_optional(info_packet, info);
    if (!extra_packet.empty())
        pop_optional(extra_packet, extra);
    jox_log(tag, "new message %1% from %2%(%3%)", command, peer, from_client);

    mirn::netbuf reply;
    if (!from_client) {
        const std::string version = xstd::take(info, std::string("client_version"));
        if (command == "password") {
            string_map challenge;
            pop_optional(body, challenge);
            bool show = true;
            pop_optional(body, show);
            if (mirn::supports_protocol(version, "3")) {
                const bool select = show && mirn::supports_protocol(version, "6");
                deliver([&](control_rpc_notification &n) { n.show_custom_options(select); });
            }
            deliver([&](control_rpc_notification &n) { n.jox_password(peer, challenge); });
        } else if (command == "getcode") {
            deliver([&](control_rpc_notification &n) { n.get_code(peer); });
        } else if (command == "send_start") {
            std::string result;
            pop_optional(body, result);
            jox_log(tag, "starting QelLight returned %1%", result);
            if (result != "ok")
                deliver([&](control_rpc_notification &n) {
                    n.handle_error_code("remote_msg", {"qel_jox", "Remote computer cannot start Qel Light Client."});
                });
        } else if (command == "connect_info") {
            std::vector<string_map> list;
            bool wait_options = false, pending = false;
            if (pop_optional(body, list) && pop_optional(body, wait_options))
                pop_optional(body, pending);
            deliver([&](control_rpc_notification &n) { n.connect_info(peer, list, wait_options); });
        } else if (command == "disabled") {
            deliver([&](control_rpc_notification &n) {
                n.handle_error_code("remote_msg",
                                    {"qel_jox", "Remote computer has remote access service temporarilly disabled."});
            });
        } else if (command == "message" || command == "status") {
            std::string text;
            mirn_packet<std::string>::pop(body, text);
            string_list args = {"qel_jox", text}, list;
            if (pop_optional(body, list))
                args = list;
            if (command == "message") {
                jox_log(tag, "message: %1%", joined(args, ","));
                deliver([&](control_rpc_notification &n) { n.handle_error_code("remote_msg", args); });
            } else {
                deliver([&](control_rpc_notification &n) { n.add_progress(args); });
            }
        } else if (command == "disconnect") {
            broken();
        }
        return;
    }

    // From a client: one history record per decision.
    save_event record(command, definition, true);
    info["session"] = peer;
    record.info(info);
    client_ref client = get_client_object(peer);
    if (!client && command != "disconnect") {
        bool may = !mirn::supports_protocol(module_protocol, "6");
        if (!may && definition.location == xstd::system) {
            string_set granted;
            definition.load_jox_clients(granted);
            const std::string co_id = xstd::take(info, std::string("co_id"));
            may = !co_id.empty() && granted.count(co_id) > 0;
        }
        if (may) {
            client = add_client_object(peer, info, true);
            if (flag_report_capabilities.enabled() && mirn::supports_protocol(module_protocol, "9")) {
                bool headless = false;
                try {
                    const std::string own =
                        definition.get_jox_client_option_tree(client->co_id(), "allow_headless");
                    headless = own.empty() ? is_server_settings("allow_headless", "1") : own == "true";
                } catch (...) {
                    headless = false;
                }
                string_set caps;
                if (headless)
                    caps = {"headless", "headless_ssh"};
                jox_log(tag, "sending caps [%1%]", joined(std::vector<std::string>(caps.begin(), caps.end()), ","));
                mirn::netbuf body_caps;
                push(body_caps, caps);
                push(body_caps, "proto_info");
                try {
                    co_send_2_jox_cli(peer, body_caps, mirn::netbuf());
                } catch (...) {
                }
            }
        }
    }
    if (command == "disconnect") {
        bool answer = false;
        pop_optional(body, answer);
        if (answer)
            push(reply, "disconnect");
    }
    auto refuse_disabled = [&] {
        push(reply, "disabled");
        record.fields["status"] = "failed";
        record.fields["reason"] = "disabled";
    };
    auto send_reply = [&] {
        if (!reply.empty())
            co_send_2_jox_cli(peer, reply, mirn::netbuf());
    };
    if (!client) {
        if (command != "disconnect")
            refuse_disabled();
        send_reply();
        return;
    }
    record.info(client->info);
    if (definition.get_jox_client_option("", "desktop_sharing") == "false") {
        if (command != "disconnect")
            refuse_disabled();
        else
            remove_client_object(peer);
        send_reply();
        return;
    }

    if (command == "disconnect") {
        remove_client_object(peer);
        string_map mail = client->info;
        mail["co_id"] = peer;
        mail["timezone"] = timezone_now();
        client->send_notification(*this, mail, "failed_desktop");
    } else if (command == "get_connect_info") {
        deliver([&](control_rpc_notification &n) { n.connect_object(peer, true); });
        if (check_authentication(*client, body, reply, record))
            add_connect_info_reply(reply);
    } else if (command == "connect") {
        try {
            deliver([&](control_rpc_notification &n) { n.connect_object(peer, true); });
            mirn::netbuf refusal;
            const bool ok = check_authentication(*client, body, refusal, record);
            if (ok) {
                if (client->consent_pending) {
                    mirn::global_lock l;
                    consent_waits()[client->co_id()] = static_cast<int64_t>(::time(nullptr));
                }
                client->options.clear();
                client->code_asked = false;
                bool wait_options = false;
                pop_optional(body, wait_options);
                if (wait_options) {
                    send_progress(peer, "Waiting for connect options ...", nullptr);
                } else {
                    client->options.received = true;
                    const string_map user_info = client->info;
                    const std::string session = client->options.session;
                    deliver([&](control_rpc_notification &n) { n.can_start_light(peer, user_info, session); });
                }
                push(reply, client->consent_pending);
                push(reply, wait_options);
                add_connect_info_reply(reply);
            } else {
                push(reply, false);
                reply.append(refusal);
            }
        } catch (const mirn::exception &e) {
            jox_log(tag, "exception caught while processing connect command: %1%", e.description());
        } catch (...) {
            jox_log(tag, "unknown exception caught while processing connect command");
        }
    } else if (!client->authenticated) {
        push(reply, client->challenge);
        push(reply, "password");
        record.fields["status"] = "failed";
        record.fields["reason"] = "auth";
    } else if (command == "connect_continue") {
        if (!client->options.received) {
            client->options.received = true;
            client->options.continued = true;
            mirn_packet<std::string>::pop(body, client->options.session);
            mirn_packet<string_set>::pop(body, client->options.options);
            if (client->info.count("user_consent"))
                client->options.session.clear();
            const string_map user_info = client->info;
            const std::string session = client->options.session;
            deliver([&](control_rpc_notification &n) { n.can_start_light(peer, user_info, session); });
        }
    } else if (command == "code") {
        // Only the code asked for counts; one sent before ("getcode" follows
        // the local user's consent) leaves the client as it was, so that it
        // can still send the code once it is asked.
        if (!client->code_asked) {
            record.fields["status"] = "failed";
            record.fields["reason"] = "protocol";
            jox_log(tag, "protocol error: received code without user consenting");
            return;
        }
        client->authenticated = false;
        client->code_asked = false;
        std::string code;
        if (!pop_optional(body, code)) {
            jox_log(tag, "failed to pop session code, aborting");
            return;
        }
        std::string client_link, client_args_old, session_name, client_args, choice, unused;
        bool use_program = false;
        pop_optional(body, client_link) && pop_optional(body, use_program) && pop_optional(body, client_args_old) &&
            pop_optional(body, session_name) && pop_optional(body, client_args) && pop_optional(body, choice) &&
            pop_optional(body, unused);
        if (!client->options.received) {
            record.fields["status"] = "failed";
            record.fields["reason"] = "protocol";
            jox_log(tag, "protocol error: connect options not received");
            return;
        }
        if (client->options.continued && choice != client->options.session)
            jox_log(tag, "possible bug with wts_session options: %1% code: %2%", client->options.session, choice);
        client->options.session = choice;
        if (client->native_auth) {
            client->info["native_auth"] = "true";
            record.fields["auth"] = "native";
        } else if (client->info.count("user_consent")) {
            record.fields["auth"] = "consent";
        }
        // The session start attaches to no session the client named: the
        // choice is logged above and dropped on every road.
        client->options.clear();
        record.fields["code"] = code;
        if (!use_program)
            record.fields["client_link"] = client_link;
        if (!client_args.empty())
            record.fields["client_args"] = client_args;
        if (!client_args_old.empty())
            record.fields["client_args_old"] = client_args_old;
        record.fields["use_program"] = use_program ? "true" : "false";
        record.fields["status"] = "ok";
        const std::string co_id = client->co_id();
        const std::string recording = definition.get_jox_client_option_tree(co_id, "recording_path");
        if (!recording.empty())
            record.fields["recording"] = recording;
        record.fields["black_screen"] =
            definition.get_jox_client_option_tree(co_id, "black_screen") == "true" ? "true" : "false";
        if (notify_object()) {
            string_map mail = client->info;
            mail["code"] = code;
            mail["session"] = session_name;
            mail["co_id"] = peer;
            mail["timezone"] = timezone_now();
            client->send_notification(*this, mail, "desktop_sharing");
            const string_map user_info = client->info;
            const std::string server = xstd::take(extra, std::string("server_address"));
            deliver([&](control_rpc_notification &n) {
                n.use_code(peer, user_info, code, client_link, client_args_old, client_args, std::string(), server);
            });
        }
    } else {
        record.fields["status"] = "failed";
        record.fields["reason"] = "unknown";
    }
    try {
        send_reply();
    } catch (...) {
    }
}

} // namespace qel_jox
