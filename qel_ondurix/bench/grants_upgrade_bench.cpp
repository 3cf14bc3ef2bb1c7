// Ratios within one run: reading 10,000 grant tokens into their maps next
// to decoding the same tokens alone; the upgrade checker's version order
// on 10,000 offers next to comparing the same numbers as std::tuple.
#include "bench_app.h"

#include <qel_ondurix/connection/jox_connections.h>
#include <qel_ondurix/connection/jox_upgrade.h>
#include <qel_ondurix/control/jox_token.h>

#include <benchmark/benchmark.h>

#include <string>
#include <tuple>
#include <vector>

namespace grants_upgrade_bench {

const std::vector<std::string> &tokens()
{
    static const std::vector<std::string> all = [] {
        std::vector<std::string> out;
        for (int i = 0; i < 10000; ++i)
            out.push_back(jox::encode_token_data_url({{"uid", "u" + std::to_string(i)},
                                                      {"gcf", "Relay " + std::to_string(i % 7)},
                                                      {"gid", "g" + std::to_string(i % 7)},
                                                      {"s", "relay.example:443"},
                                                      {"u", "user" + std::to_string(i)},
                                                      {"p", "80,443,7615"},
                                                      {"f", "Full Name " + std::to_string(i)}}));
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

} // namespace grants_upgrade_bench
