#include "UninstallXMLCreater.h"

#include <cstdio>

namespace uninstall {

namespace {

// Element text: the markup characters escaped, and the control characters
// XML 1.0 cannot carry left out.
std::string text(const std::string &value)
{
    std::string out;
    for (unsigned char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default:
            if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r')
                out += static_cast<char>(c);
        }
    }
    return out;
}

void element(std::string &out, const char *tag, const std::string &value)
{
    out += '<';
    out += tag;
    out += '>';
    out += text(value);
    out += "</";
    out += tag;
    out += '>';
}

} // namespace

std::string CYNX2XMLCreater::computerName(const std::string &hostName, const std::string &osName,
                                          const std::string &userName, const std::string &ipAddress)
{
    return computerName(hostName, osName, userName, ipAddress, std::time(nullptr));
}

std::string CYNX2XMLCreater::computerName(const std::string &hostName, const std::string &osName,
                                          const std::string &userName, const std::string &ipAddress, std::time_t now)
{
    std::tm utc{};
    std::tm local{};
    gmtime_r(&now, &utc);
    localtime_r(&now, &local);
    char collected[64];
    std::snprintf(collected, sizeof(collected), "%04d-%02d-%02d %02d:%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    const std::string diftime = std::to_string(static_cast<long>(local.tm_gmtoff / 60));

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ynx2 ver=\"1.2\" type=\"log\"><ynx2_operation_logs>";
    element(out, "pc_name", hostName);
    element(out, "os_name", osName);
    element(out, "user_name", userName);
    element(out, "ipv4address", ipAddress);
    out += "</ynx2_operation_logs><ynx2_operation_agents>";
    element(out, "command", "UNINSTALL");
    element(out, "collected", collected);
    element(out, "utc_diftime", diftime);
    out += "</ynx2_operation_agents></ynx2>";
    return out;
}

} // namespace uninstall
