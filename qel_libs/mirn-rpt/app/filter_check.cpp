#include <mirn-rpt/app/filter_check.h>

#include <mirn-rpt/core/custom_filter.h>

#include <vector>

namespace mirn {

std::string validate_custom_filter(const std::string &text, bool &ok, bool verbose)
{
    std::vector<filter_rule> rules;
    ok = parse_filter(text, &rules, verbose);
    std::string out;
    for (const filter_rule &rule : rules) {
        if (!out.empty())
            out += ';';
        if (rule.kind < 0) {
            out += '#';
            out += rule.value;
            continue;
        }
        out += rule.grant ? "allow" : "deny";
        out += filter_keyword(rule.kind);
        if (!rule.value.empty()) {
            out += ' ';
            out += rule.value;
        }
    }
    return out;
}

} // namespace mirn
