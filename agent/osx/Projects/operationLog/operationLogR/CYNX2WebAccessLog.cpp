#include "CYNX2WebAccessLog.h"

#include "CYNX2BrowserFolders.h"
#include "CYNX2Logger.h"
#include "CYNX2OperationLogXMLMaker.h"
#include "CYNX2Settings.h"
#include "CZQDateUtils.h"

#include <Poco/DOM/Element.h>

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sys/stat.h>

bool CYNX2FileStamp::of(const std::string &path, CYNX2FileStamp &stamp)
{
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    stamp.sec = st.st_mtim.tv_sec;
    stamp.nsec = st.st_mtim.tv_nsec;
    return true;
}

CYNX2WebAccessLog::CYNX2WebAccessLog()
{
    mHome = CYNX2Settings::getCurrentHomeDir();
    mHasOwner = CYNX2BrowserFolders::ownerOf(mHome, mOwner);
}

CYNX2WebAccessLog::~CYNX2WebAccessLog() = default;

int CYNX2WebAccessLog::run(void *)
{
    if (mCountdown > 0) {
        const int64_t before = mCountdown--;
        if (before != 1)
            return 0;
    }
    try {
        if (hasNewAccess()) {
            std::list<AccessedSite> sites;
            if (extractAccessLog(mDataFilePath, sites))
                recordAccessLog(sites);
        }
    } catch (...) {
        // A logger's own failures are caught where they happen; whatever is
        // left must not end the thread.
    }
    mCountdown = CHECK_EVERY;
    return 0;
}

bool CYNX2WebAccessLog::hasNewAccess()
{
    if (mDataFilePath.empty())
        makeDataFilePath();
    CYNX2FileStamp stamp;
    if (!CYNX2FileStamp::of(mDataFilePath, stamp))
        return false;
    if (!mLastModified.isSet()) {
        mLastModified = stamp;
        getLastAccessTime();
        return false;
    }
    if (mLastModified == stamp)
        return false;
    mLastModified = stamp;
    return true;
}

std::string CYNX2WebAccessLog::utcText(int64_t seconds)
{
    const time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    if (!::gmtime_r(&t, &parts))
        return std::string();
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return text;
}

void CYNX2WebAccessLog::recordAccessLog(const std::list<AccessedSite> &sites) const
{
    std::lock_guard<std::mutex> lock(CYNX2OperationLogXMLMaker::sMutex);
    CYNX2OperationLogXMLMaker *maker = getXMLMaker();
    if (!maker)
        return;
    for (const AccessedSite &site : sites) {
        Poco::XML::Element *record = maker->addXMLElement(WEB_LOG_TAG, WEB_LOG_COMMAND_TAG, WEB_LOG_COMMAND_ACCESSED, nullptr);
        if (!record)
            continue;
        maker->addXMLElement(WEB_LOG_TAG, WEB_LOG_DATE_TAG, site.date, record);
        maker->addXMLElement(WEB_LOG_TAG, WEB_LOG_DIFTIME_TAG, CZQDateUtils::getUtcDiftimeString(), record);
        maker->addXMLElement(WEB_LOG_TAG, WEB_LOG_URL_TAG, site.url, record);
        maker->addXMLElement(WEB_LOG_TAG, WEB_LOG_PAGE_TITLE_TAG, site.title, record);
        // The visited address and title are the user's private data: the
        // record carries them, the log only their size.
        char line[1024];
        std::snprintf(line, sizeof line, "Web access log.\n\tDate: %s\n\tURL: %zu bytes\n\tTitle: %zu bytes",
                      site.date.c_str(), site.url.size(), site.title.size());
        info(line);
        maker->incliment_save();
    }
}

void CYNX2WebAccessLog::info(const std::string &text) const
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

void CYNX2WebAccessLog::error(const std::string &text) const
{
    try {
        CYNX2Logger::getCYNX2Logger()->error(text);
    } catch (...) {
    }
}
