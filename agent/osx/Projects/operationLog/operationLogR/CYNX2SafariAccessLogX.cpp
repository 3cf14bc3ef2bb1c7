#include "CYNX2SafariAccessLogX.h"

#include "CTempFile.h"
#include "CYNX2BrowserFolders.h"
#include "CYNX2SafariDBAccessLog.h"
#include "CYNX2Settings.h"
#include "CZQPropertyListX.h"

#include <cmath>
#include <cstdlib>
#include <sys/stat.h>

namespace {

const char *const kTag = "[OperationLogR][safari-7] ";

// A string value of `entry` (when it has `key`); longer than the limit: "".
bool stringOf(const CZQPropertyListX &entry, const std::string &key, std::string &out)
{
    const CZQPropertyListX *value = entry.find(key);
    if (!value || !value->isString())
        return false;
    out = value->text().size() > CYNX2SafariAccessLogX::MAX_TEXT ? std::string() : value->text();
    return true;
}

bool timeOf(const CZQPropertyListX &entry, double &time)
{
    std::string text;
    if (!stringOf(entry, "lastVisitedDate", text) || text.empty())
        return false;
    char *end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || !std::isfinite(value))
        return false;
    time = value;
    return true;
}

// The history's array; `unreadable` gets the log text when the file is not
// a property list at all.
const CZQPropertyListX *historyOf(const std::string &path, const std::string &bytes, CZQPropertyListX &plist,
                                  std::string &unreadable)
{
    std::string why;
    if (!CZQPropertyListX::parse(bytes, plist, &why)) {
        unreadable = std::string(kTag) + CZQPropertyListX::unreadable(path, why);
        return nullptr;
    }
    if (!plist.isDictionary())
        return nullptr;
    const CZQPropertyListX *dates = plist.find("WebHistoryDates");
    return dates && dates->isArray() ? dates : nullptr;
}

} // namespace

CYNX2SafariAccessLogX::CYNX2SafariAccessLogX()
{
    makeDataFilePath();
}

CYNX2SafariAccessLogX::~CYNX2SafariAccessLogX() = default;

void CYNX2SafariAccessLogX::makeDataFilePath()
{
    const std::string folder = CYNX2BrowserFolders::safariDir(mHome);
    if (!folder.empty())
        mDataFilePath = folder + HISTORY_FILE_NAME;
}

bool CYNX2SafariAccessLogX::hasSafariDB()
{
    const std::string folder = CYNX2BrowserFolders::safariDir(CYNX2Settings::getCurrentHomeDir());
    struct stat st;
    return !folder.empty() &&
           ::stat((folder + CYNX2SafariDBAccessLog::BROWSER_HISTORY_FILE_NAME).c_str(), &st) == 0;
}

std::string CYNX2SafariAccessLogX::formatAbsoluteTime(double time) const
{
    if (!std::isfinite(time) || std::fabs(time) > 1e15)
        return std::string();
    return utcText(static_cast<int64_t>(std::floor(time)) + CYNX2SafariDBAccessLog::SAFARI_EPOCH);
}

void CYNX2SafariAccessLogX::getLastAccessTime()
{
    std::string bytes;
    if (!mHasOwner || !readBrowserData(mDataFilePath, mOwner, bytes))
        return;
    CZQPropertyListX plist;
    std::string unreadable;
    const CZQPropertyListX *dates = historyOf(mDataFilePath, bytes, plist, unreadable);
    if (!unreadable.empty())
        error(unreadable);
    if (!dates)
        return;
    // The newest time is the first entry's that has one.
    for (size_t i = 0; i < dates->size(); ++i) {
        double time = 0;
        if (dates->at(i)->isDictionary() && timeOf(*dates->at(i), time)) {
            mLastVisitTime = time;
            return;
        }
    }
}

bool CYNX2SafariAccessLogX::extractAccessLog(const std::string &path, std::list<AccessedSite> &sites)
{
    std::string bytes;
    if (!mHasOwner || !readBrowserData(path, mOwner, bytes)) {
        error(std::string(kTag) + "faile open error is " + path);
        return false;
    }
    CZQPropertyListX plist;
    std::string unreadable;
    const CZQPropertyListX *dates = historyOf(path, bytes, plist, unreadable);
    if (!unreadable.empty())
        error(unreadable);
    if (!dates)
        return false;
    bool haveNewest = false, stopped = false;
    double newest = 0;
    for (size_t i = 0; i < dates->size(); ++i) {
        const CZQPropertyListX &entry = *dates->at(i);
        double time = 0;
        if (!entry.isDictionary() || !timeOf(entry, time))
            continue;
        if (!haveNewest) {
            newest = time;
            haveNewest = true;
        }
        if (!(time > mLastVisitTime)) {
            mLastVisitTime = newest;
            stopped = true;
            break;
        }
        AccessedSite site;
        site.date = formatAbsoluteTime(time);
        if (!stringOf(entry, "", site.url) || !stringOf(entry, "title", site.title))
            continue;
        error(std::string(kTag) + "date :" + site.date + " | title:" + std::to_string(site.title.size()) +
              " bytes | URL  :" + std::to_string(site.url.size()) + " bytes");
        sites.push_back(std::move(site));
    }
    if (!stopped && haveNewest)
        mLastVisitTime = newest;
    return !sites.empty();
}
