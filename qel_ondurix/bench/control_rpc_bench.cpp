// Ratios within one run:
// - a "ping" round trip through the control connection next to an ECHO
//   round trip on the same relay connection (the in-process loopback relay);
// - an operator's road from "connect" to "send_start" (challenge, answer,
//   consent asked, "getcode", "code", the start reported) and an "rpc2"
//   round trip, next to the "ping" round trip;
// - status_ok on a "get_list" reply of 100 entries next to popping the same
//   packet alone;
// - access-history records written next to a bare append of the same line.
#include "bench_app.h"
#include "../tests/notification_lines.h"
#include "loopback_relay.h"

#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_mux_struct.h>
#include <qel_ondurix/control/jox_save_event.h>
#include <qel_ondurix/control/jox_server_connect.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/unixtime.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

namespace control_rpc_bench {

using mirn::netbuf;
using mirn::object;

struct environment {
    environment()
    {
        char dir_template[] = "/tmp/control-rpc-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/install");
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        jox_utils::set_path_install(dir + "/install");
        // One base library for the whole program: every benchmark file's
        // environment may come first.
        ondurix_bench::library();
    }
    ~environment() { std::filesystem::remove_all(dir); }
    std::string dir;
};
environment &env()
{
    static environment e;
    return e;
}

// One answer awaited by the benchmark's thread.
struct latch {
    void open()
    {
        std::lock_guard<std::mutex> l(m);
        opened = true;
        cv.notify_all();
    }
    void reset()
    {
        std::lock_guard<std::mutex> l(m);
        opened = false;
    }
    bool wait()
    {
        std::unique_lock<std::mutex> l(m);
        const bool ok = cv.wait_for(l, std::chrono::seconds(10), [&] { return opened; });
        opened = false;
        return ok;
    }
    std::mutex m;
    std::condition_variable cv;
    bool opened = false;
};

// Hears the pongs and the session-start road's questions to the Qt side;
// the lists of the list benchmark go nowhere.
class bench_sink : public ondurix_test::recording_sink {
public:
    void pong() override { pongs.open(); }
    void can_start_light(const std::string &, const string_map &, const std::string &) override { starts.open(); }
    void use_code(const std::string &, const string_map &, const std::string &, const std::string &,
                  const std::string &, const std::string &, const std::string &, const std::string &) override
    {
        codes.open();
    }
    void connect_object(const std::string &, bool) override {}
    latch starts, codes;
    void update_srv_list(const map_list &) override {}
    void connected() override {}
    void protocol_ok(const std::string &, const std::string &, const std::string &) override {}
    latch pongs;
};

// The operator's end of the relay's client bridge, played by the server
// end of the control channel: relayed messages go to the computer as
// "data", its "data_2_cli" answers and "rpc2" replies come back here.
struct operator_road {
    static constexpr const char *password = "bench password";

