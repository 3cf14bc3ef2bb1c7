#pragma once
// The log lines and flags of the control connection: one "%1%" template and its
// values per line, under a tag that may be made at run time.
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>

#include <string>

namespace qel_jox {

// The flags the connection's replies and registration test.
extern flag::item flag_send_gw_mac;         // 2018-04-20, on by default
extern flag::item flag_unknown_before_list; // 2017-08-09, on by default

template <class... Args>
void jox_log(const std::string &tag, const std::string &templ, const Args &...args)
{
    mirn::errlog(tag.c_str()).log(0, mirn::format(templ, args...));
}

} // namespace qel_jox
