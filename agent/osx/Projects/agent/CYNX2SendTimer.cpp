#include "CYNX2SendTimer.h"

#include "CYNX2AgentLog.h"
#include "CYNX2NetSender.h"
#include "CYNX2Settings.h"
#include "CZQFindFiles.h"
#include "CZQShareTime.h"
#include "CZQUserAccountX.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <new>
#include <vector>

namespace {

constexpr int kPauseBeforeFileNano = 250000000; // spreads a long list's posts over time
constexpr int kFailuresThatStopAList = 2;

// An empty folder would make the finder walk every volume: it is skipped,
// and said once, since the timer asks again every second.
void findFiles(CZQFindFiles &finder, const std::list<std::string> &dirs)
{
    static std::atomic<bool> sToldEmpty{false};
    for (const std::string &dir : dirs) {
        if (!dir.empty())
            finder.iterate(dir);
        else if (!sToldEmpty.exchange(true))
            CYNX2AgentLog::information("[SendTimer] A user folder without a home is left out.");
    }
}

} // namespace

bool CYNX2SendTimer::readStoredFile(const std::string &path, std::string &content, int openFlags)
{
    content.clear();
    int fd = ::open(path.c_str(), openFlags | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    content.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return done == content.size();
}

CYNX2SendTimer *CYNX2SendTimer::newCYNX2SendTimer(int firstDelay, int interval, SEND_TYPE sendType)
{
    return new CYNX2SendTimer(firstDelay, interval, sendType);
}

CYNX2SendTimer::CYNX2SendTimer(int firstDelay, int interval, SEND_TYPE sendType)
    : CZQSecondTimer(firstDelay, interval), mSendType(sendType)
{
}

CYNX2SendTimer::~CYNX2SendTimer() = default;

std::string CYNX2SendTimer::ordinal(int position)
{
    switch (position) {
    case 1: return "1st";
    case 2: return "2nd";
    case 3: return "3rd";
    default: return std::to_string(position) + "th";
    }
}

int CYNX2SendTimer::fireTask(int)
{
    CYNX2AgentLog::information("[Agent] Send stored data to server.");
    bool ok = true;
    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        if (settings->isSendAsset()) {
            CZQFindFiles assets(CYNX2Settings::getAssetLogPrefix());
            assets.iterate(CYNX2Settings::getSpoolDir());
            ok = sendFiles(assets, "ASSET");
        }
        if (settings->isSendOprLog()) {
            CZQFindFiles operationLogs(CYNX2Settings::getOperationLogPrefix());
            findFiles(operationLogs, CYNX2Settings::getUserSpoolDirList(mSendType));
            // A merge that could not write its documents (a full disk) ends
            // the pass as failed, so that the early send does not retry it
            // every second.
            const bool merged = logMarge(operationLogs, std::string());
            mMergeFailed = !merged;
            CZQFindFiles documents(CYNX2Settings::getMargeOperationLogPrefix());
            findFiles(documents, CYNX2Settings::getMargeDirList());
            ok = sendFiles(documents, "LOG") && merged;
        }
    } catch (const std::bad_alloc &) {
        // No settings model (a configuration file went missing): try again
        // at the next pass.
        ok = false;
    }
    mEarlySendBlocked = !ok;
    if (mMergeFailed)
        mMergeRetryAt = getStepTime() + kMergeRetrySeconds;
    return ok ? 0 : -1;
}

void CYNX2SendTimer::doPeriodicTask()
{
    const int64_t now = getStepTime();
    if (mNextSizeCheck == 0) {
        mNextSizeCheck = now + 1;
        return;
    }
    if (now < mNextSizeCheck)
        return;
    mNextSizeCheck = now + 1;
    // A merge that could not write (a full disk) is tried again soon, not
    // only at the next interval, so that what was kept goes out shortly
    // after the space is back.
    if (mMergeFailed && now >= mMergeRetryAt) {
        fireTask(0);
        return;
    }
    if (mEarlySendBlocked)
        return;
    try {
        CZQFindFiles assets(CYNX2Settings::getAssetLogPrefix());
        assets.iterate(CYNX2Settings::getSpoolDir());
        CZQFindFiles operationLogs(CYNX2Settings::getOperationLogPrefix());
        findFiles(operationLogs, CYNX2Settings::getUserSpoolDirList(mSendType));
        const int64_t stored = totalFileSize(assets) + totalFileSize(operationLogs);
        const int32_t capacity = CYNX2Settings::getCYNX2Settings()->getSendCapacity();
        if (stored > capacity) {
            CYNX2AgentLog::information("[SendTimer] fireTask from doPeriodicTask. sizesiz=" + std::to_string(stored) +
                                       " , sendCapacity=" + std::to_string(capacity));
            mEarlySendBlocked = fireTask(0) != 0;
        }
    } catch (const std::bad_alloc &) {
    }
}

