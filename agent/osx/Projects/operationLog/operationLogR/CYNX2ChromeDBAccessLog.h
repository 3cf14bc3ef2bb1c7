#pragma once
// The Chrome history logger: finds the login user's Chrome profiles (the
// subfolders "Default" and "Profile..." of the Chrome folders, macOS and
// Linux), watches each profile's History-journal, and records each changed
// profile's visits above the last one recorded for it, read from a private
// copy of History and History-journal.
//
// Visits without a number, a time or a url are skipped. A profile that
// fails in a pass gives nothing; the other profiles' visits are kept.
#include "CYNX2WebAccessLog.h"

#include <vector>

class CYNX2ChromeDBAccessLog : public CYNX2WebAccessLog
{
public:
    static constexpr const char *HISTORY = "History";
    static constexpr const char *HISTORY_JOURNAL = "History-journal";
    static constexpr const char *LAST_ID_SQL = "SELECT max(id) FROM visits";
    static constexpr const char *VISITS_SQL = "select v.id as vid , visit_time, u.url, u.title from visits as v  "
                                              "left join urls as u on v.url=u.id where vid > ?1";

    static CYNX2OperationLoggerX *newLogger() { return new CYNX2ChromeDBAccessLog(); }
    CYNX2ChromeDBAccessLog();
    ~CYNX2ChromeDBAccessLog() override;

    void makeDataFilePath() override;
    void getLastAccessTime() override {}
    uint64_t getLastAccessTime(const std::string &directory);
    bool hasNewAccess() override;
    bool extractAccessLog(const std::string &path, std::list<AccessedSite> &sites) override;

    bool getLastID(const std::string &database, uint64_t &number);
    const std::vector<webProfile> &profiles() const { return mProfiles; }

    // The profile folders of a home, each ending in "/", in listing order.
    static std::vector<std::string> getChromeDirList(const std::string &home);
    // Microseconds since 1601-01-01 UTC to seconds since 1970, in place.
    static bool conv_time2System(uint64_t &time);
    static uint64_t conv_time2Safari(uint64_t seconds);

private:
    bool extractProfile(webProfile &profile, std::list<AccessedSite> &sites);

    std::vector<webProfile> mProfiles;
};
