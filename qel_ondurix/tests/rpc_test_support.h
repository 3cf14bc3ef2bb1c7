#pragma once
// Pieces the control protocol's tests share: a control RPC whose
// multiplexer is the test (frames and disconnects recorded, handlers
// recording what they got), a clock the test turns for delayed work, and
// hex text.
#include "fake_timers.h"
#include "notification_lines.h"

#include <qel_ondurix/connection/control_rpc_notification.h>
#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/control/jox_rpc_con.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ondurix_test {

using mirn::netbuf;

inline std::string hex(const std::string &bytes) { return hex_of(bytes); }

inline netbuf nb(const std::string &s) { return netbuf::from_string(s); }

inline netbuf ports(int p4, int p6)
{
    netbuf p;
    mirn_packet<int>::push(p, p6);
    mirn_packet<int>::push(p, p4);
    return p;
}

// The on-demand listener's delays on the fake clock.
struct fake_delays : qel_jox::on_demand_rpc::clock {
    void schedule(int64_t ms, const mirn::executor &where, std::function<void()> task) override
    {
        fake_clock::schedule(ms, mirn::runnable::make([where, task] { where.post(task); }));
    }
};

// A control protocol whose multiplexer is the test: frames and disconnects
// are recorded, handlers record what they got.
class wire_rpc : public jox::control_rpc {
public:
    std::vector<std::string> frames;
    std::vector<std::string> calls;
    int disconnects = 0;
    std::function<void(const std::string &)> on_status;
    netbuf rpc_reply;

    int cleared = 0;
    void clear_notifications() override { ++cleared; }
    void mux_send(int64_t, const netbuf &frame) override { frames.push_back(frame.to_string()); }
    void mux_disconnect() override { ++disconnects; }
    void connected() override {}
    void broken() override {}
    void handler_missing() override {}
    void download_status(const std::string &, const std::string &, const std::string &, uint64_t) override {}
    void status_ok(const std::string &command, netbuf &rest) override
    {
        calls.push_back("ok " + command + " " + hex(rest.to_string()));
        if (on_status)
            on_status(command);
    }
    void status_failed(const std::string &command, netbuf &rest) override
    {
        calls.push_back("failed " + command + " " + hex(rest.to_string()));
    }
    void message(const std::string &source, bool flag, netbuf &packet, netbuf &extra, netbuf &third) override
    {
        calls.push_back("message " + source + " " + (flag ? "T" : "F") + " " + packet.to_string() + "|" +
                        extra.to_string() + "|" + third.to_string());
    }
    netbuf rpc_packet(netbuf &rest) override
    {
        calls.push_back("rpc2 " + rest.to_string());
        return rpc_reply;
    }
    void co_save_jox_event(const std::string &, const std::string &, const std::string &) override {}
    void co_get_icon(const std::string &, const std::string &) override {}
    void co_programs_start(const std::string &, const std::string &, const jox::string_map &, bool) override {}
    void co_programs_stop(const std::string &) override {}
    bool co_action_start(const std::string &, const std::string &) override { return false; }
};

// Records on_demand_connect; every other notification is ignored.
class connect_sink : public qel_jox::control_rpc_notification {
public:
    std::vector<bool> seen()
    {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
    bool wait_count(size_t n, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return calls.size() >= n; });
    }
    void on_demand_connect(bool c) override
    {
        std::lock_guard<std::mutex> l(m);
        calls.push_back(c);
        cv.notify_all();
    }
    bool on_refc_delete() override { return false; }
    void broken() override {}
    void connected() override {}
    void pong() override {}
    void changed_address(const std::string &) override {}
    void protocol_ok(const std::string &, const std::string &, const std::string &) override {}
    void restart_con() override {}
    void login(bool) override {}
    void registered(bool) override {}
    void ping_interval(int) override {}
    void has_access(bool, const string_set &) override {}
    void invitation_email(const string_map &) override {}
    void show_custom_options(bool) override {}
    void jox_password(const std::string &, const string_map &) override {}
    void handle_error_code(const std::string &, const string_list &) override {}
    void update_srv_list(const map_list &) override {}
    void update_cli_list(const map_list &) override {}
    void update_srv_list2(const map_list &, unsigned long long, unsigned long long) override {}
    void update_token_list(const map_list &) override {}
    void update_user_tags(const string_set &) override {}
    void update_settings(const string_map &) override {}
    void connect_object(const std::string &, bool) override {}
    void connect_info(const std::string &, const map_list &, bool) override {}
    void can_start_light(const std::string &, const string_map &, const std::string &) override {}
    void get_code(const std::string &) override {}
    void use_code(const std::string &, const string_map &, const std::string &, const std::string &,
                  const std::string &, const std::string &, const std::string &, const std::string &) override {}
    void upgrade_list(const map_list &, const string_map &) override {}
    void program_list(const map_list &, const string_map &, const std::string &) override {}
    void get_translations(const std::string &) override {}
    void push_upgrade(const string_map &, const string_map &) override {}
    void download_status(const std::string &, const std::string &, const std::string &, unsigned long long) override {}
    void clear_admin_tasks(bool, const std::string &) override {}
    void emit_get_list(int) override {}
    void force_reconnect(int) override {}
    void add_progress(const string_list &) override {}
    std::string get_current_language() override { return ""; }
    void update_session_token(bool, const std::string &, long) override {}
    void unknown_connections(int) override {}
    void changed_grid_id() override {}
    void on_demand_reset() override {}
    mirn::executor get_ping_executor() override { return mirn::executor::immediate(); }

private:
    std::mutex m;
    std::condition_variable cv;
    std::vector<bool> calls;
};

} // namespace ondurix_test
