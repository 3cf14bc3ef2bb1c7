#include "CYNX2ChromeDBAccessLog.h"

#include "CTempFile.h"
#include "CYNX2BrowserFolders.h"
#include "CYNX2Settings.h"
#include "CZQFindDirectories.h"
#include "CZQSQLiteBlock.h"

#include <sys/stat.h>

namespace {

struct ChromeDBItem
{
    int32_t visitNumber = 0;
    std::string url;
    std::string title;
    uint64_t visitTime = 0;
};

struct CCRMMultiAnswerSQLs : CZQSQLResult<std::vector<ChromeDBItem>>
{
    void getResults()
    {
        ChromeDBItem item;
        item.visitNumber = sqlite3_column_int(mStmt, 0);
        item.visitTime = static_cast<uint64_t>(sqlite3_column_int64(mStmt, 1));
        item.url = CZQSQLColumn::text(mStmt, 2);
        item.title = CZQSQLColumn::text(mStmt, 3);
        if (item.visitNumber != 0 && !item.url.empty() && item.visitTime != 0)
            mResult->push_back(std::move(item));
    }
};

const char *const kTag = "[OperationLogR][chrome] ";

struct HistoryCopy
{
    HistoryCopy(const std::string &directory, uid_t owner)
        : dir(CYNX2Settings::getSpoolDir()),
          files(directory, dir, {CYNX2ChromeDBAccessLog::HISTORY, CYNX2ChromeDBAccessLog::HISTORY_JOURNAL}, {}, owner)
    {
    }
    std::string database() const { return files.ok() ? files.paths().front() : std::string(); }
    CTempDir dir;
    CTempFileS files;
};

} // namespace

std::vector<std::string> CYNX2ChromeDBAccessLog::getChromeDirList(const std::string &home)
{
    std::vector<std::string> dirs;
    for (const std::string &root : CYNX2BrowserFolders::chromeRoots(home)) {
        CZQFindDirectories finder("");
        finder.iterate(root);
        for (const std::string &path : finder.getList()) {
            const size_t slash = path.rfind('/');
            if (slash == std::string::npos || slash + 1 == path.size())
                continue;
            const std::string name = path.substr(slash + 1);
            if (name == "Default" || name.compare(0, 7, "Profile") == 0)
                dirs.push_back(path + "/");
        }
    }
    return dirs;
}

bool CYNX2ChromeDBAccessLog::conv_time2System(uint64_t &time)
{
    time = time / 1000000 - 11644473600ULL;
    return true;
}

uint64_t CYNX2ChromeDBAccessLog::conv_time2Safari(uint64_t seconds)
{
    return seconds * 1000000 + 11644473600000000ULL;
}

CYNX2ChromeDBAccessLog::CYNX2ChromeDBAccessLog()
{
    makeDataFilePath();
}

CYNX2ChromeDBAccessLog::~CYNX2ChromeDBAccessLog() = default;

void CYNX2ChromeDBAccessLog::makeDataFilePath()
{
    if (!mHasOwner)
        return;
    try {
        for (const std::string &directory : getChromeDirList(mHome)) {
            const std::string journal = directory + HISTORY_JOURNAL;
            CYNX2FileStamp stamp;
            if (!CYNX2FileStamp::of(journal, stamp))
                continue;
            bool known = false;
            for (const webProfile &profile : mProfiles)
                known = known || profile.directory == directory;
            if (known)
                continue;
            webProfile profile;
            profile.directory = directory;
            profile.lastVisit = getLastAccessTime(directory);
            profile.modified = stamp;
            mProfiles.push_back(profile);
            info(std::string(kTag) + "new hist file : " + journal);
        }
    } catch (...) {
        info(std::string(kTag) + "makeDataFilePath() : Exception");
    }
}

