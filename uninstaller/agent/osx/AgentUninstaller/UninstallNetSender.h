#pragma once
// One identity request of the uninstaller to the manager server ("LOG" with
// the uninstall notice, "DELETEID" without body), over the daemon's HTTPS
// client: the server's certificate must chain to the agent's trusted CA and
// match the host, redirects go at most to https on the same host, and the
// idle time-out (TIME_OUT_VALUE) is re-armed by every chunk of the reply.
// Kept apart from the daemon's class of the same name. Blocks the caller;
// safe from any thread (one exchange at a time per process).
#include <chrono>
#include <optional>
#include <string>

namespace uninstall {

class CYNX2NetSender
{
public:
    static constexpr int TIME_OUT_VALUE = 30;

    // True only when the server answered 200, not "NG", with an empty body.
    // The headers go in this order: X-YNX2-VERSION, Content-Type,
    // X-YNX2-REQUEST, X-YNX2-COMPUTERID, X-YNX2-AGENTID, X-YNX2-AGENTVERSION,
    // then X-YNX2-AGENTOSNAME and X-YNX2-NAME when given, and the body's length.
    static bool sendSystemIdentifies(const std::string &url, const std::string &requestType,
                                     const std::string &computerId, const std::string &agentId,
                                     const std::string &agentVersion, const std::optional<std::string> &osName,
                                     const std::optional<std::string> &computerName,
                                     const std::optional<std::string> &body);

    // Tests shorten the idle time-out; 0 restores TIME_OUT_VALUE.
    static void setTimeOutForTesting(std::chrono::milliseconds timeout);
};

} // namespace uninstall
