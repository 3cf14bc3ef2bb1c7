// Ratios within one run, for the overview's account computer list against
// one stand-in relay with an account of 25 computers, the window logged in:
// - one search page, from the request to the filled table, next to a bare
//   control-RPC round trip ("ping" to "pong") on the same connection;
// - an answer of 25 computers the table already shows (every one a
//   duplicate: the rows stay) next to clearing the list and filling the
//   table anew from the same answer.
// The process and relay headers have a method named like Qt's emit: they
// come before any Qt header.
#include <mirn-rpt/data/process.h>
#include <relay/e2e/relay_sim_support.h>

#include "bench_app.h"

#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/overview/computer_list.h>
#include <qel_ondurix/overview/overview.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/config_store.h>
#include <support/test_helpers.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QPointer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace account_list_bench {

using string_map = std::map<std::string, std::string>;

// Runs the event loop until `done` holds; false after 30 s.
bool wait_for(const std::function<bool()> &done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > 30000)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

struct environment {
    environment()
    {
        char dir_template[] = "/tmp/account-list-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        for (const char *d : {"/etc/tevrin", "/home/user", "/tmp", "/install"})
            std::filesystem::create_directories(dir + d);
        setenv("HOME", (dir + "/home/user").c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        setenv("TMPDIR", (dir + "/tmp").c_str(), 1);
        ondurix_bench::library();
        ondurix_bench::app();
        jox_utils::set_path_install(dir + "/install");
        qel_jox::register_rpc_meta_types();
        qel_jox::control_rpc::g_server_mode = false;
        mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, dir}, 60);
        relay = std::make_unique<relay_e2e::relay_sim>(
            dir, R"({"connection_data": {"grid_id": "G1", "grid_name": "Account"},
                     "connection_data_files": {"key_cs": ")" + dir + R"(/v1.pem"},
                     "inner_tls": {"cert": ")" + dir + R"(/v1.pem", "key": ")" + dir + R"(/v1.key"},
                     "jox": {"server": {"account": {"user": "ann@example", "password": "pw", "computers": 25,
                                                    "last_used": 10, "this": ["c25"]}}}})");
        // The account's grid in both stores, as a grant leaves it, and the
        // stored login.
        for (xstd::StorageLocation where : {xstd::system, xstd::user}) {
            qel_jox::connection_def def(where);
            if (where == xstd::user)
                def.init({{"grid_id", "G1"}, {"grid_conf", "Account"}, {"user_conf", "overview"}});
            else
                def.init({{"grid_id", "G1"}, {"grid_conf", "Account"}});
            def.set_grid_setting("grid_id", "G1");
            def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(relay->port));
            def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
            def.set_grid_setting("key_cs", mirn_test::read_file(dir + "/v1.pem"));
            if (where == xstd::user) {
                xstd::set_config_string_ex(xstd::user, def.get_user_conf() + "\\username", "ann@example", xstd::file);
                xstd::set_config_string_ex(xstd::user, def.get_user_conf() + "\\password", "pw", xstd::file);
            }
        }
        // The My Computers pane shown: the window logs in on its own.
        if (flag::item_api *tab = mirn_flag_init_system()->find("2017-11-17 remove my computers tab in overview"))
            tab->set(false, false);
        window = std::make_unique<qel_jox::OverView>(nullptr, nullptr);
    }
    ~environment()
    {
        window.reset();
        relay.reset();
        std::filesystem::remove_all(dir);
    }
    std::string dir;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<qel_jox::OverView> window;
};

environment &env()
{
    static environment e;
    return e;
}

// The window's account list once it is logged in and idle, its first page
// shown; null after 30 s. The window replaces its list when the account
// connection ends (it has been seen to end within a run), so each use asks
// again.
QPointer<qel_jox::computer_list> logged_in_list()
{
    environment &e = env();
    QPointer<qel_jox::computer_list> list;
    wait_for([&] {
        list = e.window->comp_list;
        return list && list->logged_in && list->rpc && !list->search_busy && !list->count_pending &&
               e.window->ui.connect_computers->rowCount() > 0;
    });
    return list && list->logged_in ? list : QPointer<qel_jox::computer_list>();
}

