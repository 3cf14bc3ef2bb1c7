#pragma once
// qel_light::host::cb: the session host's one concrete session. It mirrors
// the session's progress into its state node as "status", answers the
// server's questions for a headless program (login data, plug-in list,
// capabilities), writes the status file once per process, starts the
// external GUI dialog, locks the screen at the end of a session when asked,
// and tears the process down when it is destroyed: status file deleted, IPC
// server closed, the session executor stopped (which ends the run loop).
//
// The session calls the cb_ operations on its own threads; cb adds no lock
// of its own beyond the session's.
#include "status_file.h"

#include <qel_light/common/plugin_state.h>
#include <qel_light/session/session.h>

#include <mirn-rpt/core/executor.h>

#include <atomic>
#include <memory>
#include <string>

namespace mirn {
class lock_instance;
}

namespace qel_light::host {

// Process-wide pieces the callback object works with; main fills them.
struct host_process {
    std::string instance_directory;
    // Claimed once and never released: the claim ends with the process.
    mirn::lock_instance *instance_lock = nullptr;
    mirn::manual_executor *session_executor = nullptr;
    // The screen-lock tool, run with "-suspend".
    std::string cgsession_path;
};
host_process &process_state();
std::atomic<int32_t> &options_state_callback_count();

// The token of the small-footprint mode, in which no dialog is started.
extern const char *const k_smallfootprint_token;

class cb : public qel_light::session {
public:
    class options_state_callback : public plugin::state_callback_handler {
    public:
        explicit options_state_callback(mirn::object<session> owner);
        ~options_state_callback() override;
        qeljson::element handle_callback(const std::string &name, const qeljson::element &argument) override;
        int32_t stop_count() const { return m_stops.load(); }

    private:
        mirn::object<session> m_session;
        std::atomic<int32_t> m_stops{0};
    };

    explicit cb(std::string name);
    ~cb() override;

    const std::string &name() const { return m_name; }
    plugin::state &state() { return m_state; }
    void set_state(plugin::state node) { m_state = std::move(node); }
    void set_options_callback(mirn::refc_obj<options_state_callback> callback);

    void set_status(const std::string &status);
    void clear_callbacks();
    // The status record of the status file.
    string_map status_record();

    void cb_message(const char *title, const char *text, int flag) override;
    int cb_message_box(const char *title, const char *text, int flags) override;
    void cb_canceled() override;
    void cb_connected() override;
    void cb_running() override;
    void cb_continue() override;
    void cb_disconnected() override;
    void cb_restarting() override {}
    void cb_error(const std::string &text) override;
    void cb_rpc(mirn::netbuf &request) override;
    bool cb_get_auth(std::string &user, std::string &password) override;
    void cb_session_code(const std::string &code, const std::string &sid, int number, const std::string &on_server,
                         const std::string &dbid) override;
    void cb_query_plugins(std::vector<string_map> &plugins) override;
    void cb_callback_names(string_map &names) override;
    std::string kvsc_daemon_package_file() override { return "!"; }
    void cb_client_caps(std::set<std::string> &caps) override;

    // Test seam: forget that this process published its status file.
    static void reset_published_mark();

private:
    void lock_screen();

    std::string m_name;
    plugin::state m_state;
    status_file m_status_file;
    mirn::refc_obj<options_state_callback> m_options;
    std::atomic<bool> m_continued{false};
};

} // namespace qel_light::host
