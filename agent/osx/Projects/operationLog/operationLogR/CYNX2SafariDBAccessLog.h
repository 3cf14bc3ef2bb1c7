#pragma once
// The Safari history database logger: watches History.db-wal in the login
// user's Safari folder and records every visit whose number is above the
// last one recorded, in ascending order, read from a private copy of
// History.db with its -shm and -wal.
//
// Visit times (seconds since 2001-01-01 00:00:00 GMT) are written in UTC, as
// the other browsers' are. A cleared history (a newest number below the last
// one recorded) lowers the last number to it. A pass that fails records
// nothing and leaves the last number as it was.
#include "CYNX2WebAccessLog.h"

#include <cstdint>
#include <vector>

struct SafariDBItem
{
    int32_t visitNumber = 0;
    std::string url;
    std::string title;
    std::string visitTime; // decimal text of the stored time
};

class CYNX2SafariDBAccessLog : public CYNX2WebAccessLog
{
public:
    static constexpr const char *BROWSER_HISTORY_FILE_NAME = "History.db";
    static constexpr const char *BROWSER_HISTORY_SHM_NAME = "History.db-shm";
    static constexpr const char *BROWSER_HISTORY_WAL_NAME = "History.db-wal";
    static constexpr const char *LAST_ID_SQL = "SELECT max(id) FROM history_visits";
    static constexpr const char *VISITS_SQL =
        "\tSELECT history_visits.id,visit_time, title, url \tfrom history_visits  "
        "\tleft join history_items on history_visits.history_item = history_items.id "
        "\twhere history_visits.id > ?1 \tORDER BY history_visits.id";
    static constexpr int64_t SAFARI_EPOCH = 978307200; // 2001-01-01 in seconds since 1970

    static CYNX2OperationLoggerX *newLogger() { return new CYNX2SafariDBAccessLog(); }
    CYNX2SafariDBAccessLog();
    ~CYNX2SafariDBAccessLog() override;

    void makeDataFilePath() override;
    void getLastAccessTime() override;
    bool hasNewAccess() override;
    bool extractAccessLog(const std::string &path, std::list<AccessedSite> &sites) override;

    bool getLastID(const std::string &database, uint64_t &number);
    uint64_t lastVisitNumber() const { return mLastVisit; }
    const std::string &walPath() const { return mWalPath; }

    // The UTC text of a Safari time; empty when it is no number.
    static std::string formatSafariTime(const std::string &text);

private:
    uint64_t mLastVisit = 0;
    std::string mShmPath;
    std::string mWalPath;
    std::vector<SafariDBItem> mRows;
};
