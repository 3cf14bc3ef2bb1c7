#pragma once
// The send timer: while a user is logged in it posts the stored asset
// documents ("ASSET") and the merged operation logs ("LOG") to the manager
// server, at its interval and early when the stored data outgrow the
// capacity limit.
//
// Contract:
// - Runs on the send action's own thread; passes, size checks and the merge
//   never run concurrently with each other.
// - A stored file is deleted only after the server accepted it (result 0);
//   a list stops after its second failed file, and unvisited files stay.
// - The merge joins operation-log files into merge documents in the merge
//   directory. A document is written under a hidden name and takes its own
//   name only when it ends in its closing tag and is on disk, so a document
//   that can be listed is always whole. An input file is deleted only after
//   every document it fed is whole on disk; a file that could not be written
//   stays for the next pass. Files that are not regular, are links, belong
//   to the wrong owner or are too large are never read and stay where they
//   are.
// - A merge document that does not end in its closing tag (left by an older
//   version, or by hand) is never sent: it is moved into "cut/" beside it
//   with a log line.
// - A pass whose merge could not write its documents is tried again
//   kMergeRetrySeconds later, whatever the interval; documents are kept
//   small enough for the free space left, so a nearly full spool drains.
// - The protocol has no id to deduplicate on: a batch whose reply was lost
//   after the server took it is sent again at the next pass.
#include "CZQSecondTimer.h"

#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <sys/types.h>

class CZQFindFiles;

class CYNX2SendTimer : public CZQSecondTimer
{
public:
    enum SEND_TYPE
    {
        SEND_CURRENT_USER = 1, // the spool directory and the login user's agent directory
        SEND_ALL_USERS = 2,    // the spool directory and every user's agent directory
    };

    // What one merge needs from the settings; logMarge() fills it from the
    // settings model.
    struct MargeOptions
    {
        std::string spoolDir;  // ends in "/"
        int32_t capacityKB = 0; // the limit is the larger of this and 100
        std::string date;       // YYMMDDhhmmss; "" takes the local time now
        // The only owner a file in `dir` may have; false refuses the directory.
        std::function<bool(const std::string &dir, uid_t &owner)> allowedOwner;
    };
    static constexpr int64_t MAX_INPUT_BYTES = 64LL * 1024 * 1024;
    // After a pass whose merge could not write, the next try comes this many
    // seconds later, whatever the send interval.
    static constexpr int kMergeRetrySeconds = 20;

    static CYNX2SendTimer *newCYNX2SendTimer(int firstDelay, int interval, SEND_TYPE sendType);
    CYNX2SendTimer(int firstDelay, int interval, SEND_TYPE sendType);
    ~CYNX2SendTimer() override;

    int fireTask(int) override;
    void doPeriodicTask() override;

    bool sendFiles(const CZQFindFiles &files, const std::string &requestType);
    static int64_t totalFileSize(const CZQFindFiles &files);

    // Merges and deletes the listed operation-log files; false when a merge
    // document could not be written (its inputs stay).
    bool logMarge(const CZQFindFiles &files, const std::string &unused);
    static bool margeFiles(const std::list<std::string> &paths, const MargeOptions &options);
    // Reads a whole regular file, opened with `openFlags` (never following
    // a link); false when it cannot be opened or read completely.
    static bool readStoredFile(const std::string &path, std::string &content, int openFlags);
    // Whether a merge document's text ends in its closing root tag and CR LF.
    static bool isWholeDocument(const std::string &text);
    // Moves a document that must not be sent into "cut/" beside it (0700)
    // and logs why; the new path, or "" when it could not be moved.
    static std::string keepAside(const std::string &path, const std::string &why);

    // "<spool>marge/mrgoperation_<user>_<date>_<nnnn>.log"; the user part is
    // reduced to a safe file-name component. Creates the merge directory
    // (0700) when missing; "" when it is not a directory of this process's user.
    static std::string makeXMLFileName(const std::string &spoolDir, const std::string &user,
                                       const std::string &date, int number);
    static std::string convToXmlChar(const std::string &text);
    // Size in units of 1,000 bytes, 0 when the file cannot be opened.
    static int64_t getFileSize(const std::string &path);
    // "1st", "2nd", "3rd", otherwise the number and "th".
    static std::string ordinal(int position);

private:
    int64_t mNextSizeCheck = 0;
    SEND_TYPE mSendType;
    bool mEarlySendBlocked = false;
    bool mMergeFailed = false;
    int64_t mMergeRetryAt = 0;
};
