#include "tcp_socket_csettings.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/net/tcp_socket_interface.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace mirn {

namespace {

struct buffer_range {
    int floor = 4608;
    int ceiling = 212992;
};

// What the kernel makes of the smallest and the largest request, on a socket
// of our own. The kernel doubles what it is asked for: the value read back
// after asking for the largest is twice net.core.wmem_max.
buffer_range probe_range()
{
    buffer_range r;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return r;
    int value = 1, read = 0;
    socklen_t len = sizeof read;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &read, &len) == 0 && read > 0)
        r.floor = read;
    value = INT_MAX / 2;
    len = sizeof read;
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &value, sizeof value) == 0 &&
        getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &read, &len) == 0 && read / 2 >= r.floor)
        r.ceiling = read / 2;
    close(fd);
    r.floor += r.floor & 1;
    r.ceiling -= r.ceiling & 1;
    return r;
}

class c_tcp_socket_csettings : public i_netmt_connection_settings {
public:
    explicit c_tcp_socket_csettings(int mtu) : m_mtu(mtu) {}

    void apply(const refc_obj<i_netmt_transport> &transport) override
    {
        if (m_mtu <= 0)
            return;
        const fmt_dbg log("AutoTransport");
        log.fmt_verbose("setting MTU %1% on TCP socket", m_mtu);
        try {
            refc_obj<i_tcp_socket_interface_handle> tcp = get_tcp_socket_interface(transport);
            log.fmt_verbose("... max send = %1%", m_mtu);
            tcp->set_max_send(m_mtu);
            const int32_t buffer = static_cast<int32_t>(static_cast<int64_t>(m_mtu) * 3 / 2);
            log.fmt_verbose("... send buffer = %1%", buffer);
            const int held = held_send_buffer(buffer);
            if (held != buffer)
                log.fmt_verbose("... send buffer %1% is not held by this system, using %2%", buffer, held);
            tcp->set_send_buffer(held);
            log.fmt_verbose("... done");
        } catch (...) {
            log.fmt_verbose("... failed!");
        }
    }

private:
    int32_t m_mtu;
};

} // namespace

int held_send_buffer(int wanted)
{
    static const buffer_range range = probe_range();
    int size = std::clamp(wanted, range.floor, range.ceiling);
    return size - (size & 1);
}

refc_obj<i_netmt_connection_settings> create_tcp_socket_csettings(int mtu)
{
    return refc_obj<i_netmt_connection_settings>(new c_tcp_socket_csettings(mtu));
}

} // namespace mirn