bool CYNX2SendTimer::sendFiles(const CZQFindFiles &files, const std::string &requestType)
{
    const std::vector<std::string> &list = files.getList();
    CYNX2AgentLog::information("[Agent] Found " + std::to_string(list.size()) + " files to send.");
    std::string url;
    try {
        CYNX2Settings::getCYNX2Settings()->getServer(url);
    } catch (const std::bad_alloc &) {
        return false;
    }
    int failures = 0;
    int position = 0;
    for (const std::string &path : list) {
        ++position;
        CZQShareTime::shareNano(kPauseBeforeFileNano);
        try {
            std::string content;
            if (!readStoredFile(path, content, O_RDWR))
                continue;
            if (content.empty()) {
                ::unlink(path.c_str());
                continue;
            }
            // A merge document is whole only with its closing tag; a cut one
            // would reach the server as a malformed log.
            const std::string name = path.substr(path.rfind('/') + 1);
            if (name.rfind(CYNX2Settings::getMargeOperationLogPrefix(), 0) == 0 &&
                !isWholeDocument(content)) {
                keepAside(path, "it does not end in its closing tag");
                continue;
            }
            CYNX2NetSender sender(url, requestType, content.data(), static_cast<int64_t>(content.size()));
            const int result = sender.run(nullptr);
            const std::string line =
                "[Agent] Sent size:" + std::to_string(content.size()) + " " + ordinal(position) + " file is ";
            if (result == 0) {
                ::unlink(path.c_str());
                CYNX2AgentLog::information(line + "OK.");
            } else {
                ++failures;
                CYNX2AgentLog::error(line + "NG (" + std::to_string(result) + ").");
            }
        } catch (const std::bad_alloc &) {
            continue;
        }
        if (failures >= kFailuresThatStopAList) {
            CYNX2AgentLog::error("[Agent] Stop to send stored data.");
            return false;
        }
    }
    return true;
}

int64_t CYNX2SendTimer::totalFileSize(const CZQFindFiles &files)
{
    int64_t bytes = 0;
    for (const std::string &path : files.getList()) {
        struct stat st;
        if (::stat(path.c_str(), &st) == 0)
            bytes += st.st_size;
    }
    return bytes / 1000;
}

bool CYNX2SendTimer::logMarge(const CZQFindFiles &files, const std::string &)
{
    MargeOptions options;
    options.spoolDir = CYNX2Settings::getSpoolDir();
    std::string userName;
    try {
        CYNX2Settings *settings = CYNX2Settings::getCYNX2Settings();
        options.capacityKB = settings->getSendCapacity();
        userName = settings->getUserName();
    } catch (const std::bad_alloc &) {
    }
    // The spool directory is the daemon's own; any other directory is the
    // login user's agent directory, whose files only that user may own.
    const std::string spoolDir = options.spoolDir;
    options.allowedOwner = [spoolDir, userName](const std::string &dir, uid_t &owner) {
        if (dir == spoolDir) {
            owner = ::geteuid();
            return true;
        }
        CZQUserAccount account;
        if (userName.empty() || !CZQUserAccountX::byName(userName, account))
            return false;
        owner = account.uid;
        return true;
    };
    // The names carry the time they were saved; a directory lists them in
    // no particular order here, so they are put in time order first.
    std::list<std::string> paths(files.getList().begin(), files.getList().end());
    paths.sort([](const std::string &a, const std::string &b) {
        return a.substr(a.rfind('/') + 1) < b.substr(b.rfind('/') + 1);
    });
    return margeFiles(paths, options);
}
