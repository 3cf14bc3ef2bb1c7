#include <mirn-rpt/app/local_mask.h>

#include <mirn-rpt/net/util_sock.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mirn {

uint32_t find_local_mask(uint32_t address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    uint32_t found = 0;
    for (const ipv4_interface &nif : list_ipv4_interfaces()) {
        if ((nif.address >> 24) == 127 || nif.name.size() >= IFNAMSIZ)
            continue;
        ifreq request{};
        std::memcpy(request.ifr_name, nif.name.c_str(), nif.name.size());
        if (::ioctl(fd, SIOCGIFNETMASK, &request) != 0)
            continue;
        const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in *>(&request.ifr_netmask)->sin_addr.s_addr);
        if (((nif.address ^ address) & mask) == 0) {
            found = mask;
            break;
        }
    }
    ::close(fd);
    return found;
}

} // namespace mirn
