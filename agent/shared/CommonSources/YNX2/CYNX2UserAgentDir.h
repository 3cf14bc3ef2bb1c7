#pragma once
// A user's agent directory (<home>/.VelmoMacAgent) as root may touch it: the
// home and the directory are opened without following a link and the
// directory must belong to the user; files in it are tested, read and removed
// relative to that descriptor, and only when they are the user's regular
// files. Anything else: as if absent. The descriptor is fixed at
// construction, so a link put in place of the directory later is never
// followed. Not shared between threads.
#include <ctime>
#include <string>
#include <sys/types.h>

class CYNX2UserAgentDir
{
public:
    // The user is the owner of `home` itself.
    explicit CYNX2UserAgentDir(const std::string &home);
    // The user is the account `userName`.
    CYNX2UserAgentDir(const std::string &home, const std::string &userName);
    ~CYNX2UserAgentDir();
    CYNX2UserAgentDir(const CYNX2UserAgentDir &) = delete;
    CYNX2UserAgentDir &operator=(const CYNX2UserAgentDir &) = delete;

    bool isOpen() const { return mFd >= 0; }
    int fd() const { return mFd; }
    uid_t uid() const { return mUid; }
    bool hasRegularFile(const std::string &name) const;
    // The file's modification time when hasRegularFile holds.
    bool modificationTime(const std::string &name, time_t &when) const;
    // Opens `name` for reading through CZQCheckedFile (the user's regular
    // file, at most `maxBytes`); -1 and `refusal` otherwise.
    int openForReading(const std::string &name, off_t maxBytes, std::string &refusal) const;
    // Removes `name` when hasRegularFile holds; true when it is gone.
    bool remove(const std::string &name) const;

private:
    void open(const std::string &home, bool ownerOfHome, uid_t uid);

    int mFd = -1;
    uid_t mUid = 0;
};
