#include "route.h"

#include <mirn-rpt/core/system_root.h>

#include <arpa/inet.h>
#include <sys/stat.h>

namespace platform::route {

std::unique_ptr<backend> system_backend()
{
    const std::string root = mirn::system_root();
    struct stat st;
    if (!root.empty() && ::stat((root + "/proc/net/route").c_str(), &st) == 0)
        return fixture_backend(root);
    return netlink_backend();
}

std::string dotted(uint32_t address)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = address;
    ::inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

} // namespace platform::route
