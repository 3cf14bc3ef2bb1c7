// The per-user paths of the model and the login hand-off file.
#include "CYNX2Settings.h"
#include "CZQSystemPropertyX.h"
#include "CZQUserAccountX.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// `home` + "/.VelmoMacAgent/"; empty without a home, so that no user path is
// ever named at the file system's root, where root would read and delete.
std::string agentDirOf(const std::string &home)
{
    return home.empty() ? std::string() : home + "/" + CYNX2Settings::USER_AGENT_DIR + "/";
}

// A file in a user's agent directory; empty when there is no such directory
// (a bare file name would be taken relative to the working directory).
std::string inAgentDir(const std::string &agentDir, const char *name)
{
    return agentDir.empty() ? std::string() : agentDir + name;
}

} // namespace

std::string CYNX2Settings::getUserAgentPath()
{
    CZQUserAccount account;
    if (!CZQUserAccountX::byUid(getuid(), account))
        return std::string();
    std::string path = agentDirOf(account.home);
    if (path.size() > 255)
        path.resize(255);
    return path;
}

std::string CYNX2Settings::getUserOperationLogFile(const std::string &)
{
    return inAgentDir(getUserAgentPath(), ".operation.log");
}

std::string CYNX2Settings::getUserOperationLogFileTMP(const std::string &)
{
    return inAgentDir(getUserAgentPath(), ".operation.log");
}

std::string CYNX2Settings::getUserAgentLogFile() { return inAgentDir(getUserAgentPath(), "agent.log"); }
std::string CYNX2Settings::getUserSocketListener() { return inAgentDir(getUserAgentPath(), "socket/listener"); }
std::string CYNX2Settings::getUserAppdataDir() { return std::string(); }

std::string CYNX2Settings::userSpoolDirLocked() { return agentDirOf(mCurrentHomeDir); }

std::string CYNX2Settings::getUserSpoolDir()
{
    std::lock_guard<std::mutex> lock(sMutex);
    return userSpoolDirLocked();
}

namespace {

// The homes of the machine's users as the account database gives them:
// homes need not lie under one folder, and under a system root the fixture's
// homes already lie inside it, so none is prefixed again.
std::vector<std::string> userDirectories()
{
    std::vector<std::string> homes;
    for (const CZQUserAccount &account : CZQUserAccountX::listUsers())
        homes.push_back(account.home);
    return homes;
}

} // namespace

std::list<std::string> CYNX2Settings::getUserSpoolDirList(int sendType)
{
    std::list<std::string> dirs{getSpoolDir()};
    if (sendType == 1) {
        if (std::string mine = getUserSpoolDir(); !mine.empty())
            dirs.push_back(mine);
    } else if (sendType == 2) {
        std::string home;
        {
            std::lock_guard<std::mutex> lock(sMutex);
            home = mCurrentHomeDir;
        }
        bool homeListed = false;
        for (const std::string &dir : userDirectories()) {
            dirs.push_back(agentDirOf(dir));
            homeListed = homeListed || dir == home;
        }
        if (!homeListed && !home.empty())
            dirs.push_back(agentDirOf(home));
    }
    return dirs;
}

std::list<std::string> CYNX2Settings::getUserAccontDirList()
{
    std::string home;
    {
        std::lock_guard<std::mutex> lock(sMutex);
        home = mCurrentHomeDir;
    }
    std::list<std::string> dirs;
    bool homeListed = false;
    for (const std::string &dir : userDirectories()) {
        dirs.push_back(dir);
        homeListed = homeListed || dir == home;
    }
    if (!homeListed && !home.empty())
        dirs.push_back(home);
    return dirs;
}

// --- login hand-off file ---

namespace {

std::string randomHex()
{
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return std::string();
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char b : bytes) {
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

// Replaces `path` in one step: the text goes to a fresh, unguessable name
// beside it (the folder is /tmp, where anyone may leave a link), created with
// its final mode, and is renamed over the old file only once it is complete,
// so a reader sees the old file or the new one, never a torn one.
bool replaceWhole(const std::string &path, const std::string &text)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string suffix = randomHex();
        if (suffix.empty())
            return false;
        const std::string temporary = path + "." + suffix;
        const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return false;
        }
        bool written = fchmod(fd, 0644) == 0; // whatever the umask
        for (size_t done = 0; written && done < text.size();) {
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            written = n > 0;
            if (written)
                done += static_cast<size_t>(n);
        }
        written = close(fd) == 0 && written;
        if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
            unlink(temporary.c_str());
            return false;
        }
        return true;
    }
    return false;
}

} // namespace