    void send(const std::string &packet)
    {
        std::optional<mirn_test::loopback_relay::channel> to;
        {
            std::lock_guard<std::mutex> l(m);
            to = ch;
        }
        if (to)
            to->send(mirn::packetize(netbuf::from_string(packet)).to_string());
    }
    void message(const std::string &peer, const std::string &body)
    {
        std::string info, p;
        mirn_packet<std::map<std::string, std::string>>::push(
            info, {{"co_id", "bench-op"}, {"username", "bench"}, {"address", "127.0.0.1"}, {"client_version", "1-9"}});
        mirn_packet<netbuf>::push(p, netbuf());
        mirn_packet<netbuf>::push(p, netbuf::from_string(info));
        mirn_packet<netbuf>::push(p, netbuf::from_string(body));
        mirn_packet<std::string>::push(p, peer);
        mirn_packet<bool>::push(p, true);
        mirn_packet<std::string>::push(p, std::string("data"));
        send(p);
    }
    void connect(const std::string &peer, const std::map<std::string, std::string> &fields)
    {
        std::string body;
        mirn_packet<bool>::push(body, false);
        mirn_packet<std::string>::push(body, std::string());
        mirn_packet<std::string>::push(body, std::string("1-9"));
        mirn_packet<std::map<std::string, std::string>>::push(body, fields);
        mirn_packet<std::string>::push(body, std::string("connect"));
        message(peer, body);
    }
    void rpc2(uint64_t id, const std::string &peer, const std::string &command)
    {
        std::string p;
        mirn_packet<std::string>::push(p, command);
        mirn_packet<std::map<std::string, std::string>>::push(p, {{"co_id", "bench-op"}});
        mirn_packet<std::string>::push(p, peer);
        mirn_packet<uint64_t>::push(p, id);
        mirn_packet<std::string>::push(p, std::string("rpc2"));
        send(p);
    }
    // A "data_2_cli" for the operator (popped past its command).
    void answer(std::string packet)
    {
        std::string peer, body, command;
        mirn_packet<std::string>::pop(packet, peer);
        netbuf relayed;
        mirn_packet<netbuf>::pop(packet, relayed);
        body = relayed.to_string();
        mirn_packet<std::string>::pop(body, command);
        if (command == "password") {
            std::map<std::string, std::string> challenge;
            mirn_packet<std::map<std::string, std::string>>::pop(body, challenge);
            connect(peer, {{"chmd5", mirn::get_md5(challenge["chmd5"] + mirn::get_md5(password))}});
        } else if (command == "getcode") {
            std::string code;
            for (int i = 0; i < 5; ++i)
                mirn_packet<std::string>::push(code, std::string());
            mirn_packet<bool>::push(code, false);
            mirn_packet<std::string>::push(code, std::string());
            mirn_packet<std::string>::push(code, std::string("123456"));
            mirn_packet<std::string>::push(code, std::string("code"));
            message(peer, code);
        } else if (command == "send_start") {
            started.open();
        }
    }

    std::mutex m;
    std::optional<mirn_test::loopback_relay::channel> ch;
    latch opened, started, replied;
};
operator_road &road()
{
    static operator_road r;
    return r;
}

// The server end of the control channel: answers "ping", and carries the
// operator's road.
class ping_service : public mirn_test::loopback_relay::service {
public:
    void opened(const mirn_test::loopback_relay::channel &ch) override
    {
        {
            std::lock_guard<std::mutex> l(road().m);
            road().ch = ch;
        }
        road().opened.open();
    }
    void data(const mirn_test::loopback_relay::channel &ch, const std::string &payload) override
    {
        m_buffer += payload;
        while (m_buffer.size() >= 4) {
            const unsigned char *b = reinterpret_cast<const unsigned char *>(m_buffer.data());
            const size_t length = size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3];
            if (m_buffer.size() < 4 + length)
                return;
            std::string packet = m_buffer.substr(4, length), command;
            m_buffer.erase(0, 4 + length);
            mirn_packet<std::string>::pop(packet, command);
            if (command == "data_2_cli")
                road().answer(packet);
            else if (command == "rpc2")
                road().replied.open();
            if (command != "ping")
                continue;
            netbuf reply;
            mirn_packet<std::string>::push(reply, std::string("ping"));
            mirn_packet<std::string>::push(reply, std::string("ok"));
            ch.send(mirn::packetize(reply).to_string());
        }
    }

private:
    std::string m_buffer;
};

// The end of the ECHO channel: each frame back opens the latch.
class echo_end : public jox::mux_transport_sink {
public:
    const std::string &module_name() override
    {
        static const std::string name = "ECHO";
        return name;
    }
    void connected() override {}
    void broken() override {}
    void handler_missing() override {}
    void received(const netbuf &) override { back.open(); }
    void download_status(const std::string &, const std::string &, const std::string &, uint64_t) override {}
    latch back;
};

class quiet_service : public mirn_test::loopback_relay::service {
public:
    void data(const mirn_test::loopback_relay::channel &, const std::string &) override {}
};

qel_jox::connection_def stored_definition(const std::string &name, int port)
{
    qel_jox::connection_def def("G1", name, "", xstd::system);
    def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(port));
    def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
    return def;
}

