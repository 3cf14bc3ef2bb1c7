// Address texts per call: hostport::parse and ip_address::cleanup beside the
// bare inet_pton that underlies any numeric parse.
#include <mirn-rpt/core/ip_address.h>
#include <mirn-rpt/net/util_sock.h>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>

namespace {

const char *const texts[] = {"192.168.10.20", "[2001:db8::1]:8443", "relay.example.com:443", "::ffff:10.1.2.3"};

void BM_HostportParse(benchmark::State &state)
{
    const std::string text = texts[state.range(0)];
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::hostport::parse(text, 443));
}
BENCHMARK(BM_HostportParse)->DenseRange(0, 3);

void BM_Cleanup(benchmark::State &state)
{
    const std::string text = state.range(0) == 0 ? "192.168.10.20" : "2001:0db8:0000::1";
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::ip_address::cleanup(text, true));
}
BENCHMARK(BM_Cleanup)->DenseRange(0, 1);

void BM_InetPton(benchmark::State &state)
{
    const std::string text = state.range(0) == 0 ? "192.168.10.20" : "2001:0db8:0000::1";
    const int family = state.range(0) == 0 ? AF_INET : AF_INET6;
    unsigned char raw[16];
    for (auto _ : state) {
        benchmark::DoNotOptimize(inet_pton(family, text.c_str(), raw));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_InetPton)->DenseRange(0, 1);

} // namespace

BENCHMARK_MAIN();