void CYNX2Settings::putLoginUserHome()
{
    CZQUserAccount account;
    bool known = CZQUserAccountX::byUid(getuid(), account);
    if (known) {
        std::string text = "name:" + account.name + "\ndir:" + account.home;
        text.push_back('\0');
        replaceWhole(getLoginUserFile(), text);
    }
    std::lock_guard<std::mutex> lock(sMutex);
    mCurrentHomeDir = known ? account.home : std::string();
}

bool CYNX2Settings::loginUserFileIsMine()
{
    struct stat info{};
    return lstat(getLoginUserFile().c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == getuid();
}

std::string CYNX2Settings::readLoginUserHome()
{
    {
        std::lock_guard<std::mutex> lock(sMutex);
        mCurrentHomeDir.clear();
    }
    std::string home;
    int fd = open(getLoginUserFile().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        char buffer[256];
        struct stat info{};
        ssize_t n = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? read(fd, buffer, sizeof buffer) : -1;
        close(fd);
        std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
        text = text.substr(0, text.find('\0'));

        size_t lineEnd = text.find('\n');
        size_t nameColon = text.find(':');
        size_t dirColon = lineEnd == std::string::npos ? std::string::npos : text.find(':', lineEnd);
        if (dirColon != std::string::npos && nameColon < lineEnd) {
            std::string name = text.substr(nameColon + 1, lineEnd - nameColon - 1);
            std::string dir = text.substr(dirColon + 1);
            // Anyone can leave a file in /tmp: only the console user's own
            // file, naming that user's real home, says where the user lives.
            CZQUserAccount account;
            if (!name.empty() && CZQUserAccountX::byName(name, account) && account.uid == info.st_uid &&
                account.home == dir && CZQSystemPropertyX::getLoginUserName() == name)
                home = dir;
        }
    }
    std::lock_guard<std::mutex> lock(sMutex);
    mCurrentHomeDir = home;
    return mCurrentHomeDir;
}

void CYNX2Settings::clrLoginUserHome(const std::string &userName)
{
    const std::string path = getLoginUserFile();
    // Moved aside first, so that the file judged is the file removed: one
    // that the next user's logger renames into place meanwhile is not
    // touched, and one that names somebody else goes back unless a newer one
    // has arrived.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::string suffix = randomHex();
        if (suffix.empty())
            break;
        const std::string aside = path + ".gone." + suffix;
        if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST)
                continue;
            break; // no file (or none that can be moved)
        }
        std::string named;
        uid_t owner = uid_t(-1);
        const int fd = open(aside.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        if (fd >= 0) {
            char buffer[256];
            struct stat info{};
            const ssize_t n = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? read(fd, buffer, sizeof buffer) : -1;
            if (n >= 0)
                owner = info.st_uid;
            close(fd);
            const std::string text = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
            const size_t lineEnd = text.find('\n');
            const size_t colon = text.find(':');
            if (lineEnd != std::string::npos && colon < lineEnd)
                named = text.substr(colon + 1, lineEnd - colon - 1);
        }
        // Only the next user's own file goes back (its logger wrote it
        // meanwhile): a file that names nobody, the user who left, or an
        // account that does not own it would keep the next user from writing.
        CZQUserAccount account;
        const bool theirs = !named.empty() && named != userName && owner != uid_t(-1) &&
                            CZQUserAccountX::byName(named, account) && account.uid == owner;
        if (!theirs || renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
            unlink(aside.c_str());
        break;
    }
    std::lock_guard<std::mutex> lock(sMutex);
    mCurrentHomeDir.clear();
}

bool CYNX2Settings::removeForeignLoginUserFile(const std::string &consoleUser, std::string &why)
{
    const std::string path = getLoginUserFile();
    CZQUserAccount account;
    if (consoleUser.empty() || !CZQUserAccountX::byName(consoleUser, account))
        return false;
    auto isTheUsers = [&](const struct stat &info) { return S_ISREG(info.st_mode) && info.st_uid == account.uid; };
    struct stat info{};
    if (lstat(path.c_str(), &info) != 0 || isTheUsers(info))
        return false;
    // Judged again once moved aside, so that a file the user's logger put in
    // place meanwhile is the one that stays.
    const std::string suffix = randomHex();
    if (suffix.empty())
        return false;
    const std::string aside = path + ".foreign." + suffix;
    if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0)
        return false;
    if (lstat(aside.c_str(), &info) == 0 && isTheUsers(info)) {
        if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0)
            unlink(aside.c_str());
        return false;
    }
    unlink(aside.c_str());
    why = path + (S_ISREG(info.st_mode) ? " belonged to uid " + std::to_string(info.st_uid) : std::string(" was not a file")) +
          ", not to the console user " + consoleUser + "; it was removed";
    return true;
}
