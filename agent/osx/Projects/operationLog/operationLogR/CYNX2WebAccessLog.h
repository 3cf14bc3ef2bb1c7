#pragma once
// Base of the web-history loggers: each watches a browser's history file,
// and when it changed reads the visits newer than the last one recorded and
// writes one "ynx2_operation_webs" record per visit.
//
// Guarantees:
// - run() checks on its first step and then on every fifth step, whatever
//   the outcome (about once a second with the thread's 200 ms pause).
// - The first sighting of the watched file only takes its present visits as
//   recorded; nothing outlives the logger, so a new logger starts afresh.
// - A pass's records are added under CYNX2OperationLogXMLMaker::sMutex,
//   held for the whole pass; without a document nothing is written.
// - URL and title go whole into the record; the log line gives the date and
//   their lengths only, never their text.
// - Browser files are read only through private copies (CTempFile.h),
//   checked to be the home's user's own files.
#include "CYNX2OperationLoggerX.h"

#include <cstdint>
#include <list>
#include <string>
#include <sys/types.h>

struct AccessedSite
{
    int64_t visitNumber = 0;
    std::string date; // "%04d-%02d-%02d %02d:%02d:%02d", UTC
    std::string url;
    std::string title;
};

// A file's modification time to the nanosecond: two writes within one
// second are still two changes.
struct CYNX2FileStamp
{
    int64_t sec = 0;
    int64_t nsec = 0;
    bool isSet() const { return sec != 0 || nsec != 0; }
    bool operator==(const CYNX2FileStamp &other) const { return sec == other.sec && nsec == other.nsec; }
    // The stamp of `path` (following no link); false when it cannot be read.
    static bool of(const std::string &path, CYNX2FileStamp &stamp);
};

struct webProfile
{
    std::string directory; // ends in "/"
    uint64_t lastVisit = 0;
    CYNX2FileStamp modified;
};

class CYNX2WebAccessLog : public CYNX2OperationLoggerX
{
public:
    static constexpr const char *WEB_LOG_TAG = "ynx2_operation_webs";
    static constexpr const char *WEB_LOG_COMMAND_TAG = "command";
    static constexpr const char *WEB_LOG_COMMAND_ACCESSED = "WEB_ACCESS";
    static constexpr const char *WEB_LOG_DATE_TAG = "collected";
    static constexpr const char *WEB_LOG_DIFTIME_TAG = "utc_diftime";
    static constexpr const char *WEB_LOG_URL_TAG = "url";
    static constexpr const char *WEB_LOG_PAGE_TITLE_TAG = "title";
    static constexpr int64_t CHECK_EVERY = 5;

    ~CYNX2WebAccessLog() override;
    int run(void *context) override;

    virtual void makeDataFilePath() = 0;
    virtual void getLastAccessTime() = 0;
    virtual bool hasNewAccess();
    virtual bool extractAccessLog(const std::string &path, std::list<AccessedSite> &sites) = 0;

    void recordAccessLog(const std::list<AccessedSite> &sites) const;

    const std::string &dataFilePath() const { return mDataFilePath; }

    // "%04d-%02d-%02d %02d:%02d:%02d" of a second since 1970, in UTC; empty
    // when the calendar cannot hold it.
    static std::string utcText(int64_t seconds);

protected:
    // The session's home and its owner, read when the logger is made.
    CYNX2WebAccessLog();
    void info(const std::string &text) const;
    void error(const std::string &text) const;

    std::string mHome;
    uid_t mOwner = 0;
    bool mHasOwner = false;
    CYNX2FileStamp mLastModified;
    std::string mDataFilePath;
    int64_t mCountdown = 0;
};
