// Ratios within one run: reading 10,000 grant tokens into their maps next
// to decoding the same tokens alone; the upgrade checker's version order
// on 10,000 offers next to comparing the same numbers as std::tuple; an
// upgrade round over 10 in-process relays next to 10 bare control
// connections reaching "protocol" on the same relays.
#include "bench_app.h"
#include "loopback_relay.h"
#include "../tests/notification_lines.h"

#include <qel_ondurix/connection/control_rpc_notification.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <support/temp_dir.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/control/jox_token.h>

#include <benchmark/benchmark.h>

#include <string>
#include <tuple>
#include <vector>

namespace grants_upgrade_bench {

// The prefix and the number, built by appending.
std::string numbered(const char *prefix, int n)
{
    std::string out(prefix);
    out += std::to_string(n);
    return out;
}

const std::vector<std::string> &tokens()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 10000; ++i)
            out.push_back(jox::encode_token_data_url({{"uid", numbered("u", i)},
                                                      {"gcf", numbered("Relay ", i % 7)},
                                                      {"gid", numbered("g", i % 7)},
                                                      {"s", "relay.example:443"},
                                                      {"u", numbered("user", i)},
                                                      {"p", "80,443,7615"},
                                                      {"f", numbered("Full Name ", i)}}));
        return out;
    }();
    return all;
}

void BM_TokenInfoOfTenThousandTokens(benchmark::State &state)
{
    ondurix_bench::library();
    const auto &all = tokens();
    for (auto _ : state)
        for (const std::string &t : all)
            benchmark::DoNotOptimize(qel_jox::Connections::get_token_info(t));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_TokenInfoOfTenThousandTokens)->Unit(benchmark::kMillisecond);

void BM_DecodeTokenDataAlone(benchmark::State &state)
{
    ondurix_bench::library();
    const auto &all = tokens();
    for (auto _ : state)
        for (const std::string &t : all)
            benchmark::DoNotOptimize(jox::decode_token_data(t));
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_DecodeTokenDataAlone)->Unit(benchmark::kMillisecond);

struct offer {
    std::string version, date;
    int v[3];
    unsigned int d[3];
};

const std::vector<offer> &offers()
{
    static const std::vector<offer> all = [] {
        std::vector<offer> out;
        for (int i = 0; i < 10000; ++i) {
            offer o;
            o.v[0] = 4;
            o.v[1] = i % 6;
            o.v[2] = 1800 + i % 50;
            o.d[0] = 2017 + unsigned(i % 4);
            o.d[1] = 1 + unsigned(i % 12);
            o.d[2] = 1 + unsigned(i % 28);
            o.version = std::to_string(o.v[0]) + "." + std::to_string(o.v[1]) + "." + std::to_string(o.v[2]) + "." +
                        std::to_string(i % 40);
            o.date = std::to_string(o.d[0]) + "-" + std::to_string(o.d[1]) + "-" + std::to_string(o.d[2]);
            out.push_back(o);
        }
        return out;
    }();
    return all;
}

void BM_VersionOrderOfTenThousandOffers(benchmark::State &state)
{
    const auto &all = offers();
    for (auto _ : state) {
        int newer = 0;
        for (const offer &o : all)
            newer += qel_jox::upgrade_control::later_than_less(o.version, o.date, "4.4.1823.32", "2019-01-22");
        benchmark::DoNotOptimize(newer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_VersionOrderOfTenThousandOffers)->Unit(benchmark::kMicrosecond);

void BM_TupleOrderOfTheSameNumbers(benchmark::State &state)
{
    const auto &all = offers();
    const auto own_date = std::make_tuple(2019u, 1u, 22u);
    const auto own_version = std::make_tuple(4, 4, 1823);
    for (auto _ : state) {
        int newer = 0;
        for (const offer &o : all) {
            const auto date = std::make_tuple(o.d[0], o.d[1], o.d[2]);
            newer += own_date < date || (!(date < own_date) && own_version < std::make_tuple(o.v[0], o.v[1], o.v[2]));
        }
        benchmark::DoNotOptimize(newer);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(all.size()));
}
BENCHMARK(BM_TupleOrderOfTheSameNumbers)->Unit(benchmark::kMicrosecond);

// The server end of the control channel: "protocol", an empty upgrade
// list and "ping".
class upgrade_server : public mirn_test::loopback_relay::service {
public:
    explicit upgrade_server(std::string id) : m_grid_id(std::move(id)) {}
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
            mirn::netbuf reply;
            if (command == "protocol") {
                mirn_packet<std::string>::push(reply, std::string("1-30"));
                mirn_packet<std::string>::push(reply, std::string("1-24"));
                mirn_packet<std::string>::push(reply, m_grid_id);
            } else if (command == "programs_list_2") {
                mirn_packet<std::string>::push(reply, std::string());
                mirn_packet<std::map<std::string, std::string>>::push(reply, {});
                mirn_packet<std::vector<std::map<std::string, std::string>>>::push(reply, {});
            } else if (command != "ping") {
                continue;
            }
            mirn_packet<std::string>::push(reply, command);
            mirn_packet<std::string>::push(reply, std::string("ok"));
            ch.send(mirn::packetize(reply).to_string());
        }
    }

private:
    std::string m_buffer;
    std::string m_grid_id;
};