// The list to use for the next round, found again with the timing paused
// when the window replaced it.
bool keep_list(benchmark::State &state, QPointer<qel_jox::computer_list> &list)
{
    if (list)
        return true;
    state.PauseTiming();
    list = logged_in_list();
    state.ResumeTiming();
    if (!list)
        state.SkipWithError("the account list did not log in again");
    return bool(list);
}

void BM_AccountSearchPageToFilledTable(benchmark::State &state)
{
    environment &e = env();
    QPointer<qel_jox::computer_list> list = logged_in_list();
    if (!list)
        return state.SkipWithError("the account list did not log in");
    for (auto _ : state) {
        if (!keep_list(state, list))
            return;
        list->search_start("lab");
        if (!wait_for([&] { return !list || !list->search_busy; }))
            return state.SkipWithError("no search answer");
        if (list && e.window->ui.connect_computers->rowCount() < 10)
            return state.SkipWithError("the page did not fill the table");
    }
}
BENCHMARK(BM_AccountSearchPageToFilledTable)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The 25 computers as the server lists them.
std::vector<string_map> computers()
{
    std::vector<string_map> out;
    for (int i = 1; i <= 25; ++i)
        out.push_back({{"co_id", "c" + std::to_string(i)}, {"description", "lab-" + std::to_string(i)},
                       {"addr", "10.0.0." + std::to_string(i)}, {"status", i % 2 ? "online" : "offline"},
                       {"tags", "t" + std::to_string(i % 3)}});
    return out;
}

// Forgets what the list showed and fills the table from `page` (one full
// answer: no paging row, no further request).
void refill(qel_jox::computer_list *list, QTableWidgetFixed *table, const std::vector<string_map> &page)
{
    list->records.clear();
    list->seen_ids.clear();
    list->received_count = 0;
    list->search_text = "lab";
    table->setRowCount(0);
    list->on_rpc_update_srv_list2(page, 0, page.size());
}

void BM_AccountTable25UnchangedRowsReshown(benchmark::State &state)
{
    environment &e = env();
    QPointer<qel_jox::computer_list> list = logged_in_list();
    if (!list)
        return state.SkipWithError("the account list did not log in");
    QTableWidgetFixed *table = e.window->ui.connect_computers;
    const std::vector<string_map> page = computers();
    refill(list, table, page);
    for (auto _ : state) {
        if (!list) {
            if (!keep_list(state, list))
                return;
            state.PauseTiming();
            refill(list, table, page);
            state.ResumeTiming();
        }
        list->on_rpc_update_srv_list2(page, 0, page.size());
        QCoreApplication::processEvents();
    }
    if (list && table->rowCount() != 25)
        state.SkipWithError("the rows did not stay");
}
BENCHMARK(BM_AccountTable25UnchangedRowsReshown)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AccountTable25RowsClearedAndRefilled(benchmark::State &state)
{
    environment &e = env();
    QPointer<qel_jox::computer_list> list = logged_in_list();
    if (!list)
        return state.SkipWithError("the account list did not log in");
    QTableWidgetFixed *table = e.window->ui.connect_computers;
    const std::vector<string_map> page = computers();
    for (auto _ : state) {
        if (!keep_list(state, list))
            return;
        refill(list, table, page);
        QCoreApplication::processEvents();
    }
    if (list && table->rowCount() != 25)
        state.SkipWithError("the table was not refilled");
}
BENCHMARK(BM_AccountTable25RowsClearedAndRefilled)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_AccountControlRpcPingRoundTrip(benchmark::State &state)
{
    QPointer<qel_jox::computer_list> list = logged_in_list();
    if (!list)
        return state.SkipWithError("the account list did not log in");
    int pongs = 0;
    QMetaObject::Connection heard;
    for (auto _ : state) {
        if (!heard || !list) {
            if (!keep_list(state, list))
                return;
            heard = QObject::connect(list->bridge.get(), &qel_jox::qt_rpc_connection_notify::pong, list.data(),
                                     [&] { ++pongs; });
        }
        const int before = pongs;
        list->rpc->co_ping();
        if (!wait_for([&] { return !list || pongs > before; }))
            return state.SkipWithError("no pong");
    }
    QObject::disconnect(heard);
}
BENCHMARK(BM_AccountControlRpcPingRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

} // namespace account_list_bench
