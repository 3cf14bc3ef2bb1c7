#include "resolver.h"

#include <mirn-rpt/core/system_root.h>

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {

namespace {

std::atomic<bool> g_fail_addrconfig{false};

// The addresses the fixture hosts file lists for the name, in file order;
// false when there is no such file or name.
bool hosts_addresses(const std::string &name, std::vector<std::string> &out)
{
    const std::string root = mirn::system_root();
    if (root.empty())
        return false;
    std::ifstream in(root + "/etc/hosts");
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream fields(line);
        std::string address, alias;
        if (!(fields >> address))
            continue;
        while (fields >> alias)
            if (alias == name) {
                out.push_back(address);
                break;
            }
    }
    return !out.empty();
}

} // namespace

void resolver_fail_addrconfig(bool on)
{
    g_fail_addrconfig = on;
}

int resolver_getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **result)
{
    if (g_fail_addrconfig && hints && (hints->ai_flags & AI_ADDRCONFIG))
        return EAI_NONAME;
    std::vector<std::string> listed;
    if (!node || !hosts_addresses(node, listed))
        return ::getaddrinfo(node, service, hints, result);
    addrinfo numeric{};
    if (hints)
        numeric = *hints;
    numeric.ai_flags = (numeric.ai_flags & ~(AI_ADDRCONFIG | AI_CANONNAME)) | AI_NUMERICHOST;
    addrinfo *first = nullptr, **tail = &first;
    for (const std::string &address : listed) {
        addrinfo *one = nullptr;
        if (::getaddrinfo(address.c_str(), service, &numeric, &one) != 0)
            continue; // another family than asked for, or no address
        *tail = one;
        while (*tail)
            tail = &(*tail)->ai_next;
    }
    if (!first)
        return EAI_NONAME;
    *result = first;
    return 0;
}

} // namespace platform
