// The requests a control connection sends for the Qt side while a session
// is set up: to an operator's client (getcode, the start's result), to a
// remote computer (connect, code), the user-store login and the downloads
// of programs, icons and action packages.
#include "jox_client_object.h"
#include "jox_control_internal.h"
#include "jox_mux_struct.h"
#include "jox_save_event.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/programs.h>
#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/net/util_sock.h>

#include <ctime>

namespace qel_jox {

namespace {

const char tag[] = "control_rpc";

mirn::netbuf body_of(std::initializer_list<std::string> pushed)
{
    mirn::netbuf p;
    for (const std::string &s : pushed)
        mirn_packet<std::string>::push(p, s);
    return p;
}

} // namespace

std::string icon_file_name(const string_map &) { return std::string(); }

void control_rpc::send_get_code(const std::string &client)
{
    client_ref object = get_client_object(client);
    if (!object)
        throw mirn::exception::function("send_get_code");
    if (object->consent_pending) {
        mirn::global_lock l;
        consent_waits().erase(object->co_id());
    }
    object->consent_pending = false;
    // Before the request goes out: the client may answer at once.
    object->code_asked = true;
    co_send_2_jox_cli(client, body_of({"getcode"}), mirn::netbuf());
}

void control_rpc::send_light_start(const std::string &client, const std::string &error)
{
    const std::string status = error.empty() ? "ok" : "failed";
    try {
        if (client_ref object = get_client_object(client)) {
            if (object->consent_pending && !error.empty()) {
                mirn::global_lock l;
                auto it = consent_waits().find(object->co_id());
                if (it != consent_waits().end())
                    it->second = static_cast<int64_t>(::time(nullptr));
            }
            try {
                if (!error.empty() &&
                    mirn::supports_protocol(xstd::take(object->info, std::string("client_version")), "2"))
                    co_send_2_jox_cli(client, body_of({error, "message"}), mirn::netbuf());
                else
                    co_send_2_jox_cli(client, body_of({status, "send_start"}), mirn::netbuf());
            } catch (...) {
            }
        }
    } catch (...) {
    }
    try {
        co_save_jox_event(client, "light", status);
    } catch (...) {
    }
    try {
        remove_client_object(client);
    } catch (...) {
    }
}

bool control_rpc::send_login(const std::string *user, const std::string *password)
{
    std::string name, secret, server;
    try {
        name = user ? *user : definition.get_user();
        secret = password ? *password : definition.get_user_password();
        server = definition.get_server();
    } catch (...) {
    }
    if (!name.empty() && !secret.empty()) {
        jox_log(tag, "login with %1%", name);
        try {
            co_login_plaintext(server, name, secret);
            return true;
        } catch (const mirn::exception &e) {
            jox_log(tag, "login not sent: %1%", e.description());
        }
    } else {
        jox_log(tag, "no password provided");
    }
    mirn::netbuf nothing;
    status_failed("login", nothing);
    return false;
}

void control_rpc::start_light(const std::string &remote)
{
    string_map options;
    options["chmd5_one"] = "true";
    std::string macs;
    try {
        for (const std::string &mac : mirn::get_nifs_hw()) {
            if (!macs.empty())
                macs += ";";
            macs += mac;
        }
    } catch (...) {
    }
    options["filter_MAC"] = macs;
    jox::control_rpc_client_imp link(remote, mirn::refc_obj<jox::control_rpc>(this));
    if (code_sent) {
        code_sent = false;
        link.co_clean_connect(false);
    }
    link.co_authenticate(options, true);
}

void control_rpc::send_code(const std::string &remote, const std::string &code, const std::string &session_value,
                            const std::string &client_arg1, const std::string &client_arg2,
                            const std::string &server_address)
{
    if (remote.empty())
        return;
    code_sent = true;
    std::string boot, boot_custom;
    {
        std::lock_guard<mirn::rec_mutex> l(mutex);
        boot = xstd::take(domain_settings, std::string("light::client_boot"));
        boot_custom = xstd::take(domain_settings, std::string("light::client_boot_custom"));
    }
    jox::control_rpc_client_imp link(remote, mirn::refc_obj<jox::control_rpc>(this));
    link.co_send_code(code, session_value, client_arg1, client_arg2, server_address, boot, boot_custom);
}

namespace {

// This grid's relay record with its download channel, its multiplexer and
// our control channel, read under the global lock (a broken relay swaps
// the multiplexer out under it); with a name, downloads of that name are
// routed to our channel when both channels exist.
struct download_channels {
    mirn::object<mux_struct> relay;
    mirn::object<mirn::rptMux> mux;
    int64_t programs = -1;
    int64_t own = -1;
};

download_channels download_route(const connection_def &definition, const int64_t &channel, const std::string *name)
{
    download_channels route;
    mirn::global_lock l;
    route.relay = mux_struct::get_mux_server(definition, false);
    if (route.relay) {
        route.programs = route.relay->programs_channel;
        route.mux = route.relay->mux;
    }
    route.own = channel;
    if (name && route.relay && route.programs != -1 && route.own != -1)
        route.relay->download_routes[*name] = route.own;
    return route;
}

} // namespace

void control_rpc::co_get_icon(const std::string &co_id, const std::string &name)
{
    jox_log(tag, "starting icon download %1%", co_id);
    const download_channels route = download_route(definition, channel, &name);
    const mirn::object<mux_struct> &relay = route.relay;
    const int64_t programs = route.programs, own = route.own;
    if (relay && programs != -1 && own != -1) {
        ico_get_icon(co_id, programs);
        return;
    }
    jox_log(tag, "no download channel established %1%,%2%", programs, own);
    stop();
}

void control_rpc::co_programs_start(const std::string &name, const std::string &client, const string_map &options,
                                    bool signed_format)
{
    jox_log(tag, "starting program download %1%", name);
    const download_channels route = download_route(definition, channel, &name);
    const mirn::object<mux_struct> &relay = route.relay;
    const int64_t programs = route.programs, own = route.own;
    if (relay && programs != -1 && own != -1) {
        ico_programs_start(name, programs, client, options, signed_format);
        return;
    }
    send_light_start(client, "Failed to download Qel Light program.");
    missing_channels(relay.raw());
}

void control_rpc::co_programs_stop(const std::string &name)
{
    jox_log(tag, "stoping program download");
    const download_channels route = download_route(definition, channel, nullptr);
    const mirn::object<mux_struct> &relay = route.relay;
    const int64_t programs = route.programs, own = route.own;
    if (relay && programs != -1 && own != -1) {
        try {
            // Empty once the relay broke: its get() throws.
            route.mux->send(programs, mirn::programs::cancel(name), false);
        } catch (...) {
            jox_log(tag, "failed to cancel download");
        }
        return;
    }
    jox_log(tag, "no download channel established %1%,%2%", programs, own);
    stop();
}

bool control_rpc::co_action_start(const std::string &name, const std::string &key)
{
    jox_log(tag, "starting action download %1%", name);
    mirn::object<mux_struct> relay;
    mirn::object<mirn::rptMux> mux;
    int64_t actions = -1;
    {
        mirn::global_lock l;
        relay = mux_struct::get_mux_server(definition, false);
        if (relay) {
            actions = relay->actions_channel;
            mux = relay->mux;
        }
        if (relay && actions != -1)
            relay->action_downloads[name] = key;
    }
    if (!relay) {
        missing_channels(nullptr);
        return false;
    }
    if (actions == -1)
        return false;
    try {
        // Empty once the relay broke: its get() throws.
        mux->send(actions, mirn::actions::start_download(name, 0), false);
    } catch (const mirn::exception &e) {
        jox_log(tag, "action download not started: %1%", e.description());
        return false;
    }
    return true;
}

} // namespace qel_jox