// The control connection on a relay connection, and an ECHO channel on the
// same relay connection.
struct connected_pair {
    connected_pair()
    {
        env();
        relay = std::make_unique<mirn_test::loopback_relay>();
        for (const char *name : {"PROGRAMS", "ACTIONS"})
            relay->add_service(name, [] { return std::make_unique<quiet_service>(); });
        relay->add_service("QEL_JOX", [] { return std::make_unique<ping_service>(); });
        server_connect_thread::reset_hooks();
        sink = new bench_sink;
        sink_holder = sink;
        def = stored_definition("bench", relay->port());
        rpc = mirn::refc_obj<qel_jox::control_rpc>(new qel_jox::control_rpc(def));
        {
            std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
            rpc->notify = sink_holder;
        }
        server_connect_thread(def, sink_ref(rpc.raw())).run();
        // The benchmark pings by itself.
        rpc->clean_timers();
        record = mux_struct::get_mux_server(def, false);
        if (rpc->channel < 0 || !record.raw())
            return;
        object<mirn::rptMux> mux;
        {
            mirn::global_lock lock;
            mux = record->mux;
        }
        echo = new echo_end;
        echo_holder = sink_ref(echo);
        echo_channel = mux->open_channel("ECHO", true);
        mirn::global_lock lock;
        record->channels[echo_channel] = echo_holder;
    }
    ~connected_pair()
    {
        // The relay goes with this pair: so does the road's channel on it.
        {
            std::lock_guard<std::mutex> l(road().m);
            road().ch.reset();
        }
        road().opened.reset();
        std::map<std::string, object<mux_struct>> left;
        {
            mirn::global_lock lock;
            left.swap(mux_struct::g_server_connections);
        }
        for (auto &[key, r] : left)
            r->broken();
    }
    bool ready() const { return rpc->channel >= 0 && echo_channel >= 0; }

    std::unique_ptr<mirn_test::loopback_relay> relay;
    bench_sink *sink = nullptr;
    mirn::refc_obj<qel_jox::control_rpc_notification> sink_holder;
    qel_jox::connection_def def{xstd::system};
    mirn::refc_obj<qel_jox::control_rpc> rpc;
    object<mux_struct> record;
    echo_end *echo = nullptr;
    sink_ref echo_holder;
    int64_t echo_channel = -1;
};

