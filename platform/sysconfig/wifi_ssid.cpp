#include "wifi_ssid.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <linux/wireless.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace platform::sysconfig {

namespace {

constexpr size_t k_ssid_max = 32;

// Calls `fn(type, payload, payload_length)` for every attribute in
// [data, data + length); stops at the first one that does not fit.
template <class F>
void each_attribute(const uint8_t *data, size_t length, F fn)
{
    size_t at = 0;
    while (length - at >= NLA_HDRLEN) {
        nlattr a;
        std::memcpy(&a, data + at, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > length - at)
            return;
        fn(uint16_t(a.nla_type & NLA_TYPE_MASK), data + at + NLA_HDRLEN, size_t(a.nla_len) - NLA_HDRLEN);
        at += NLA_ALIGN(size_t(a.nla_len));
        if (at > length)
            return;
    }
}

// Calls `fn(payload, payload_length)` with the attributes of every
// generic-netlink message of `type` in the reply.
template <class F>
void each_genl_message(const void *reply, size_t length, uint16_t type, F fn)
{
    const auto *data = static_cast<const uint8_t *>(reply);
    size_t at = 0;
    while (length - at >= NLMSG_HDRLEN) {
        nlmsghdr h;
        std::memcpy(&h, data + at, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > length - at)
            return;
        const size_t body = size_t(h.nlmsg_len) - NLMSG_HDRLEN;
        if (h.nlmsg_type == type && body >= GENL_HDRLEN)
            fn(data + at + NLMSG_HDRLEN + GENL_HDRLEN, body - GENL_HDRLEN);
        at += NLMSG_ALIGN(size_t(h.nlmsg_len));
        if (at > length)
            return;
    }
}

std::string printable(const uint8_t *data, size_t length)
{
    std::string out(reinterpret_cast<const char *>(data), std::min(length, k_ssid_max));
    // A network may name itself with any bytes; control bytes would break
    // the records that carry the name.
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

class netlink_socket {
public:
    netlink_socket()
    {
        m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_GENERIC);
        if (m_fd < 0)
            return;
        timeval limit{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_nl self{};
        self.nl_family = AF_NETLINK;
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&self), sizeof self) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~netlink_socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    netlink_socket(const netlink_socket &) = delete;
    netlink_socket &operator=(const netlink_socket &) = delete;

    // One request of `type`/`command` with one attribute; the answer's
    // messages up to its acknowledgement or error, or empty.
    std::vector<uint8_t> ask(uint16_t type, uint8_t command, uint16_t attribute, const void *value, size_t size)
    {
        std::vector<uint8_t> out;
        if (m_fd < 0)
            return out;
        const uint32_t sequence = ++m_sequence;
        std::vector<uint8_t> request(NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN + NLA_ALIGN(size), 0);
        nlmsghdr h{};
        h.nlmsg_len = uint32_t(request.size());
        h.nlmsg_type = type;
        h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
        h.nlmsg_seq = sequence;
        std::memcpy(request.data(), &h, sizeof h);
        genlmsghdr g{};
        g.cmd = command;
        g.version = 1;
        std::memcpy(request.data() + NLMSG_HDRLEN, &g, sizeof g);
        nlattr a{};
        a.nla_len = uint16_t(NLA_HDRLEN + size);
        a.nla_type = attribute;
        std::memcpy(request.data() + NLMSG_HDRLEN + GENL_HDRLEN, &a, sizeof a);
        std::memcpy(request.data() + NLMSG_HDRLEN + GENL_HDRLEN + NLA_HDRLEN, value, size);
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        if (::sendto(m_fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) !=
            ssize_t(request.size()))
            return out;
        std::vector<uint8_t> buffer(32768);
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t got = ::recv(m_fd, buffer.data(), buffer.size(), 0);
            if (got <= 0)
                return {};
            // Walk the batch: keep our messages, stop at the ack or error.
            size_t at = 0;
            const size_t length = size_t(got);
            bool finished = false;
            while (length - at >= NLMSG_HDRLEN) {
                nlmsghdr m;
                std::memcpy(&m, buffer.data() + at, sizeof m);
                if (m.nlmsg_len < NLMSG_HDRLEN || m.nlmsg_len > length - at)
                    return {};
                if (m.nlmsg_seq == sequence) {
                    if (m.nlmsg_type == NLMSG_ERROR || m.nlmsg_type == NLMSG_DONE)
                        finished = true;
                    else {
                        // Kept aligned, as the parsers step by aligned lengths.
                        out.insert(out.end(), buffer.begin() + long(at), buffer.begin() + long(at + m.nlmsg_len));
                        out.resize(NLMSG_ALIGN(out.size()), 0);
                    }
                }
                at += NLMSG_ALIGN(size_t(m.nlmsg_len));
                if (at > length)
                    break;
            }
            if (finished)
                return out;
        }
        return {};
    }

private:
    int m_fd = -1;
    uint32_t m_sequence = 0;
};