class quiet_service : public mirn_test::loopback_relay::service {
public:
    void data(const mirn_test::loopback_relay::channel &, const std::string &) override {}
};

// Ten relays and ten granted grids on them, under a system root of its own.
struct ten_relays {
    ten_relays()
    {
        ondurix_bench::library();
        ondurix_bench::app();
        dir = mirn_test::make_temp_dir("upgrade-round-bench");
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/install");
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        jox_utils::set_path_install(dir + "/install");
        qel_jox::register_rpc_meta_types();
        if (const char *log = std::getenv("BENCH_LOG"))
            mirn::errlog::set_log_file(log);
        for (int i = 0; i < 10; ++i) {
            relays.push_back(std::make_unique<mirn_test::loopback_relay>());
            for (const char *name : {"PROGRAMS", "ACTIONS"})
                relays.back()->add_service(name, [] { return std::make_unique<quiet_service>(); });
            const std::string id = numbered("G", i);
            relays.back()->add_service("QEL_JOX", [id] { return std::make_unique<upgrade_server>(id); });
            qel_jox::connection_def def(numbered("G", i), numbered("grid ", i), "", xstd::system);
            const std::string address = "127.0.0.1:" + std::to_string(relays.back()->port());
            def.set_grid_setting("Qel Ondurix::address", address);
            def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
            def.save_jox_clients({"op1"}, false);
            qel_jox::connection_def user(xstd::user);
            user.init({{"grid_id", numbered("G", i)}, {"grid_conf", numbered("grid ", i)},
                       {"user_conf", "upgrade"}});
            user.set_grid_setting("Qel Ondurix::address", address);
            user.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
            users.push_back(user);
        }
    }
    ~ten_relays()
    {
        relays.clear();
        mirn_test::remove_temp_dir(dir);
    }
    bool ready() const
    {
        for (const auto &r : relays)
            if (r->port() == 0)
                return false;
        return true;
    }
    std::string dir;
    std::vector<std::unique_ptr<mirn_test::loopback_relay>> relays;
    std::vector<qel_jox::connection_def> users;
};

// Counts the connections whose server accepted the protocol.
class protocol_counter : public ondurix_test::recording_sink {
public:
    void protocol_ok(const std::string &, const std::string &, const std::string &) override { ++reached; }
    std::atomic<int> reached{0};
};

bool run_events_until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return true;
}

ten_relays &relays()
{
    static ten_relays r;
    return r;
}

void BM_UpgradeRoundOverTenRelays(benchmark::State &state)
{
    ten_relays &r = relays();
    if (!r.ready())
        return state.SkipWithError("no relay");
    for (auto _ : state) {
        QPointer<qel_jox::upgrade_checker> checker = new qel_jox::upgrade_checker(nullptr, false);
        if (!run_events_until([&] { return checker.isNull(); }, 20000))
            return state.SkipWithError("the round did not end");
    }
}
BENCHMARK(BM_UpgradeRoundOverTenRelays)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_TenControlConnectionsReachProtocol(benchmark::State &state)
{
    ten_relays &r = relays();
    if (!r.ready())
        return state.SkipWithError("no relay");
    for (auto _ : state) {
        protocol_counter *counter = new protocol_counter;
        mirn::refc_obj<qel_jox::control_rpc_notification> sink(counter);
        std::vector<mirn::refc_obj<qel_jox::control_rpc>> rpcs;
        for (const qel_jox::connection_def &def : r.users)
            rpcs.push_back(qel_jox::control_rpc::start_connect_rpc(def, sink, {}));
        if (!run_events_until([&] { return counter->reached.load() == 10; }, 20000))
            return state.SkipWithError("not every connection reached protocol");
        for (auto &rpc : rpcs) {
            rpc->clear_notifications();
            rpc->co_stop(3);
        }
    }
}
BENCHMARK(BM_TenControlConnectionsReachProtocol)->UseRealTime()->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace grants_upgrade_bench
