#include "CYNX2SafariDBAccessLog.h"

#include "CTempFile.h"
#include "CYNX2BrowserFolders.h"
#include "CYNX2Settings.h"
#include "CZQSQLiteBlock.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {

struct CSFRMultiAnswerSQLs : CZQSQLResult<std::vector<SafariDBItem>>
{
    void getResults()
    {
        SafariDBItem item;
        item.visitNumber = sqlite3_column_int(mStmt, 0);
        item.url = CZQSQLColumn::text(mStmt, 3);
        item.title = CZQSQLColumn::text(mStmt, 2);
        item.visitTime = CZQSQLColumn::text(mStmt, 1);
        if (!item.url.empty() && !item.visitTime.empty())
            mResult->push_back(std::move(item));
    }
};

const char *const kTag = "[OperationLogR][safariDB] ";

} // namespace

CYNX2SafariDBAccessLog::CYNX2SafariDBAccessLog()
{
    makeDataFilePath();
}

CYNX2SafariDBAccessLog::~CYNX2SafariDBAccessLog() = default;

void CYNX2SafariDBAccessLog::makeDataFilePath()
{
    const std::string folder = CYNX2BrowserFolders::safariDir(mHome);
    if (folder.empty())
        return;
    mDataFilePath = folder + BROWSER_HISTORY_FILE_NAME;
    mShmPath = folder + BROWSER_HISTORY_SHM_NAME;
    mWalPath = folder + BROWSER_HISTORY_WAL_NAME;
}

bool CYNX2SafariDBAccessLog::hasNewAccess()
{
    if (mDataFilePath.empty())
        makeDataFilePath();
    CYNX2FileStamp stamp;
    if (!CYNX2FileStamp::of(mWalPath, stamp))
        return false;
    if (!mLastModified.isSet()) {
        mLastModified = stamp;
        getLastAccessTime();
        return false;
    }
    if (mLastModified == stamp)
        return false;
    info(std::string(kTag) + "DataFile " + mWalPath);
    info(std::string(kTag) + "has new access log " + std::to_string(mLastModified.sec) + ":" +
         std::to_string(stamp.sec));
    mLastModified = stamp;
    return true;
}

namespace {

// The copies of one step; their folder goes with them.
struct SafariCopies
{
    SafariCopies(const std::string &folder, uid_t owner)
        : dir(CYNX2Settings::getSpoolDir()),
          files(folder, dir, {CYNX2SafariDBAccessLog::BROWSER_HISTORY_FILE_NAME},
                {CYNX2SafariDBAccessLog::BROWSER_HISTORY_SHM_NAME, CYNX2SafariDBAccessLog::BROWSER_HISTORY_WAL_NAME},
                owner)
    {
    }
    std::string database() const { return files.ok() ? files.paths().front() : std::string(); }
    CTempDir dir;
    CTempFileS files;
};

} // namespace

void CYNX2SafariDBAccessLog::getLastAccessTime()
{
    if (!mHasOwner)
        return;
    SafariCopies copies(CYNX2BrowserFolders::safariDir(mHome), mOwner);
    if (copies.database().empty()) {
        info(std::string(kTag) + "stat " + mDataFilePath + " !=0 ");
        return;
    }
    try {
        CZQSQLiteBlock db(copies.database().c_str());
        mLastVisit = 0;
        CZQSelectBlock<CSafariDBLastAccessTimeSQL> last(db.handle(), LAST_ID_SQL);
        last.sql().mResult = &mLastVisit;
        last.getSQLResult();
        info(std::string(kTag) + "Last Access ID " + std::to_string(mLastVisit));
    } catch (int code) {
        info(std::string(kTag) + "extractAccessLog: Safari sqlite rerturns error " + std::to_string(code));
    } catch (...) {
    }
}

bool CYNX2SafariDBAccessLog::getLastID(const std::string &database, uint64_t &number)
{
    number = 0;
    try {
        CZQSQLiteBlock db(database.c_str());
        CZQSelectBlock<CSafariDBLastAccessTimeSQL> last(db.handle(), LAST_ID_SQL);
        last.sql().mResult = &number;
        last.getSQLResult();
        info(std::string(kTag) + "Last Access ID " + std::to_string(number));
        return true;
    } catch (int code) {
        info(std::string(kTag) + "extractAccessLog: Safari sqlite rerturns error " + std::to_string(code));
    } catch (...) {
        info(std::string(kTag) + "extractAccessLog: Exception.");
    }
    return false;
}

std::string CYNX2SafariDBAccessLog::formatSafariTime(const std::string &text)
{
    errno = 0;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || errno == ERANGE || !std::isfinite(value) || std::fabs(value) > 1e15)
        return std::string();
    return utcText(static_cast<int64_t>(std::floor(value)) + SAFARI_EPOCH);
}

bool CYNX2SafariDBAccessLog::extractAccessLog(const std::string &, std::list<AccessedSite> &sites)
{
    info(std::string(kTag) + "web access sql: " + VISITS_SQL + " [" + std::to_string(mLastVisit) + "]");
    mRows.clear();
    if (!mHasOwner)
        return false;
    SafariCopies copies(CYNX2BrowserFolders::safariDir(mHome), mOwner);
    info(std::string(kTag) + "copy file: " + copies.database());
    if (copies.database().empty())
        return false;
    uint64_t newest = 0;
    if (!getLastID(copies.database(), newest))
        return false;
    if (newest < mLastVisit)
        mLastVisit = newest;
    std::list<AccessedSite> found;
    uint64_t last = mLastVisit;
    try {
        CZQSQLiteBlock db(copies.database().c_str());
        CZQSelectBlock<CSFRMultiAnswerSQLs> visits(db.handle(), VISITS_SQL);
        visits.bind(1, static_cast<int64_t>(mLastVisit));
        visits.sql().mResult = &mRows;
        visits.getSQLResults();
        info(std::string(kTag) + "web access count: " + std::to_string(mRows.size()) + ", lastID:" +
             std::to_string(mLastVisit));
        for (const SafariDBItem &row : mRows) {
            AccessedSite site;
            site.visitNumber = row.visitNumber;
            site.date = formatSafariTime(row.visitTime);
            site.url = row.url;
            site.title = row.title;
            found.push_back(std::move(site));
            const int64_t number = row.visitNumber;
            if (number > 0 && static_cast<uint64_t>(number) > last)
                last = static_cast<uint64_t>(number);
        }
    } catch (int code) {
        error(std::string(kTag) + "extractAccessLog: Safari sqlite rerturns error " + std::to_string(code));
        return false;
    } catch (...) {
        error(std::string(kTag) + "extractAccessLog Exception");
        return false;
    }
    mLastVisit = last;
    sites.splice(sites.end(), found);
    return !sites.empty();
}
