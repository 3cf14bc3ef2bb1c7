#include "CZQUserAccountX.h"

#include "CZQSystemRoot.h"

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One "name:pw:uid:gid:gecos:home:shell" line; false for comments and junk.
bool parsePasswdLine(const std::string &line, CZQUserAccount &account)
{
    if (line.empty() || line[0] == '#')
        return false;
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ':'))
        fields.push_back(field);
    if (fields.size() < 6 || fields[0].empty())
        return false;
    try {
        size_t used = 0;
        unsigned long uid = std::stoul(fields[2], &used);
        if (used != fields[2].size())
            return false;
        unsigned long gid = std::stoul(fields[3], &used);
        if (used != fields[3].size())
            return false;
        account.name = fields[0];
        account.uid = static_cast<uid_t>(uid);
        account.gid = static_cast<gid_t>(gid);
        account.home = fields[5];
        return true;
    } catch (...) {
        return false;
    }
}

bool underTestRoot() { return !CZQSystemRoot::root().empty(); }

std::vector<CZQUserAccount> fixtureAccounts()
{
    std::vector<CZQUserAccount> accounts;
    std::ifstream in(CZQSystemRoot::path("/etc/passwd"));
    for (std::string line; std::getline(in, line);) {
        CZQUserAccount account;
        if (parsePasswdLine(line, account))
            accounts.push_back(account);
    }
    return accounts;
}

bool fromPasswd(const passwd *entry, CZQUserAccount &account)
{
    if (!entry || !entry->pw_name)
        return false;
    account.name = entry->pw_name;
    account.uid = entry->pw_uid;
    account.gid = entry->pw_gid;
    account.home = entry->pw_dir ? entry->pw_dir : "";
    return true;
}

long bufferSize()
{
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    return size > 0 ? size : 16384;
}

// The account `matches` picks from the fixture under a system root, else the
// one the account database gives through `lookup` (getpwnam_r or getpwuid_r
// with the key bound).
template <typename Matches, typename Lookup>
bool findAccount(Matches matches, Lookup lookup, CZQUserAccount &account)
{
    if (underTestRoot()) {
        for (const CZQUserAccount &candidate : fixtureAccounts()) {
            if (matches(candidate)) {
                account = candidate;
                return true;
            }
        }
        return false;
    }
    std::vector<char> buffer(bufferSize());
    passwd entry{};
    passwd *found = nullptr;
    if (lookup(&entry, buffer.data(), buffer.size(), &found) != 0)
        return false;
    return fromPasswd(found, account);
}

} // namespace

bool CZQUserAccountX::byName(const std::string &name, CZQUserAccount &account)
{
    return findAccount([&](const CZQUserAccount &candidate) { return candidate.name == name; },
                       [&](passwd *entry, char *buffer, size_t size, passwd **found) {
                           return getpwnam_r(name.c_str(), entry, buffer, size, found);
                       },
                       account);
}

bool CZQUserAccountX::byUid(uid_t uid, CZQUserAccount &account)
{
    return findAccount([&](const CZQUserAccount &candidate) { return candidate.uid == uid; },
                       [&](passwd *entry, char *buffer, size_t size, passwd **found) {
                           return getpwuid_r(uid, entry, buffer, size, found);
                       },
                       account);
}

std::vector<CZQUserAccount> CZQUserAccountX::listUsers()
{
    constexpr uid_t firstUserUid = 1000;
    constexpr uid_t nobodyUid = 65534;

    std::vector<CZQUserAccount> all;
    if (underTestRoot()) {
        all = fixtureAccounts();
    } else {
        // getpwent_r walks one process-wide cursor.
        static std::mutex walkLock;
        std::lock_guard<std::mutex> guard(walkLock);
        std::vector<char> buffer(bufferSize());
        passwd entry{};
        passwd *found = nullptr;
        setpwent();
        while (getpwent_r(&entry, buffer.data(), buffer.size(), &found) == 0 && found) {
            CZQUserAccount account;
            if (fromPasswd(found, account))
                all.push_back(account);
        }
        endpwent();
    }

    std::vector<CZQUserAccount> users;
    std::set<std::string> homes;
    for (const CZQUserAccount &account : all) {
        if (account.uid < firstUserUid || account.uid == nobodyUid || account.home.empty())
            continue;
        struct stat info{};
        if (stat(account.home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        if (homes.insert(account.home).second)
            users.push_back(account);
    }
    return users;
}
