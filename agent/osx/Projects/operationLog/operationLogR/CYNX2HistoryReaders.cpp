#include "CYNX2HistoryReaders.h"

#include "CYNX2ChromeDBAccessLog.h"
#include "CYNX2Settings.h"
#include "CYNX2XMLMaker.h"
#include "CYNX2XMLReader.h"
#include "CZQSQLiteBlock.h"

#include <Poco/DOM/Node.h>

#include <cerrno>
#include <cstdlib>

namespace {

struct CSAMMultiAnswerSQL : CZQSQLResult<std::list<ChromeItem>>
{
    void getResults()
    {
        ChromeItem item;
        item.id = sqlite3_column_int(mStmt, 0);
        item.url = CZQSQLColumn::text(mStmt, 1);
        item.title = CZQSQLColumn::text(mStmt, 2);
        item.lastVisitTime = static_cast<uint64_t>(sqlite3_column_int64(mStmt, 5));
        if (item.id != 0 && !item.url.empty() && item.lastVisitTime != 0)
            mResult->push_back(std::move(item));
    }
};

struct CSAMMultiAnswerSQLs : CZQSQLResult<std::list<Safari8Item>>
{
    void getResults()
    {
        Safari8Item item;
        item.id = static_cast<int32_t>(std::strtol(CZQSQLColumn::text(mStmt, 0).c_str(), nullptr, 10));
        item.url = CZQSQLColumn::text(mStmt, 3);
        item.title = CZQSQLColumn::text(mStmt, 2);
        item.visitTime = CZQSQLColumn::text(mStmt, 1);
        if (!item.url.empty() && !item.visitTime.empty())
            mResult->push_back(std::move(item));
    }
};

template <class SQL, class Items>
void readRows(const std::string &path, const std::string &query, Items &items)
{
    try {
        CZQSQLiteBlock db(path.c_str());
        CZQSelectBlock<SQL> select(db.handle(), query.c_str());
        select.sql().mResult = &items;
        select.getSQLResults();
    } catch (...) {
        // No rows is the reader's whole answer to a failure.
    }
}

} // namespace

std::string CYNX2LastAccessTimeFile::path() const
{
    return CYNX2Settings::getConfDir() + mFile;
}

uint64_t CYNX2LastAccessTimeFile::getLastAccessTime() const
{
    try {
        CYNX2XMLReader reader(path(), mKey);
        Poco::XML::Node *node = reader.getFirstElement();
        if (!node)
            return 0;
        const std::string text = node->innerText();
        errno = 0;
        char *end = nullptr;
        const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
        if (errno != 0 || end == text.c_str() || text.find('-') != std::string::npos)
            return 0;
        return value;
    } catch (...) {
        return 0;
    }
}

void CYNX2LastAccessTimeFile::setLastAccessTime(uint64_t time) const
{
    try {
        CYNX2XMLMaker maker("runTimeData", "1.0", path());
        if (!maker.init())
            return;
        maker.addXMLElement1(mKey, std::to_string(time), nullptr);
        maker.saveXML(true);
    } catch (...) {
    }
}

CYNX2ChromeAccessLog::CYNX2ChromeAccessLog(const std::string &path, const std::string &query)
    : CYNX2LastAccessTimeFile(RUNTIME_FILE, RUNTIME_KEY)
{
    readRows<CSAMMultiAnswerSQL>(path, query, mItems);
}

size_t CYNX2ChromeAccessLog::getResult(std::list<ChromeItem> &items) const
{
    items.insert(items.end(), mItems.begin(), mItems.end());
    return mItems.size();
}

bool CYNX2ChromeAccessLog::conv_time2System(uint64_t &time)
{
    return CYNX2ChromeDBAccessLog::conv_time2System(time);
}

uint64_t CYNX2ChromeAccessLog::conv_time2Google(uint64_t seconds)
{
    return CYNX2ChromeDBAccessLog::conv_time2Safari(seconds);
}

std::vector<std::string> CYNX2ChromeAccessLog::getChromeDirList(const std::string &home)
{
    std::vector<std::string> dirs = CYNX2ChromeDBAccessLog::getChromeDirList(home);
    for (std::string &dir : dirs)
        dir.pop_back();
    return dirs;
}

CYNX2Safari8AccessLog::CYNX2Safari8AccessLog(const std::string &path, const std::string &query)
    : CYNX2LastAccessTimeFile(RUNTIME_FILE, RUNTIME_KEY)
{
    readRows<CSAMMultiAnswerSQLs>(path, query, mItems);
}

size_t CYNX2Safari8AccessLog::getResult(std::list<Safari8Item> &items) const
{
    items.insert(items.end(), mItems.begin(), mItems.end());
    return mItems.size();
}
