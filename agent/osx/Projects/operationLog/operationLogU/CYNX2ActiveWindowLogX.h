#pragma once
// Records which window the user works in: every cycle it asks the window
// finder for the top-most ordinary window and writes a WINDOW_SWITCH record
// when the title or the owner's bundle differs from the last one recorded.
// A poll that finds nothing leaves the remembered values as they were.
//
// Threads: run() and the remembered values belong to the logger's thread.
// The title is the user's own text: the log line names the owner and the
// title's length, the record keeps the title for the server.
#include "CYNX2OperationLoggerX.h"
#include "CYNX2UserLoggerRegistry.h"

#include <string>

class CYNX2ActiveWindowLogX : public CYNX2OperationLoggerX
{
public:
    static constexpr const char *ACTIVE_WINDOW_LOG = "ynx2_operation_actwins";
    static constexpr const char *ACTIVE_WINDOW_LOG_COMMAND = "command";
    static constexpr const char *ACTIVE_WINDOW_LOG_COMMAND_SWITCH = "WINDOW_SWITCH";
    static constexpr const char *ACTIVE_WINDOW_LOG_DATE = "collected";
    static constexpr const char *ACTIVE_WINDOW_LOG_DIFTIME = "utc_diftime";
    static constexpr const char *ACTIVE_WINDOW_LOG_WINDOW = "win_title";
    static constexpr const char *ACTIVE_WINDOW_LOG_APPLICATION = "app_path";
    static constexpr const char *REPORT_ACTIVE_WINDOW = "[OperationLogU] Report active window";

    static CZQRunner *newLogger();
    int run(void *) override;

private:
    CYNX2LoggerThreadLife mLife;
    std::string mLastTitle;
    std::string mLastPath;
};
