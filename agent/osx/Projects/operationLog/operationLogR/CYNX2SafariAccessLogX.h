#pragma once
// The Safari property-list history logger, for Safari versions without the
// history database: watches History.plist in the login user's Safari folder
// and records the entries of its "WebHistoryDates" list (newest first) that
// are newer than the newest one already taken, stopping at the first entry
// that is not.
//
// Strings longer than 511 bytes are taken as empty. Times are written in
// UTC. The supervision loop runs it only while hasSafariDB() is false.
#include "CYNX2WebAccessLog.h"

class CYNX2SafariAccessLogX : public CYNX2WebAccessLog
{
public:
    static constexpr const char *HISTORY_FILE_NAME = "History.plist";
    static constexpr size_t MAX_TEXT = 511;

    static CYNX2OperationLoggerX *newLogger() { return new CYNX2SafariAccessLogX(); }
    CYNX2SafariAccessLogX();
    ~CYNX2SafariAccessLogX() override;

    void makeDataFilePath() override;
    void getLastAccessTime() override;
    bool extractAccessLog(const std::string &path, std::list<AccessedSite> &sites) override;

    // The UTC text of a time in seconds since 2001-01-01 00:00:00 GMT.
    std::string formatAbsoluteTime(double time) const;
    double lastVisitTime() const { return mLastVisitTime; }

    // Whether the login user has Safari's history database.
    static bool hasSafariDB();

private:
    double mLastVisitTime = 0;
};
