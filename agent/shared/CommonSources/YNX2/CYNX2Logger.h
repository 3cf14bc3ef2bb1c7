#pragma once
// The agent's process-wide diagnostic log.
//
// Every line reads "<priority letter> <local yyyy/mm/dd hh:mm:ss> [YNX2] <text>";
// the file rotates at 5 MB into numbered archives (".0" newest) and a
// background upkeep every 30 s keeps the file 0644 and removes the ".10"
// archive; the upkeep runs for the life of the process, whatever stops the
// program's registered threads. The level stays information: debug and trace
// lines are dropped.
#include "CZQLogger.h"
#include "CZQThreader.h"

class CYNX2Logger : public CZQLogger
{
public:
    static constexpr const char *PRODUCT_NAME = "YNX2";
    static constexpr const char *MSG_FORMAT = "%q %Y/%m/%d %H:%M:%S [%s] %t";
    static constexpr const char *LOG_TIME_ZONE = "local";
    static constexpr const char *LOG_ROTATION_INTERVAL = "5 M";

    // The instance, created on first use with the agent log path of the
    // settings model. Throws std::runtime_error when the log cannot be
    // opened; a later call tries again. Safe to call from any thread.
    static CYNX2Logger *getCYNX2Logger();
    // The file the instance opens instead of the agent log (the user-side
    // logger: its user's agent.log). The path is bound at first use, so
    // this acts only before the first getCYNX2Logger().
    static void setLogFile(const std::string &path);

    bool init(const std::string &name, const std::string &path, const std::string &pattern) override;
    // Whether the upkeep thread was started and was not asked to stop.
    bool isUpkeepRunning() const;

private:
    CZQContinueFlag mUpkeep;
};
