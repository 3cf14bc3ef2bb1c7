#pragma once
// Address patterns: one pattern text ("any", a network class, a single
// address, a range a-b, a network with prefix length or with a dotted IPv4
// mask) becomes an immutable matcher that tests numeric IPv4/IPv6 address
// texts. An IPv4 address and its IPv4-mapped IPv6 form are the same address
// to every matcher.
//
// Matchers are shared by counted handles and may be used from any thread;
// match() never throws, an address that cannot be read does not match.
// The range matcher and the order in which patterns are tried follow the
// library flags mirn_rpt_flag_2017_10_18_enable_range_ip_matcher and
// mirn_rpt_flag_2017_10_23_fix_parser_order, read on every parse.
#include <string>

#include <mirn-rpt/core/refc.h>

namespace mirn {

class i_ip_match : public refc_obj_class {
public:
    virtual bool match(const std::string &address) const = 0;
    // The canonical pattern text, which parses back to the same matcher.
    virtual std::string as_string() const = 0;
};

// The first matcher that accepts the pattern, tried in the order the parser
// order flag selects; throws mirn::exception "parse_ip_match" when none does.
refc_obj<i_ip_match> parse_ip_match(const std::string &pattern);

} // namespace mirn
