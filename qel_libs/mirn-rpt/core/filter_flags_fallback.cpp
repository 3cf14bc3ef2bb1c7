// Until the library's flag table is linked, the three flags of the address
// matchers and the filter language read their product default (on). These
// definitions are weak, so the flag table's accessors replace them.
#include "ip_match.h"

namespace {
bool flag_on()
{
    return true;
}
} // namespace

__attribute__((weak)) bool (*mirn_rpt_flag_2017_10_18_enable_range_ip_matcher)() = flag_on;
__attribute__((weak)) bool (*mirn_rpt_flag_2017_10_23_fix_parser_order)() = flag_on;
__attribute__((weak)) bool (*mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax)() = flag_on;
