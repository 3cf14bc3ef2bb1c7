// Cost of one connection check against a realistic 20-rule access filter.
// Every check parses the text anew and builds fresh matchers, so this is the
// price paid per incoming connection.
#include <mirn-rpt/core/custom_filter.h>

#include <benchmark/benchmark.h>

namespace {

// Adjacent literals join into one string with a newline after each rule. The rules mix single
// addresses, prefixes, a dotted netmask, a range, IPv6, a semicolon-separated pair and comments,
// so parsing meets many forms.
const std::string filter = "# office access rules\n"
                           "deny_ip 192.168.10.66\n"
                           "deny_ip 10.13.0.0/16\n"
                           "deny_mac 00:1a:2b:3c:4d:5e\n"
                           "deny_user guest; deny_user temp\n"
                           "deny_method password/1\n"
                           "allow_ip 127.0.0.1\n"
                           "allow_ip ::1\n"
                           "allow_ip 10.1.0.0/255.255.0.0\n"
                           "allow_ip 10.2.0.0/16\n"
                           "allow_ip 172.16.5.10-172.16.5.90\n"
                           "allow_ip 2001:db8:1::/48\n"
                           "allow_mac aa-bb-cc-dd-ee-01\n"
                           "allow_mac aa-bb-cc-dd-ee-02\n"
                           "allow_user admin\n"
                           "allow_method native\n"
                           "allow_port 5900-5910,22\n"
                           "# the rest of the intranet\n"
                           "allow_ip class_private\n"
                           "deny_all\n";

void FilterCheckLastRuleDecides(benchmark::State &state)
{
    // Passes every rule before the class rule near the end.
    const std::map<std::string, std::string> connection{
        {"IP", "192.168.77.4"}, {"MAC", "11-22-33-44-55-66;77-88-99-aa-bb-cc"}, {"user", "operator"},
        {"method", "password/2"}, {"port", "443"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::check_custom_filter(connection, filter, false));
}
BENCHMARK(FilterCheckLastRuleDecides);

// The address equals the one in the first deny_ip line. The text is the same as in the benchmark
// above, so the difference in time comes from matching, not from a shorter filter.
void FilterCheckFirstRuleDecides(benchmark::State &state)
{
    const std::map<std::string, std::string> connection{{"IP", "192.168.10.66"}};
    for (auto _ : state)
        benchmark::DoNotOptimize(mirn::check_custom_filter(connection, filter, false));
}
BENCHMARK(FilterCheckFirstRuleDecides);

void FilterParseOnly(benchmark::State &state)
{
    for (auto _ : state) {
        // A new vector per iteration keeps rules from piling up across parses.
        std::vector<filter_rule> rules;
        benchmark::DoNotOptimize(parse_filter(filter, &rules, false));
    }
}
BENCHMARK(FilterParseOnly);

} // namespace

BENCHMARK_MAIN();
