// The kernel's routing and neighbour tables over an rtnetlink socket: a
// route lookup (RTM_GETROUTE for one destination, answered from the FIB
// without sending anything) and a dump of the IPv4 neighbour table.
#include "route.h"

#include <mirn-rpt/core/exception.h>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::route {

namespace {

std::atomic<uint32_t> g_sequence{0};

class netlink_socket {
public:
    netlink_socket()
    {
        m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
        if (m_fd < 0)
            throw mirn::exception::system_error("netlink_socket", "socket");
        timeval tv{2, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~netlink_socket() { ::close(m_fd); }
    netlink_socket(const netlink_socket &) = delete;
    netlink_socket &operator=(const netlink_socket &) = delete;

    void send(nlmsghdr *request)
    {
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
            ssize_t(request->nlmsg_len))
            throw mirn::exception::system_error("netlink_send", "sendto");
    }
    // Calls `each` for every message of the answer to `sequence` until
    // NLMSG_DONE, or the first message of a single answer.
    template <class F>
    void receive(uint32_t sequence, bool dump, F &&each)
    {
        std::vector<char> buffer(65536);
        for (;;) {
            const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got < 0)
                throw mirn::exception::system_error("netlink_receive", "recv");
            if (got == 0)
                throw mirn::exception::function("netlink_receive");
            int left = int(got);
            for (nlmsghdr *h = reinterpret_cast<nlmsghdr *>(buffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_seq != sequence)
                    continue;
                if (h->nlmsg_type == NLMSG_DONE)
                    return;
                if (h->nlmsg_type == NLMSG_ERROR) {
                    const nlmsgerr *e = static_cast<const nlmsgerr *>(NLMSG_DATA(h));
                    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)) || e->error == 0)
                        return;
                    errno = -e->error;
                    throw mirn::exception::system_error("netlink_answer", "RTM");
                }
                each(h);
                if (!dump)
                    return;
            }
        }
    }

private:
    int m_fd;
};

class netlink : public backend {
public:
    ipv4_route route_towards(uint32_t destination) override
    {
        struct {
            nlmsghdr h;
            rtmsg r;
            char attributes[64];
        } request{};
        const uint32_t sequence = ++g_sequence;
        request.h.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
        request.h.nlmsg_type = RTM_GETROUTE;
        request.h.nlmsg_flags = NLM_F_REQUEST;
        request.h.nlmsg_seq = sequence;
        request.r.rtm_family = AF_INET;
        request.r.rtm_dst_len = 32;
        rtattr *dst = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(&request) + NLMSG_ALIGN(request.h.nlmsg_len));
        dst->rta_type = RTA_DST;
        dst->rta_len = RTA_LENGTH(sizeof destination);
        std::memcpy(RTA_DATA(dst), &destination, sizeof destination);
        request.h.nlmsg_len = NLMSG_ALIGN(request.h.nlmsg_len) + RTA_ALIGN(dst->rta_len);

        netlink_socket s;
        s.send(&request.h);
        ipv4_route out;
        bool answered = false;
        s.receive(sequence, false, [&](nlmsghdr *h) {
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                return;
            answered = true;
            rtmsg *r = static_cast<rtmsg *>(NLMSG_DATA(h));
            int length = int(RTM_PAYLOAD(h));
            for (rtattr *a = RTM_RTA(r); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == RTA_GATEWAY && RTA_PAYLOAD(a) == sizeof(uint32_t)) {
                    uint32_t gateway;
                    std::memcpy(&gateway, RTA_DATA(a), sizeof gateway);
                    out.gateway = gateway;
                } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) == sizeof(int)) {
                    int index;
                    std::memcpy(&index, RTA_DATA(a), sizeof index);
                    char name[IF_NAMESIZE] = {};
                    if (::if_indextoname(unsigned(index), name))
                        out.interface = name;
                }
            }
        });
        if (!answered)
            throw mirn::exception::function("route_towards");
        return out;
    }

    std::string neighbour_hardware_address(uint32_t address) override
    {
        struct {
            nlmsghdr h;
            ndmsg n;
        } request{};
        const uint32_t sequence = ++g_sequence;
        request.h.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
        request.h.nlmsg_type = RTM_GETNEIGH;
        request.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.h.nlmsg_seq = sequence;
        request.n.ndm_family = AF_INET;
        netlink_socket s;
        s.send(&request.h);
        std::string found;
        s.receive(sequence, true, [&](nlmsghdr *h) {
            if (!found.empty() || h->nlmsg_type != RTM_NEWNEIGH || h->nlmsg_len < NLMSG_LENGTH(sizeof(ndmsg)))
                return;
            ndmsg *n = static_cast<ndmsg *>(NLMSG_DATA(h));
            int length = int(h->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
            bool match = false;
            std::string hardware;
            for (rtattr *a = reinterpret_cast<rtattr *>(reinterpret_cast<char *>(n) + NLMSG_ALIGN(sizeof(ndmsg)));
                 RTA_OK(a, length); a = RTA_NEXT(a, length)) {
                if (a->rta_type == NDA_DST && RTA_PAYLOAD(a) == sizeof(uint32_t))
                    match = std::memcmp(RTA_DATA(a), &address, sizeof address) == 0;
                else if (a->rta_type == NDA_LLADDR)
                    hardware.assign(static_cast<const char *>(RTA_DATA(a)), RTA_PAYLOAD(a));
            }
            if (match && hardware.size() == 6)
                found = hardware;
        });
        return found;
    }
};

} // namespace

std::unique_ptr<backend> netlink_backend() { return std::make_unique<netlink>(); }

} // namespace platform::route
