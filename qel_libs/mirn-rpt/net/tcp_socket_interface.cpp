/*
 * Turns typed TCP calls into the text control requests that a transport answers through ioctl. The
 * factory probes the transport first and hands out a handle only when the answer is not empty. The
 * handle keeps a reference to that transport and builds one request string per call; setters check
 * only that something came back, while the address getters unpack values from the answer.
 */
#include "tcp_socket_interface.h"

#include <mirn-rpt/core/packet.h>

namespace mirn {

namespace {

class tcp_iface : public i_tcp_socket_interface_handle {
public:
    explicit tcp_iface(const refc_obj<i_netmt_transport> &t) : m_transport(t) {}

    void set_send_buffer(int v) override { request("tcpip::tcp::set_send_buffer::", v, "set_send_buffer"); }
    void set_receive_buffer(int v) override { request("tcpip::tcp::set_receive_buffer::", v, "set_receive_buffer"); }
    void set_no_delay(bool on) override { request("tcpip::tcp::set_no_delay::", on ? 1 : 0, "set_no_delay"); }
    void set_keep_alive(bool on) override { request("tcpip::tcp::set_keep_alive::", on ? 1 : 0, "set_keep_alive"); }
    void set_max_send(int v) override { request("tcpip::tcp::set_max_send::", v, "set_max_send"); }
    void set_max_unhandled(int v) override { request("tcpip::tcp::set_max_unhandled::", v, "set_max_unhandled"); }
    void get_local_address(std::string *a, int *p, std::string *ap) override
    {
        addresses("tcpip::tcp::get_local_address::", a, p, ap);
    }
    void get_remote_address(std::string *a, int *p, std::string *ap) override
    {
        addresses("tcpip::tcp::get_remote_address::", a, p, ap);
    }

private:
    // The value is appended in decimal, so set_no_delay(true) sends "tcpip::tcp::set_no_delay::1".
    // The content of the answer is ignored; only its being empty counts as a refusal.
    void request(const char *prefix, int value, const char *name)
    {
        std::string answer;
        m_transport->ioctl(prefix + std::to_string(value), answer);
        if (answer.empty())
            throw exception::function(name);
    }
    void addresses(const char *prefix, std::string *a, int *p, std::string *ap)
    {
        // The bits say which values the answer should carry: address and port without the combined
        // text give 1 + 2 = 3. The pops below must test the same pointers, or a packed value would
        // be read as the wrong type.
        const int flags = (a ? 1 : 0) + (p ? 2 : 0) + (ap ? 4 : 0);
        std::string answer;
        m_transport->ioctl(prefix + std::to_string(flags), answer);
        // Packed values come off the end: the reverse of their order.
        if (ap)
            mirn_packet<std::string>::pop(answer, *ap);
        if (p)
            mirn_packet<int>::pop(answer, *p);
        if (a)
            mirn_packet<std::string>::pop(answer, *a);
    }

    refc_obj<i_netmt_transport> m_transport;
};

} // namespace

refc_obj<i_tcp_socket_interface_handle> get_tcp_socket_interface(const refc_obj<i_netmt_transport> &transport)
{
    std::string answer;
    transport->ioctl("tcpip::tcp", answer);
    if (answer.empty())
        throw exception::function("get_tcp_socket_interface");
    return refc_obj<i_tcp_socket_interface_handle>(new tcp_iface(transport));
}

} // namespace mirn
