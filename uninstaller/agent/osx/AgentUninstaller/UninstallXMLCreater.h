#pragma once
// The body of the uninstall notice: a one-record operation log whose agent
// record carries the command "UNINSTALL". Kept apart from the daemon's class
// of the same name.
#include <ctime>
#include <string>

namespace uninstall {

class CYNX2XMLCreater
{
public:
    // The compact UTF-8 XML text, stamped with the time now.
    static std::string computerName(const std::string &hostName, const std::string &osName,
                                    const std::string &userName, const std::string &ipAddress);
    // The same, stamped with `now`: `collected` in UTC, `utc_diftime` the
    // local offset from UTC at that moment in whole minutes.
    static std::string computerName(const std::string &hostName, const std::string &osName,
                                    const std::string &userName, const std::string &ipAddress, std::time_t now);
};

} // namespace uninstall
