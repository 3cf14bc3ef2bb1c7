#include "host_session.h"
#include "session_plugins.h"

#include "host_flags.h"
#include "ipc_handler.h"
#include "restart_gui.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/process.h>

#include <platform/console/console_user.h>
#include <platform/logind/logind.h>

#include <unistd.h>

namespace qel_light::host {

const char *const k_smallfootprint_token = "3e7d91c0f2b84a6d0e5c7f19b2d6403c";

namespace {

void host_log(const char *tag, const std::string &text) { mirn::errlog(tag).log(0, text); }

std::atomic<bool> g_published{false};

std::string state_string(const plugin::state &s, const std::string &key)
{
    std::string out;
    return s.state_get(key, out) ? out : std::string();
}

} // namespace

host_process &process_state()
{
    static host_process *p = new host_process;
    return *p;
}

std::atomic<int32_t> &options_state_callback_count()
{
    static std::atomic<int32_t> count{0};
    return count;
}

cb::options_state_callback::options_state_callback(mirn::object<session> owner) : m_session(std::move(owner))
{
    ++options_state_callback_count();
}

cb::options_state_callback::~options_state_callback() { --options_state_callback_count(); }

qeljson::element cb::options_state_callback::handle_callback(const std::string &name, const qeljson::element &argument)
{
    if (name == "stop") {
        // The first "stop" ends the session gracefully, later ones force it.
        if (m_stops.fetch_add(1) == 0)
            m_session->stop();
        else
            m_session->force_stop();
    } else if (name == "file_transfer.select_file_multi") {
        string_map selection;
        if (qeljson::simplify(&argument, selection)) {
            std::string request = encode_string_map(selection);
            mirn_packet<std::string>::push(request, std::string("file_transfer.select_file_multi"));
            send_to_gui(request);
        }
    }
    return qeljson::element();
}

cb::cb(std::string name) : m_name(std::move(name)) {}

cb::~cb()
{
    m_status_file.remove();
    close_ipc();
    if (auto *executor = process_state().session_executor)
        executor->stop();
}

void cb::set_options_callback(mirn::refc_obj<options_state_callback> callback)
{
    mirn::rec_lock l(session_lock());
    m_options = std::move(callback);
}

void cb::set_status(const std::string &status)
{
    host_log("fastlight", mirn::format("new state: %1%", status));
    try {
        m_state.state_set("status", status, false);
    } catch (...) {
    }
}

void cb::clear_callbacks()
{
    try {
        mirn::refc_obj<options_state_callback> taken;
        {
            mirn::rec_lock l(session_lock());
            taken = std::move(m_options);
        }
        if (taken)
            taken->state_callback_clear();
    } catch (...) {
    }
}

string_map cb::status_record()
{
    string_map record{{"username", state_string(m_state, "session_params.username")},
                      {"location", process_state().instance_directory},
                      {"pid", std::to_string(getpid())},
                      {"session", m_name},
                      {"instance", ipc_endpoint_name()}};
    string_map on_load;
    if (m_state.state_get("app_on.load.main", on_load))
        record["on_load"] = encode_string_map(on_load);
    return record;
}

void cb::reset_published_mark() { g_published = false; }

void cb::cb_message(const char *title, const char *text, int)
{
    qeljson::element message;
    auto &members = message.make_object();
    members["text"].make_string() = text ? text : "";
    members["title"].make_string() = title ? title : "";
    try {
        m_state.state_callback_invoke("message.async", message, true);
    } catch (...) {
    }
}

int cb::cb_message_box(const char *title, const char *text, int)
{
    host_log("fastlight", mirn::format("MessageBox %1%: %2%", title ? title : "", text ? text : ""));
    return 0;
}

void cb::cb_canceled() { set_status("canceled"); }

void cb::cb_connected()
{
    if (!m_continued)
        set_status("connected");
}

void cb::cb_running()
{
    if (!m_continued)
        set_status("waiting");
    if (g_published.exchange(true))
        return;
    const string_map record = status_record();
    const std::string status_path = state_string(m_state, "external_params.status_path");
    if (!status_path.empty()) {
        const std::string used = m_status_file.publish(status_path, mirn::get_temp_path(), encode_string_map(record));
        m_state.state_set("external_params.status_path", used, false);
    }
    const std::string gui = state_string(m_state, "external_params.gui");
    if (gui.empty())
        return;
    if (flag_hide_gui_in_headless.enabled() && state_string(m_state, "app_on.connect.main.headless") == "true")
        return;
    if (m_state.state_exists("app_on.load.main.smallfootprint") &&
        state_string(m_state, "app_on.load.main.smallfootprint") == k_smallfootprint_token)
        return;
    const std::vector<std::string> args{"light_dialog", ::cgi_get_param(record, urlencode_strict)};
    host_log("fastlight", mirn::format("starting gui with params %1%", args[0]));
    // A root host shows no dialog: it would run with root's rights in the
    // user's session.
    if (getuid() == 0)
        return;
    try {
        std::make_shared<restart_gui>(gui, args)->run(0);
    } catch (...) {
    }
}

void cb::cb_continue()
{
    m_continued = true;
    set_status("continue");
    send_remote_state("disable_chat_send", "true");
}

void cb::cb_disconnected()
{
    m_continued = false;
    set_status("disconnected");
    clear_callbacks();
    if (flag_lock_on_session_end.enabled() && state_string(m_state, "app_on.disconnect.main.lock") == "true")
        lock_screen();
    close_ipc();
}

void cb::lock_screen()
{
    host_log("lock computer", "trying to lock computer");
    if (mirn::system_root().empty()) {
        // The login manager locks the session at the console: the one of
        // the user this host runs as, or for a host run as root the console
        // user's (root's own while no user is known to be there).
        uid_t uid = ::getuid();
        if (uid == 0) {
            const platform::console::console_user at = platform::console::current();
            if (at.state == platform::console::console_user::kind::user)
                uid = at.uid;
        }
        const platform::logind::result locked = platform::logind::lock_session_of(uid);
        if (!locked.ok) {
            host_log("lock computer", "could not lock computer");
            host_log("session disconnected", mirn::format("error: %1%", locked.error));
        }
        return;
    }
    try {
        if (mirn::process::system(process_state().cgsession_path, {"-suspend"}, 2) != 0)
            host_log("lock computer", "could not lock computer");
    } catch (const mirn::exception &e) {
        host_log("session disconnected", mirn::format("error: %1%", e.description()));
    } catch (...) {
        host_log("session disconnected", "error: could not lock computer");
    }
}

void cb::cb_error(const std::string &text)
{
    set_status("error");
    m_state.state_set("connect.error", text, false);
    clear_callbacks();
    cb_message("Connection Error", text.c_str(), 0);
}

void cb::cb_rpc(mirn::netbuf &request) { host_log("fastlight", mirn::format("rpc: %1%", request.to_string())); }

bool cb::cb_get_auth(std::string &user, std::string &password)
{
    string_map auth;
    m_state.state_get("auth", auth);
    user = auth.count("username") ? auth["username"] : std::string();
    password = auth.count("password") ? auth["password"] : std::string();
    return true;
}

void cb::cb_session_code(const std::string &code, const std::string &sid, int, const std::string &on_server,
                         const std::string &dbid)
{
    m_state.state_set("code", code, false);
    m_state.state_set("sid", sid, false);
    m_state.state_set("on_server", on_server, false);
    m_state.state_set("dbid", dbid, false);
}

void cb::cb_query_plugins(std::vector<string_map> &plugins)
{
    if (variant().server_listing) {
        session::cb_query_plugins(plugins);
        return;
    }
    for (const char *name : {"desktop", "file_transfer", "sysinfo", "recording"})
        plugins.push_back({{"name", name}});
}

void cb::cb_callback_names(string_map &names) { names["message.remote"] = "message.async"; }

void cb::cb_client_caps(std::set<std::string> &caps)
{
    if (!flag_no_rsess_on_pf.enabled()) {
        session::cb_client_caps(caps);
        return;
    }
    caps.insert("jox");
    if (state_string(m_state, "app_on.connect.main.headless") == "true") {
        caps.insert("headless");
        return;
    }
    caps.insert("rsess");
    if (!flag_no_rattach_on_jox.enabled())
        caps.insert("rattach");
}

} // namespace qel_light::host
