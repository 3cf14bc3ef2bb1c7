#pragma once
// Holds one copied-file list open while it is read. The list lies in the
// user's folder and is read by root, so it is opened read-only, without
// following a link and without blocking on a FIFO; only a regular file of at
// most MAX_BYTES counts. Opening never creates the file.
//
// The constructor throws the system error number (an int) when the file does
// not exist, and after MAX_ATTEMPTS failed opens 200 ms apart (a directory or
// an oversized file or another user's of that name is passed over like a
// missing list; so is a list when the agent directory could not be opened).
#include <string>

class CYNX2UserAgentDir;

class CFileBlocker
{
public:
    static constexpr int MAX_ATTEMPTS = 3;
    static constexpr long long MAX_BYTES = 4 * 1024 * 1024;

    CFileBlocker(const CYNX2UserAgentDir &dir, const std::string &name);
    ~CFileBlocker();
    CFileBlocker(const CFileBlocker &) = delete;
    CFileBlocker &operator=(const CFileBlocker &) = delete;

    // The open file's path through /proc, so that a parser reads exactly the
    // file that was checked.
    std::string openedPath() const;

private:
    int mFd = -1;
};