void BM_PingThroughControlConnection(benchmark::State &state)
{
    connected_pair p;
    if (!p.ready())
        return state.SkipWithError("no relay connection");
    for (auto _ : state) {
        p.rpc->co_ping();
        if (!p.sink->pongs.wait())
            return state.SkipWithError("no pong");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PingThroughControlConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EchoOnTheSameRelayConnection(benchmark::State &state)
{
    connected_pair p;
    if (!p.ready())
        return state.SkipWithError("no relay connection");
    object<mirn::rptMux> mux;
    {
        mirn::global_lock lock;
        mux = p.record->mux;
    }
    // The size of a framed "ping" request.
    netbuf ping;
    mirn_packet<std::string>::push(ping, std::string("ping"));
    const netbuf frame = mirn::packetize(ping);
    for (auto _ : state) {
        mux->send(p.echo_channel, frame, false);
        if (!p.echo->back.wait())
            return state.SkipWithError("no echo");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_EchoOnTheSameRelayConnection)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The service's side of an operator's visit for the two benchmarks below:
// remote access on with a global password, the operator granted, no delay.
struct operator_setup {
    explicit operator_setup(connected_pair &p)
    {
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5(operator_road::password),
                                   xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        p.def.save_jox_clients({"bench-op"}, false);
        qel_jox::control_rpc::g_server_mode = true;
        saved_delay = qel_jox::control_rpc::g_auth_delay;
        qel_jox::control_rpc::g_auth_delay = [](int64_t) {};
        qel_jox::control_rpc::g_request_modules.file_shares = [](const std::string &) { return netbuf(); };
        // The computer's channel id comes before the relay has opened it.
        ready = road().opened.wait();
    }
    ~operator_setup()
    {
        qel_jox::control_rpc::g_request_modules.file_shares = nullptr;
        qel_jox::control_rpc::g_auth_delay = saved_delay;
        qel_jox::control_rpc::g_server_mode = false;
    }
    void (*saved_delay)(int64_t) = nullptr;
    bool ready = false;
};

void BM_OperatorConnectToSendStart(benchmark::State &state)
{
    connected_pair p;
    if (!p.ready())
        return state.SkipWithError("no relay connection");
    operator_setup setup(p);
    if (!setup.ready)
        return state.SkipWithError("the control channel did not open");
    const std::string peer = "bench-peer";
    for (auto _ : state) {
        road().connect(peer, {});
        if (!p.sink->starts.wait())
            return state.SkipWithError("no can_start_light");
        p.rpc->send_get_code(peer);
        if (!p.sink->codes.wait())
            return state.SkipWithError("no use_code");
        p.rpc->send_light_start(peer, std::string());
        if (!road().started.wait())
            return state.SkipWithError("no send_start");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_OperatorConnectToSendStart)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_Rpc2RoundTrip(benchmark::State &state)
{
    connected_pair p;
    if (!p.ready())
        return state.SkipWithError("no relay connection");
    operator_setup setup(p);
    if (!setup.ready)
        return state.SkipWithError("the control channel did not open");
    uint64_t id = 0;
    for (auto _ : state) {
        road().rpc2(++id, "bench-peer", "share_list");
        if (!road().replied.wait())
            return state.SkipWithError("no rpc2 reply");
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_Rpc2RoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A "get_list" reply carrying a server list of 100 entries, kind and
// command popped.
netbuf list_reply()
{
    std::vector<std::map<std::string, std::string>> entries;
    for (int i = 0; i < 100; ++i)
        entries.push_back({{"id", "server-" + std::to_string(i)},
                           {"name", "Relay server number " + std::to_string(i)},
                           {"address", "10.0.0." + std::to_string(i) + ":443"},
                           {"state", "online"}});
    netbuf p;
    mirn_packet<std::vector<std::map<std::string, std::string>>>::push(p, entries);
    mirn_packet<std::string>::push(p, std::string("srv_list"));
    return p;
}

class list_connection : public qel_jox::control_rpc {
public:
    using qel_jox::control_rpc::control_rpc;

protected:
    void mux_send(int64_t, const netbuf &) override {}
    void mux_disconnect() override {}
};

void BM_StatusOkOnAHundredEntryList(benchmark::State &state)
{
    env();
    const netbuf reply = list_reply();
    mirn::refc_obj<list_connection> rpc(new list_connection(stored_definition("lists", 1)));
    bench_sink *sink = new bench_sink;
    mirn::refc_obj<qel_jox::control_rpc_notification> keep(sink);
    {
        std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
        rpc->notify = keep;
    }
    for (auto _ : state) {
        netbuf copy = reply;
        rpc->status_ok("get_list", copy);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_StatusOkOnAHundredEntryList)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PopTheSameListAlone(benchmark::State &state)
{
    const netbuf reply = list_reply();
    for (auto _ : state) {
        netbuf copy = reply;
        std::string name;
        std::vector<std::map<std::string, std::string>> entries;
        mirn_packet<std::string>::pop(copy, name);
        mirn_packet<std::vector<std::map<std::string, std::string>>>::pop(copy, entries);
        benchmark::DoNotOptimize(entries.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PopTheSameListAlone)->UseRealTime()->Unit(benchmark::kMicrosecond);

void fill(qel_jox::save_event &e)
{
    e.fields["status"] = "failed";
    e.fields["reason"] = "filters";
    e.fields["username"] = "operator";
    e.fields["address"] = "192.0.2.17";
    e.fields["session"] = "peer-0123456789";
    e.fields["MAC"] = "00:11:22:33:44:55";
}

void BM_HistoryRecords(benchmark::State &state)
{
    env();
    const qel_jox::connection_def def = stored_definition("history", 1);
    std::filesystem::remove(jox_utils::get_path_install("sessions.xml"));
    for (auto _ : state) {
        qel_jox::save_event e("connect", def, true);
        fill(e);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_HistoryRecords)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same line appended with one open, write and close each.
void BM_BareAppendOfTheSameLine(benchmark::State &state)
{
    env();
    const qel_jox::connection_def def = stored_definition("history", 1);
    qel_jox::save_event e("connect", def, false);
    fill(e);
    const std::string line = qel_jox::save_event::line(e.fields, ::time(nullptr)) + "\n";
    const std::string path = env().dir + "/bare.xml";
    for (auto _ : state) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        if (fd < 0 || ::write(fd, line.data(), line.size()) != ssize_t(line.size()))
            return state.SkipWithError("append failed");
        ::close(fd);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BareAppendOfTheSameLine)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace control_rpc_bench