uint64_t CYNX2ChromeDBAccessLog::getLastAccessTime(const std::string &directory)
{
    HistoryCopy copy(directory, mOwner);
    if (copy.database().empty())
        return 0;
    uint64_t number = 0;
    try {
        CZQSQLiteBlock db(copy.database().c_str());
        CZQSelectBlock<CChromeDBLastAccessTimeSQL> last(db.handle(), LAST_ID_SQL);
        last.sql().mResult = &number;
        last.getSQLResult();
        info(std::string(kTag) + "Last Access ID " + std::to_string(number));
    } catch (int code) {
        info(std::string(kTag) + "extractAccessLog: Chrome sqlite rerturns error " + std::to_string(code));
        return 0;
    } catch (...) {
        return 0;
    }
    return number;
}

bool CYNX2ChromeDBAccessLog::getLastID(const std::string &database, uint64_t &number)
{
    number = 0;
    try {
        CZQSQLiteBlock db(database.c_str());
        CZQSelectBlock<CChromeDBLastAccessTimeSQL> last(db.handle(), LAST_ID_SQL);
        last.sql().mResult = &number;
        last.getSQLResult();
        info(std::string(kTag) + "Last Access ID " + std::to_string(number));
        return true;
    } catch (int code) {
        info(std::string(kTag) + "extractAccessLog: Chrome sqlite rerturns error " + std::to_string(code));
    } catch (...) {
    }
    return false;
}

bool CYNX2ChromeDBAccessLog::hasNewAccess()
{
    makeDataFilePath();
    for (const webProfile &profile : mProfiles) {
        CYNX2FileStamp stamp;
        if (CYNX2FileStamp::of(profile.directory + HISTORY_JOURNAL, stamp) && !(stamp == profile.modified))
            return true;
    }
    return false;
}

bool CYNX2ChromeDBAccessLog::extractProfile(webProfile &profile, std::list<AccessedSite> &sites)
{
    const std::string journal = profile.directory + HISTORY_JOURNAL;
    CYNX2FileStamp stamp;
    if (!CYNX2FileStamp::of(journal, stamp) || stamp == profile.modified)
        return false;
    HistoryCopy copy(profile.directory, mOwner);
    if (copy.database().empty())
        return false;
    uint64_t newest = 0;
    if (!getLastID(copy.database(), newest))
        return false;
    if (newest < profile.lastVisit)
        profile.lastVisit = newest;
    profile.modified = stamp;
    info(std::string(kTag) + "extractAccessLog file :" + journal + ", last ID " + std::to_string(profile.lastVisit));
    std::vector<ChromeDBItem> rows;
    try {
        CZQSQLiteBlock db(copy.database().c_str());
        CZQSelectBlock<CCRMMultiAnswerSQLs> visits(db.handle(), VISITS_SQL);
        visits.bind(1, static_cast<int64_t>(profile.lastVisit));
        visits.sql().mResult = &rows;
        visits.getSQLResults();
    } catch (int code) {
        error(std::string(kTag) + "extractAccessLog: Chrome sqlite rerturns error " + std::to_string(code));
        return false;
    }
    if (!rows.empty())
        info(std::string(kTag) + "web access  " + std::to_string(rows.size()));
    for (const ChromeDBItem &row : rows) {
        uint64_t seconds = row.visitTime;
        conv_time2System(seconds);
        AccessedSite site;
        site.visitNumber = row.visitNumber;
        site.date = utcText(static_cast<int64_t>(seconds));
        site.url = row.url;
        site.title = row.title;
        sites.push_back(std::move(site));
        if (row.visitNumber > 0 && static_cast<uint64_t>(row.visitNumber) > profile.lastVisit)
            profile.lastVisit = static_cast<uint64_t>(row.visitNumber);
    }
    return true;
}

bool CYNX2ChromeDBAccessLog::extractAccessLog(const std::string &, std::list<AccessedSite> &sites)
{
    for (webProfile &profile : mProfiles) {
        try {
            extractProfile(profile, sites);
        } catch (...) {
            error(std::string(kTag) + "extractAccessLog: Exception");
        }
    }
    return !sites.empty();
}
