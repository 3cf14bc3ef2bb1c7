#pragma once
// The Firefox history logger: finds the login user's profiles in
// profiles.ini (macOS and Linux folders, in ini order), watches each
// profile's places.sqlite and its -wal (Firefox writes new visits into the
// write-ahead log first), and records each profile's visits above the last
// one recorded for it, read from a private copy of both files.
//
// A profile that fails in a pass (copy, newest number, query) gives nothing
// in that pass; the visits of the other profiles are kept and the pass goes
// on. A cleared history lowers the profile's last number to its newest.
#include "CYNX2WebAccessLog.h"

#include <vector>

class CYNX2FirefoxAccessLog : public CYNX2WebAccessLog
{
public:
    static constexpr const char *PLACES = "places.sqlite";
    static constexpr const char *PLACES_WAL = "places.sqlite-wal";
    static constexpr const char *LAST_ID_SQL = "SELECT MAX(id) from moz_historyvisits";
    static constexpr const char *VISITS_SQL =
        "SELECT moz_historyvisits.id ,datetime(moz_historyvisits.visit_date/1000000, 'unixepoch'), moz_places.url, "
        "moz_places.title FROM moz_historyvisits left join moz_places on moz_historyvisits.place_id=moz_places.id "
        "WHERE moz_historyvisits.id> ?1";

    // A profile's watched files: places.sqlite and its -wal.
    struct Profile : webProfile
    {
        CYNX2FileStamp walModified;
    };

    static CYNX2OperationLoggerX *newLogger() { return new CYNX2FirefoxAccessLog(); }
    CYNX2FirefoxAccessLog();
    ~CYNX2FirefoxAccessLog() override;

    void makeDataFilePath() override;
    void getLastAccessTime() override {}
    uint64_t getLastAccessTime(const std::string &directory);
    bool hasNewAccess() override;
    bool extractAccessLog(const std::string &path, std::list<AccessedSite> &sites) override;

    bool getLastID(const std::string &database, uint64_t &number);
    const std::vector<Profile> &profiles() const { return mProfiles; }

private:
    bool profileChanged(const Profile &profile) const;
    bool extractProfile(Profile &profile, std::list<AccessedSite> &sites);

    std::vector<Profile> mProfiles;
};
