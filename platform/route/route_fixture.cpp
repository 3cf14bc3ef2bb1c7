// Fixture tables in the text format of Linux's /proc/net/route (hex
// addresses in network order, the most specific matching route wins; flag
// 0x2 marks a gateway route) and /proc/net/arp (IP, type, flags, hardware
// address, mask, device).
#include "route.h"

#include <mirn-rpt/core/exception.h>

#include <arpa/inet.h>

#include <bit>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace platform::route {

namespace {

constexpr unsigned route_gateway_flag = 0x2;
constexpr unsigned route_up_flag = 0x1;

class fixture : public backend {
public:
    explicit fixture(std::string root) : m_root(std::move(root)) {}

    ipv4_route route_towards(uint32_t destination) override
    {
        std::ifstream in(m_root + "/proc/net/route");
        std::string line;
        std::getline(in, line); // header
        bool found = false;
        int best_bits = -1;
        ipv4_route best;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string iface, dst_hex, gw_hex, flags_hex, refcnt, use, metric, mask_hex;
            if (!(fields >> iface >> dst_hex >> gw_hex >> flags_hex >> refcnt >> use >> metric >> mask_hex))
                continue;
            const uint32_t dst = uint32_t(std::stoul(dst_hex, nullptr, 16));
            const uint32_t gw = uint32_t(std::stoul(gw_hex, nullptr, 16));
            const unsigned flags = unsigned(std::stoul(flags_hex, nullptr, 16));
            const uint32_t mask = uint32_t(std::stoul(mask_hex, nullptr, 16));
            if (!(flags & route_up_flag) || (destination & mask) != dst)
                continue;
            const int bits = std::popcount(mask);
            if (bits <= best_bits)
                continue;
            best_bits = bits;
            found = true;
            best.interface = iface;
            best.gateway.reset();
            if (flags & route_gateway_flag)
                best.gateway = gw;
        }
        if (!found) {
            errno = ENETUNREACH;
            throw mirn::exception::system_error("netlink_answer", "RTM");
        }
        return best;
    }

    std::string neighbour_hardware_address(uint32_t address) override
    {
        std::ifstream in(m_root + "/proc/net/arp");
        std::string line;
        std::getline(in, line); // header
        const std::string wanted = dotted(address);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string ip, type, flags, hardware;
            if (!(fields >> ip >> type >> flags >> hardware) || ip != wanted)
                continue;
            unsigned b[6];
            char tail;
            if (std::sscanf(hardware.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5],
                            &tail) != 6)
                continue;
            std::string out;
            for (unsigned v : b)
                out += char(v & 0xff);
            return out;
        }
        return "";
    }

private:
    std::string m_root;
};

} // namespace

std::unique_ptr<backend> fixture_backend(const std::string &root) { return std::make_unique<fixture>(root); }

} // namespace platform::route
