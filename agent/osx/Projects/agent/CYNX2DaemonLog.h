#pragma once
// The daemon's own log lines (request, send, merge and settings actions) go
// through here to the agent logger. A logger that cannot be had (no log
// directory yet) must never stop the work that logs, so failures are
// swallowed. Tests may add a sink that sees every line as well.
#include <functional>
#include <string>

class CYNX2DaemonLog
{
public:
    static void information(const std::string &text);
    static void error(const std::string &text);

    // level is 'I' or 'E'; nullptr removes the sink.
    static void setSinkForTesting(std::function<void(char level, const std::string &text)> sink);
};
