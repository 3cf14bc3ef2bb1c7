#pragma once
// The file at the end of an agent log's channel chain: appends each line to
// one file and moves it to numbered archives (".0" newest) once it reaches
// its rotation size.
//
// Guarantees:
// - A line is appended whole or not at all, under an exclusive flock() of
//   the file that every writer of the same file takes: a line cut short by
//   a full disk is taken back to the size before it. A write that fails (a
//   full disk, a quota) never cuts what was there, rotates or replaces it. What could not be
//   written is held in memory (up to kHeldBytes; beyond that the oldest
//   held lines go and their number is written once the file takes lines
//   again) and goes out, in order, with the next line that can be written.
// - Rotation is decided on the file's size on disk, never on a failed
//   write, and moves the file with renames only, so no archive is emptied.
// - The first failure of an outage and the recovery are said once each on
//   standard error (the journal under systemd); nothing is repeated per line.
// - Thread-safe: every operation takes the channel's own lock.
#include <Poco/Channel.h>
#include <Poco/Mutex.h>

#include <cstdint>
#include <string>

class CZQLogFileChannel : public Poco::Channel
{
public:
    static constexpr size_t kHeldBytes = 1024 * 1024;

    explicit CZQLogFileChannel(const std::string &path);

    // Opens (creating) the file; throws Poco::OpenFileException when it cannot.
    void open() override;
    void close() override;
    void log(const Poco::Message &message) override;
    // "rotation": "<n> K" or "<n> M" (bytes without a unit); "never".
    void setProperty(const std::string &name, const std::string &value) override;
    std::string getProperty(const std::string &name) const override;

    const std::string &path() const { return mPath; }
    // Writes what is held, if the file takes it now; true when nothing is held.
    bool flushHeld();

protected:
    ~CZQLogFileChannel() override;

private:
    bool openLocked();
    void rotateLocked();
    void writeHeldLocked();
    void noteFailureLocked(int error);

    const std::string mPath;
    mutable Poco::FastMutex mMutex;
    int mFd = -1;
    uint64_t mRotateAt = 0; // 0: never
    std::string mRotation;
    std::string mHeld;
    uint64_t mDroppedLines = 0;
    bool mFailing = false;
};
