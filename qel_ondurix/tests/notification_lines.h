#pragma once
// Every notification of a control connection as one line of text,
// "name(arg,...)" with maps as "{k=v;...}", sets as "<a,b>" and lists as
// "[a,b]": the sink the control connection's tests and the end-to-end
// probe program record with.
#include <qel_ondurix/connection/control_rpc_notification.h>

#include <mirn-rpt/core/executor.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ondurix_test {

inline std::string hex_of(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

using string_map = std::map<std::string, std::string>;
using map_list = std::vector<string_map>;
using string_set = std::set<std::string>;

inline std::string show(const std::string &s) { return s; }
inline std::string show(bool b) { return b ? "true" : "false"; }
inline std::string show(int v) { return std::to_string(v); }
inline std::string show(long v) { return std::to_string(v); }
inline std::string show(unsigned long long v) { return std::to_string(v); }
// The items of a container between its brackets, joined with the separator.
template <class C, class F>
std::string joined(const char *open, const C &items, F &&item, const char *close)
{
    std::string out = open;
    bool first = true;
    for (const auto &i : items) {
        if (!first)
            out += open[0] == '{' ? ";" : ",";
        first = false;
        out += item(i);
    }
    return out + close;
}
inline std::string show(const string_map &m)
{
    return joined("{", m, [](const auto &kv) { return kv.first + "=" + kv.second; }, "}");
}
inline std::string show(const string_set &s)
{
    return joined("<", s, [](const std::string &v) { return v; }, ">");
}
inline std::string show(const std::vector<std::string> &l)
{
    return joined("[", l, [](const std::string &v) { return v; }, "]");
}
inline std::string show(const map_list &l)
{
    return joined("[", l, [](const string_map &m) { return show(m); }, "]");
}

template <class... A>
std::string call_line(const char *name, const A &...args)
{
    std::string out = name;
    out += "(";
    bool first = true;
    ((out += (first ? "" : ",") + show(args), first = false), ...);
    return out + ")";
}

// Every notification as "name(arg,...)", in call order, any thread.
class recording_sink : public qel_jox::control_rpc_notification {
public:
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> l(m);
        return calls;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m);
        calls.clear();
    }
    bool wait_line(const std::string &line, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            for (const std::string &c : calls)
                if (c == line)
                    return true;
            return false;
        });
    }
    // Called inside update_srv_list, before it is recorded as ended.
    std::function<void()> inside_srv_list;
    // Called with every line as it is recorded, on the notifying thread.
    std::function<void(const std::string &)> on_line;
    std::string language = "de";
    mirn::executor ping_executor = mirn::executor::immediate();

    bool on_refc_delete() override { return false; }
    void broken() override { add(call_line("broken")); }
    void connected() override { add(call_line("connected")); }
    void pong() override { add(call_line("pong")); }
    void changed_address(const std::string &a) override { add(call_line("changed_address", a)); }
    void protocol_ok(const std::string &id, const std::string &conf, const std::string &addr) override
    {
        add(call_line("protocol_ok", id, conf, addr));
    }
    void restart_con() override { add(call_line("restart_con")); }
    void login(bool s) override { add(call_line("login", s)); }
    void registered(bool r) override { add(call_line("registered", r)); }
    void ping_interval(int ms) override { add(call_line("ping_interval", ms)); }
    void has_access(bool h, const string_set &ids) override { add(call_line("has_access", h, ids)); }
    void invitation_email(const string_map &mail) override { add(call_line("invitation_email", mail)); }
    void show_custom_options(bool s) override { add(call_line("show_custom_options", s)); }
    void jox_password(const std::string &c, const string_map &a) override { add(call_line("jox_password", c, a)); }
    void handle_error_code(const std::string &code, const string_list &items) override
    {
        add(call_line("handle_error_code", code, items));
    }
    void update_srv_list(const map_list &info) override
    {
        if (inside_srv_list)
            inside_srv_list();
        add(call_line("update_srv_list", info));
    }
    void update_cli_list(const map_list &info) override { add(call_line("update_cli_list", info)); }
    void update_srv_list2(const map_list &info, unsigned long long start, unsigned long long total) override
    {
        add(call_line("update_srv_list2", info, start, total));
    }
    void update_token_list(const map_list &t) override { add(call_line("update_token_list", t)); }
    void update_user_tags(const string_set &t) override { add(call_line("update_user_tags", t)); }
    void update_settings(const string_map &s) override { add(call_line("update_settings", s)); }
    void connect_object(const std::string &r, bool a) override { add(call_line("connect_object", r, a)); }
    void connect_info(const std::string &r, const map_list &i, bool s) override
    {
        add(call_line("connect_info", r, i, s));
    }
    void can_start_light(const std::string &r, const string_map &u, const std::string &s) override
    {
        add(call_line("can_start_light", r, u, s));
    }
    void get_code(const std::string &r) override { add(call_line("get_code", r)); }
    void use_code(const std::string &r, const string_map &, const std::string &c, const std::string &,
                  const std::string &, const std::string &, const std::string &, const std::string &) override
    {
        add(call_line("use_code", r, c));
    }
    void upgrade_list(const map_list &l, const string_map &f) override { add(call_line("upgrade_list", l, f)); }
    void program_list(const map_list &l, const string_map &f, const std::string &c) override
    {
        add(call_line("program_list", l, f, c));
    }
    void get_translations(const std::string &d) override { add(call_line("get_translations", hex_of(d))); }
    void push_upgrade(const string_map &u, const string_map &o) override { add(call_line("push_upgrade", u, o)); }
    void download_status(const std::string &f, const std::string &s, const std::string &d,
                         unsigned long long n) override
    {
        add(call_line("download_status", f, s, d, n));
    }
    void clear_admin_tasks(bool a, const std::string &g) override { add(call_line("clear_admin_tasks", a, g)); }
    void emit_get_list(int f) override { add(call_line("emit_get_list", f)); }
    void force_reconnect(int x) override { add(call_line("force_reconnect", x)); }
    void add_progress(const string_list &a) override { add(call_line("add_progress", a)); }
    std::string get_current_language() override { return language; }
    void update_session_token(bool same, const std::string &token, long valid) override
    {
        add(call_line("update_session_token", same, token, valid));
    }
    void unknown_connections(int u) override { add(call_line("unknown_connections", u)); }
    void changed_grid_id() override { add(call_line("changed_grid_id")); }
    void on_demand_reset() override { add(call_line("on_demand_reset")); }
    void on_demand_connect(bool c) override { add(call_line("on_demand_connect", c)); }
    void command_failed(const std::string &c) override { add(call_line("command_failed", c)); }
    mirn::executor get_ping_executor() override { return ping_executor; }

private:
    void add(const std::string &line)
    {
        {
            std::lock_guard<std::mutex> l(m);
            calls.push_back(line);
        }
        cv.notify_all();
        if (on_line)
            on_line(line);
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
};

} // namespace ondurix_test
