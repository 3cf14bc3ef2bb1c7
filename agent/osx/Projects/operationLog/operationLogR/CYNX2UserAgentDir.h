#pragma once
// A user's agent directory (<home>/.VelmoMacAgent) as root may touch it: the
// directory is opened without following a link and must belong to the user;
// files in it are tested and removed relative to that descriptor, and only
// when they are the user's regular files. Anything else: as if absent.
#include <string>
#include <sys/types.h>

class CYNX2UserAgentDir
{
public:
    CYNX2UserAgentDir(const std::string &home, const std::string &userName);
    ~CYNX2UserAgentDir();
    CYNX2UserAgentDir(const CYNX2UserAgentDir &) = delete;
    CYNX2UserAgentDir &operator=(const CYNX2UserAgentDir &) = delete;

    bool isOpen() const { return mFd >= 0; }
    bool hasRegularFile(const std::string &name) const;
    // Removes `name` when hasRegularFile holds; true when it is gone.
    bool remove(const std::string &name) const;

private:
    int mFd = -1;
    uid_t mUid = 0;
};
