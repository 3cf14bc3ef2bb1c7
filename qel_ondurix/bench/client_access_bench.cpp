// Ratio within one run: one access decision (remote access on, filters,
// the global password answer compared in constant time, the history
// record's fields; the 500 ms waits replaced by nothing) next to the one
// MD5 of challenge and stored digest that the decision cannot avoid.
#include "bench_app.h"
#include <qel_ondurix/control/jox_client_object.h>
#include <qel_ondurix/control/jox_save_event.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/unixtime.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace client_access_bench {

struct environment {
    environment()
    {
        char dir_template[] = "/tmp/client-access-bench-XXXXXX";
        dir = mkdtemp(dir_template) ? dir_template : "";
        std::filesystem::create_directories(dir + "/etc");
        std::filesystem::create_directories(dir + "/install");
        setenv("HOME", dir.c_str(), 1);
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        jox_utils::set_path_install(dir + "/install");
        // One base library for the whole program: every benchmark file's
        // environment may come first.
        ondurix_bench::library();
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5("pw"), xstd::file);
        qel_jox::control_rpc::g_server_mode = true;
        qel_jox::control_rpc::g_auth_delay = [](int64_t) {};
    }
    ~environment() { std::filesystem::remove_all(dir); }
    std::string dir;
};
environment &env()
{
    static environment e;
    return e;
}

void BM_CheckAuthentication(benchmark::State &state)
{
    env();
    qel_jox::connection_def def(xstd::system);
    def.init({{"grid_id", "g1"}, {"grid_conf", "bench"}});
    mirn::refc_obj<qel_jox::control_rpc> rpc(new qel_jox::control_rpc(def));
    qel_jox::control_rpc::client_ref client = rpc->add_client_object("peer", {{"co_id", "op1"}}, false);
    const std::string answer = mirn::get_md5(client->challenge["chmd5"] + mirn::get_md5("pw"));
    mirn::netbuf arguments;
    mirn_packet<std::string>::push(arguments, std::string());
    mirn_packet<std::string>::push(arguments, std::string("1-9"));
    mirn_packet<std::map<std::string, std::string>>::push(arguments, {{"chmd5", answer}});
    for (auto _ : state) {
        client->authenticated = false;
        client->attempts = 0;
        mirn::netbuf request = arguments, reply;
        qel_jox::save_event record("auth", def, false);
        if (!rpc->check_authentication(*client, request, reply, record))
            state.SkipWithError("refused");
    }
    rpc->remove_client_object("peer");
}
BENCHMARK(BM_CheckAuthentication)->Unit(benchmark::kMicrosecond);

void BM_OneMd5OfChallengeAndDigest(benchmark::State &state)
{
    const std::string input = mirn::get_challenge(16) + mirn::get_md5("pw");
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::get_md5(input));
}
BENCHMARK(BM_OneMd5OfChallengeAndDigest)->Unit(benchmark::kMicrosecond);

} // namespace client_access_bench
