#pragma once
// What the control connection's sources share: log lines (one "%1%"
// template and its values, under a tag that may be made at run time), the
// flags they test and the reading of optional packet fields.
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>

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

// An optional field: false, and `value` left as it was, when the packet ends
// or is malformed here.
template <class T>
bool pop_optional(mirn::netbuf &packet, T &value)
{
    try {
        mirn_packet<T>::pop(packet, value);
        return true;
    } catch (const mirn::exception &) {
        return false;
    }
}

} // namespace qel_jox
