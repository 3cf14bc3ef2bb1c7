#include "CYNX2WebHistoryDiagnostic.h"

#include "CTempFile.h"
#include "CYNX2BrowserFolders.h"
#include "CYNX2HistoryReaders.h"
#include "CYNX2Logger.h"
#include "CYNX2SafariDBAccessLog.h"
#include "CYNX2Settings.h"
#include "CYNX2WebAccessLog.h"

#include <sys/stat.h>

namespace {

void info(const std::string &text)
{
    try {
        CYNX2Logger::getCYNX2Logger()->information(text);
    } catch (...) {
    }
}

std::string lengths(const std::string &title, const std::string &url)
{
    return " |tiyle:" + std::to_string(title.size()) + " bytes |url:" + std::to_string(url.size()) + " bytes";
}

void safari(const std::string &home, uid_t owner)
{
    const std::string folder = CYNX2BrowserFolders::safariDir(home);
    if (folder.empty())
        return;
    CTempDir dir(CYNX2Settings::getSpoolDir());
    CTempFileS copy(folder, dir, {CYNX2SafariDBAccessLog::BROWSER_HISTORY_FILE_NAME},
                    {CYNX2SafariDBAccessLog::BROWSER_HISTORY_WAL_NAME}, owner);
    info("[OperationLogR][safari] hist file : " + folder + CYNX2SafariDBAccessLog::BROWSER_HISTORY_FILE_NAME +
         ", copy data result : " + (copy.ok() ? "1" : "0"));
    if (!copy.ok())
        return;
    CYNX2Safari8AccessLog reader(copy.paths().front(), CYNX2WebHistoryDiagnostic::SAFARI_QUERY);
    std::list<Safari8Item> items;
    info("[OperationLogR][safari] debug log size:" + std::to_string(reader.getResult(items)) + ". file :");
    for (const Safari8Item &item : items)
        info("[OperationLogR][safari]\tprevious log [" + std::to_string(int64_t(item.id) + 1) + "]:ts=" +
             CYNX2SafariDBAccessLog::formatSafariTime(item.visitTime) + lengths(item.title, item.url));
}

void chrome(const std::string &home, uid_t owner)
{
    for (const std::string &profile : CYNX2ChromeAccessLog::getChromeDirList(home)) {
        const std::string file = profile + "/History";
        info("[OperationLogR][chrome] hist file : " + file);
        struct stat st;
        if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != owner)
            continue;
        CYNX2ChromeAccessLog reader(file, CYNX2WebHistoryDiagnostic::CHROME_QUERY);
        std::list<ChromeItem> items;
        reader.getResult(items);
        for (const ChromeItem &item : items) {
            uint64_t seconds = item.lastVisitTime;
            CYNX2ChromeAccessLog::conv_time2System(seconds);
            info("[OperationLogR][chrome]\tprevious log [" + std::to_string(int64_t(item.id) + 1) + "]:ts=" +
                 CYNX2WebAccessLog::utcText(static_cast<int64_t>(seconds)) + lengths(item.title, item.url));
        }
    }
}

} // namespace

void CYNX2WebHistoryDiagnostic::run()
{
    const std::list<std::string> homes = CYNX2Settings::getUserAccontDirList();
    std::vector<std::pair<std::string, uid_t>> owned;
    for (const std::string &home : homes) {
        uid_t owner = 0;
        if (CYNX2BrowserFolders::ownerOf(home, owner))
            owned.emplace_back(home, owner);
    }
    for (const auto &[home, owner] : owned)
        safari(home, owner);
    for (const auto &[home, owner] : owned)
        chrome(home, owner);
}
