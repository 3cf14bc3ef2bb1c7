// libFuzzer target: the connection filter language. The input is a filter
// text, then optionally a NUL byte and the connection's field values one a
// line (IP, inner_IP, remote_IP, MAC, user, method, port, remote_port,
// protocol). A text that does not parse denies every connection; a check
// gives the same answer twice; the protocol-list and number readers never
// crash.
#include <mirn-rpt/core/custom_filter.h>

#include "fuzz_check.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data), size);
    const std::size_t nul = input.find('\0');
    const std::string filter = input.substr(0, nul);

    std::map<std::string, std::string> connection = {
        {"IP", "192.168.1.20"}, {"inner_IP", "10.0.0.5"}, {"remote_IP", "2001:db8::1"},
        {"MAC", "00:11:22:33:44:55"}, {"user", "Alice"}, {"method", "password/2"},
        {"port", "5650"}, {"remote_port", "40000"}, {"protocol", "3"}};
    if (nul != std::string::npos) {
        static const char *const names[] = {"IP", "inner_IP", "remote_IP", "MAC", "user",
                                            "method", "port", "remote_port", "protocol"};
        std::size_t at = nul + 1;
        for (const char *name : names) {
            if (at > input.size())
                break;
            std::size_t end = input.find('\n', at);
            if (end == std::string::npos)
                end = input.size();
            connection[name] = input.substr(at, end - at);
            at = end + 1;
        }
    }

    std::vector<filter_rule> rules;
    const bool parsed = parse_filter(filter, &rules, false);
    for (const filter_rule &rule : rules)
        (void)filter_keyword(rule.kind);
    const bool granted = mirn::check_custom_filter(connection, filter, false);
    if (!parsed)
        QEL_FUZZ_CHECK(!granted);
    QEL_FUZZ_CHECK(mirn::check_custom_filter(connection, filter, false) == granted);
    (void)mirn::check_custom_filters(connection, {filter, filter}, false);

    (void)mirn::supports_protocol(filter, connection["protocol"]);
    long long number = 0;
    mirn::decode_num(filter, number);
    return 0;
}
