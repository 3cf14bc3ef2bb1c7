#pragma once
// Where the agent programs find their fixed system locations
// (/usr/local/VelmoMacAgent, /var/spool/VelmoMacAgent, /tmp/.VelmoMacLoginUser.xml, ...).
//
// Production leaves VELMO_SYSTEM_ROOT unset and every path is used as written.
// Tests point VELMO_SYSTEM_ROOT at a fresh directory so that nothing touches
// the real locations and parallel tests never collide.
#include <string>

class CZQSystemRoot
{
public:
    // The prefix in force, without trailing "/"; "" when unset or empty.
    // Read on every call so that a test can change it.
    static std::string root();

    // `absolutePath` (which starts with "/") under the system root.
    static std::string path(const std::string &absolutePath);
};
