#pragma once
// The local user accounts (name, uid, home), as the directory service gives
// them on the Mac.
//
// Production reads the system's account database (getpwnam_r/getpwuid_r).
// Under a system root (VELMO_SYSTEM_ROOT set) it reads only the passwd-format
// file "<root>/etc/passwd", so tests need no real accounts; a missing file
// means no accounts. Thread-safe; lookups never throw.
#include <string>
#include <vector>

#include <sys/types.h>

struct CZQUserAccount
{
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

class CZQUserAccountX
{
public:
    static bool byName(const std::string &name, CZQUserAccount &account);
    static bool byUid(uid_t uid, CZQUserAccount &account);

    // The people who use this machine: accounts from uid 1000 (the first
    // uid of a regular user on Linux; 65534 "nobody" excluded) whose home
    // exists, in database order, each home once and exactly as the account
    // gives it. Under a system root the passwd fixture is the database.
    static std::vector<CZQUserAccount> listUsers();
};
