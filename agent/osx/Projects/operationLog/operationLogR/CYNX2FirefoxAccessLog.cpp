#include "CYNX2FirefoxAccessLog.h"

#include "CTempFile.h"
#include "CYNX2BrowserFolders.h"
#include "CYNX2Settings.h"
#include "CYNX2inifile.h"
#include "CZQSQLiteBlock.h"

#include <sys/stat.h>

namespace {

struct CFirefoxHistorySQL : CZQSQLResult<std::vector<AccessedSite>>
{
    void getResults()
    {
        AccessedSite site;
        site.visitNumber = sqlite3_column_int(mStmt, 0);
        site.date = CZQSQLColumn::text(mStmt, 1);
        site.url = CZQSQLColumn::text(mStmt, 2);
        site.title = CZQSQLColumn::text(mStmt, 3);
        mResult->push_back(std::move(site));
    }
};

const char *const kTag = "[OperationLogR][FireFox] ";

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// The copies of one profile in a private folder.
struct PlacesCopy
{
    PlacesCopy(const std::string &directory, uid_t owner)
        : dir(CYNX2Settings::getSpoolDir()),
          files(directory, dir, {CYNX2FirefoxAccessLog::PLACES}, {CYNX2FirefoxAccessLog::PLACES_WAL}, owner)
    {
    }
    std::string database() const { return files.ok() ? files.paths().front() : std::string(); }
    CTempDir dir;
    CTempFileS files;
};

} // namespace

CYNX2FirefoxAccessLog::CYNX2FirefoxAccessLog()
{
    makeDataFilePath();
}

CYNX2FirefoxAccessLog::~CYNX2FirefoxAccessLog() = default;

void CYNX2FirefoxAccessLog::makeDataFilePath()
{
    if (!mHasOwner)
        return;
    try {
        for (const std::string &iniPath : CYNX2BrowserFolders::firefoxInis(mHome)) {
            const std::string iniDir = iniPath.substr(0, iniPath.rfind('/') + 1);
            CYNX2inifile ini(iniPath, mOwner);
            for (int n = 0;; ++n) {
                CYNX2FireFoxIni section;
                if (!ini.getSectionByIndex(n, section))
                    break;
                if (section.path.empty())
                    continue;
                const std::string directory = (section.path[0] == '/' ? section.path : iniDir + section.path) + "/";
                const std::string places = directory + PLACES;
                if (!exists(places))
                    continue;
                bool known = false;
                for (const Profile &profile : mProfiles)
                    known = known || profile.directory == directory;
                if (known)
                    continue;
                Profile profile;
                profile.directory = directory;
                profile.lastVisit = getLastAccessTime(directory);
                CYNX2FileStamp::of(places, profile.modified);
                CYNX2FileStamp::of(directory + PLACES_WAL, profile.walModified);
                mProfiles.push_back(profile);
                info("[OperationLogR][firefox] new hist file : " + places);
            }
        }
    } catch (...) {
    }
}

uint64_t CYNX2FirefoxAccessLog::getLastAccessTime(const std::string &directory)
{
    PlacesCopy copy(directory, mOwner);
    if (copy.database().empty()) {
        info("\tFirefox readBrowserData" + directory + PLACES + " error");
        return 0;
    }
    uint64_t number = 0;
    try {
        CZQSQLiteBlock db(copy.database().c_str());
        CZQSelectBlock<CFirefoxLastAccessTimeSQL> last(db.handle(), LAST_ID_SQL);
        last.sql().mResult = &number;
        last.getSQLResult();
    } catch (...) {
        return 0;
    }
    return number;
}

bool CYNX2FirefoxAccessLog::getLastID(const std::string &database, uint64_t &number)
{
    number = 0;
    try {
        CZQSQLiteBlock db(database.c_str());
        CZQSelectBlock<CFirefoxLastAccessTimeSQL> last(db.handle(), LAST_ID_SQL);
        last.sql().mResult = &number;
        last.getSQLResult();
        info(std::string(kTag) + "last ID is " + std::to_string(number));
        return true;
    } catch (int code) {
        info(std::string(kTag) + "extractAccessLog: sqlite returns error DBfile" + database + " code : " +
             std::to_string(code));
    } catch (...) {
    }
    return false;
}

bool CYNX2FirefoxAccessLog::profileChanged(const Profile &profile) const
{
    CYNX2FileStamp places, wal;
    if (!CYNX2FileStamp::of(profile.directory + PLACES, places))
        return false;
    CYNX2FileStamp::of(profile.directory + PLACES_WAL, wal);
    return !(places == profile.modified) || !(wal == profile.walModified);
}

bool CYNX2FirefoxAccessLog::hasNewAccess()
{
    makeDataFilePath();
    for (const Profile &profile : mProfiles)
        if (profileChanged(profile))
            return true;
    return false;
}

bool CYNX2FirefoxAccessLog::extractProfile(Profile &profile, std::list<AccessedSite> &sites)
{
    const std::string places = profile.directory + PLACES;
    if (!exists(places))
        return false;
    PlacesCopy copy(profile.directory, mOwner);
    if (copy.database().empty()) {
        info(std::string(kTag) + "extractAccessLog readBrowserData " + profile.directory + " error");
        return false;
    }
    uint64_t newest = 0;
    if (!getLastID(copy.database(), newest))
        return false;
    if (newest < profile.lastVisit)
        profile.lastVisit = newest;
    CYNX2FileStamp::of(places, profile.modified);
    profile.walModified = CYNX2FileStamp();
    CYNX2FileStamp::of(profile.directory + PLACES_WAL, profile.walModified);
    std::vector<AccessedSite> rows;
    try {
        CZQSQLiteBlock db(copy.database().c_str());
        info(std::string(kTag) + "extractAccessLog file :" + places + ", last ID " + std::to_string(profile.lastVisit));
        CZQSelectBlock<CFirefoxHistorySQL> visits(db.handle(), VISITS_SQL);
        visits.bind(1, static_cast<int64_t>(profile.lastVisit));
        visits.sql().mResult = &rows;
        visits.getSQLResults();
    } catch (int code) {
        error(std::string(kTag) + "extractAccessLog: sqlite returns error DBfile" + copy.database() + " code : " +
              std::to_string(code));
        return false;
    }
    if (!rows.empty())
        info(std::string(kTag) + "web access  " + std::to_string(rows.size()));
    for (AccessedSite &row : rows) {
        if (row.visitNumber > 0 && static_cast<uint64_t>(row.visitNumber) > profile.lastVisit)
            profile.lastVisit = static_cast<uint64_t>(row.visitNumber);
        sites.push_back(std::move(row));
    }
    return true;
}

bool CYNX2FirefoxAccessLog::extractAccessLog(const std::string &, std::list<AccessedSite> &sites)
{
    for (Profile &profile : mProfiles) {
        try {
            extractProfile(profile, sites);
        } catch (...) {
            error(std::string(kTag) + "extractAccessLog: Exception");
        }
    }
    return !sites.empty();
}