std::string ssid_from_nl80211(int interface_index)
{
    if (interface_index <= 0)
        return {};
    netlink_socket nl;
    static const char name[] = NL80211_GENL_NAME;
    const std::vector<uint8_t> family_reply = nl.ask(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, name,
                                                     sizeof name);
    const uint16_t family = genl_family_id(family_reply.data(), family_reply.size());
    if (family == 0)
        return {};
    const uint32_t index = uint32_t(interface_index);
    const std::vector<uint8_t> reply =
        nl.ask(family, NL80211_CMD_GET_INTERFACE, NL80211_ATTR_IFINDEX, &index, sizeof index);
    return nl80211_ssid(reply.data(), reply.size(), family);
}

std::string ssid_from_wireless_extensions(const std::string &interface_name)
{
    if (interface_name.empty() || interface_name.size() >= IFNAMSIZ)
        return {};
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    char essid[IW_ESSID_MAX_SIZE + 1] = {};
    iwreq request{};
    std::memcpy(request.ifr_ifrn.ifrn_name, interface_name.c_str(), interface_name.size());
    request.u.essid.pointer = essid;
    request.u.essid.length = IW_ESSID_MAX_SIZE;
    const bool ok = ::ioctl(fd, SIOCGIWESSID, &request) == 0;
    ::close(fd);
    if (!ok)
        return {};
    return printable(reinterpret_cast<const uint8_t *>(essid),
                     std::min<size_t>(request.u.essid.length, IW_ESSID_MAX_SIZE));
}

} // namespace

uint16_t genl_family_id(const void *reply, size_t length)
{
    uint16_t id = 0;
    each_genl_message(reply, length, GENL_ID_CTRL, [&](const uint8_t *attrs, size_t size) {
        each_attribute(attrs, size, [&](uint16_t type, const uint8_t *value, size_t value_size) {
            if (type == CTRL_ATTR_FAMILY_ID && value_size >= sizeof id)
                std::memcpy(&id, value, sizeof id);
        });
    });
    return id;
}

std::string nl80211_ssid(const void *reply, size_t length, uint16_t family)
{
    std::string ssid;
    if (family == 0)
        return ssid;
    each_genl_message(reply, length, family, [&](const uint8_t *attrs, size_t size) {
        each_attribute(attrs, size, [&](uint16_t type, const uint8_t *value, size_t value_size) {
            if (type == NL80211_ATTR_SSID && value_size > 0 && ssid.empty())
                ssid = printable(value, value_size);
        });
    });
    return ssid;
}

std::string wifi_ssid(const std::string &interface_name, int interface_index)
{
    std::string ssid = ssid_from_nl80211(interface_index);
    if (ssid.empty())
        ssid = ssid_from_wireless_extensions(interface_name);
    return ssid;
}

} // namespace platform::sysconfig
