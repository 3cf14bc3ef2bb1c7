#pragma once
// Pieces the control connection's tests share: a connection whose
// multiplexer is the test (frames, disconnects and transport questions
// answered from a table), timers on a clock the test turns, and packets
// built as the server sends them.
#include "fake_timers.h"
#include "notification_lines.h"
#include "rpc_test_support.h"
#include "shell_root.h"

#include <qel_ondurix/connection/control_rpc_notification.h>
#include <qel_ondurix/control/jox_control_rpc.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <support/log_capture.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ondurix_test {

// The connection with the test as its multiplexer.
class test_connection : public qel_jox::control_rpc {
public:
    using qel_jox::control_rpc::control_rpc;

    // The commands of the packets sent, in order.
    std::vector<std::string> sent()
    {
        std::lock_guard<std::mutex> l(m);
        std::vector<std::string> out;
        for (const std::string &f : frames)
            out.push_back(command_of(f));
        return out;
    }
    // The fields of the n-th frame with that command, command popped.
    mirn::netbuf packet(const std::string &command, size_t n = 0)
    {
        std::lock_guard<std::mutex> l(m);
        for (const std::string &f : frames)
            if (command_of(f) == command && n-- == 0) {
                mirn::netbuf p = mirn::netbuf::from_string(f.substr(4));
                std::string c;
                mirn_packet<std::string>::pop(p, c);
                return p;
            }
        return {};
    }
    // Waits up to ms for the n-th frame with that command (replies a pool
    // thread sends).
    bool wait_sent(const std::string &command, size_t n, int ms)
    {
        std::unique_lock<std::mutex> l(m);
        return sent_cv.wait_for(l, std::chrono::milliseconds(ms), [&] {
            size_t count = 0;
            for (const std::string &f : frames)
                count += command_of(f) == command;
            return count >= n;
        });
    }
    std::vector<std::string> raw_frames()
    {
        std::lock_guard<std::mutex> l(m);
        return frames;
    }
    int disconnects()
    {
        std::lock_guard<std::mutex> l(m);
        return disconnect_count;
    }
    // Answers of the transport's questions ("get_src", "get_dst").
    std::map<std::string, std::pair<unsigned int, unsigned short>> ends;

protected:
    void mux_send(int64_t, const mirn::netbuf &frame) override
    {
        {
            std::lock_guard<std::mutex> l(m);
            frames.push_back(frame.to_string());
        }
        sent_cv.notify_all();
    }
    void mux_disconnect() override
    {
        std::lock_guard<std::mutex> l(m);
        ++disconnect_count;
    }
    void mux_ioctl(const std::string &request, std::string &answer) override
    {
        std::string r = request, command;
        mirn_packet<std::string>::pop(r, command);
        auto it = ends.find(command);
        if (it == ends.end())
            throw mirn::exception::function("ioctl");
        mirn_packet<unsigned int>::push(answer, it->second.first);
        mirn_packet<unsigned short>::push(answer, it->second.second);
    }

private:
    static std::string command_of(const std::string &frame)
    {
        std::string p = frame.substr(4), c;
        try {
            mirn_packet<std::string>::pop(p, c);
        } catch (const mirn::exception &) {
            c = "?";
        }
        return c;
    }
    std::mutex m;
    std::condition_variable sent_cv;
    std::vector<std::string> frames;
    int disconnect_count = 0;
};

// A server packet: the fields in the order the connection pops them.
using field = std::function<void(mirn::netbuf &)>;
template <class T>
field f(const T &value)
{
    return [value](mirn::netbuf &p) { mirn_packet<T>::push(p, value); };
}
inline field f(const char *text) { return f(std::string(text)); }
inline mirn::netbuf server_packet(const std::string &kind, const std::string &command,
                                  const std::vector<field> &pop_order)
{
    mirn::netbuf p;
    for (auto it = pop_order.rbegin(); it != pop_order.rend(); ++it)
        (*it)(p);
    mirn_packet<std::string>::push(p, command);
    mirn_packet<std::string>::push(p, kind);
    return p;
}

// A system root and installation directory, the connection's clock and
// exits in the test's hands, and one record "Grid\<name>" per definition.
class control_conn_test : public shell_root {
protected:
    void SetUp() override
    {
        shell_root::SetUp();
        saved_timers = qel_jox::control_rpc::g_timers;
        qel_jox::control_rpc::g_timers = {&fake_timers::now, &fake_timers::every, &fake_timers::cancel};
        saved_disconnect = jox::mux_transport_sink::g_clock;
        jox::mux_transport_sink::g_clock = {&fake_clock::schedule, &fake_clock::cancel};
        fake_timers::reset();
        fake_clock::cancel_all();
        qel_jox::control_rpc::g_exits().terminate = [this] { ++terminations; };
        qel_jox::control_rpc::g_exits().fatal = [this] { ++fatal_stops; };
        server_mode_before = qel_jox::control_rpc::g_server_mode.load();
        qel_jox::reset_quid_state();
    }
    void TearDown() override
    {
        fake_timers::reset();
        fake_clock::cancel_all();
        qel_jox::control_rpc::g_timers = saved_timers;
        jox::mux_transport_sink::g_clock = saved_disconnect;
        qel_jox::control_rpc::reset_exits();
        qel_jox::control_rpc::g_server_mode = server_mode_before;
        shell_root::TearDown();
    }

    // A stored definition of grid id "g1" and address "relay.example".
    static qel_jox::connection_def stored_def(const std::string &name, xstd::StorageLocation where = xstd::system)
    {
        qel_jox::connection_def def(where);
        if (where == xstd::user)
            def.init({{"grid_id", "g1"}, {"grid_conf", name}, {"user_conf", "anna"}});
        else
            def.init({{"grid_id", "g1"}, {"grid_conf", name}});
        def.set_grid_setting("Qel Ondurix::address", "relay.example");
        return def;
    }

    struct conn {
        test_connection *rpc;
        mirn::refc_obj<test_connection> holder;
        mirn::refc_obj<recording_sink> sink_holder;
        recording_sink *sink;
    };
    static conn make(const qel_jox::connection_def &def, bool with_sink = true)
    {
        conn c;
        c.rpc = new test_connection(def);
        c.holder = c.rpc;
        c.rpc->channel = 3;
        c.rpc->relay_id = 7;
        c.sink = new recording_sink;
        c.sink_holder = c.sink;
        if (with_sink) {
            std::lock_guard<mirn::rec_mutex> l(c.rpc->mutex);
            c.rpc->notify = c.sink_holder;
        }
        return c;
    }
    static void feed(test_connection &rpc, const mirn::netbuf &packet) { rpc.received(mirn::packetize(packet)); }
    static std::string system_value(const std::string &key)
    {
        return xstd::get_config_string_ex(xstd::system, key);
    }
    static void set_system_value(const std::string &key, const std::string &value)
    {
        xstd::set_config_string_ex(xstd::system, key, value, xstd::file);
    }
    std::string history(const std::string &file = "sessions.xml") { return read(install + "/" + file); }

    int terminations = 0;
    int fatal_stops = 0;

private:
    qel_jox::control_rpc::timers_t saved_timers;
    jox::mux_transport_sink::disconnect_clock saved_disconnect;
    bool server_mode_before = false;
};

} // namespace ondurix_test
