#include "CZQAdobeAppCollector.h"

#include "CZQSAMAdobeSQLiteParserX.h"
#include "CZQSQLiteBlock.h"
#include "CZQSystemRoot.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

struct CSAMMultiAnswerSQLa : CZQSQLResult<std::vector<AdobeCSitem>>
{
    void getResults()
    {
        AdobeCSitem item;
        const int columns = sqlite3_column_count(mStmt);
        for (int i = 0; i < 4 && i < columns; ++i)
            item.column[i] = CZQSQLColumn::text(mStmt, i);
        mResult->push_back(std::move(item));
    }
};

} // namespace

size_t AdobeAppParser::getSerialKey(sqlite3 *db, std::vector<CAdobeSerial> &list) const
{
    try {
        std::vector<AdobeCSitem> rows;
        CZQSelectBlock<CSAMMultiAnswerSQLa> serials(db, "select * from domain_data where key='SN'");
        serials.sql().mResult = &rows;
        serials.getSQLResults();
        for (const AdobeCSitem &row : rows) {
            std::string name;
            CZQSAMAdobeSQLiteParserX::getSQLResult(
                db, "select value from domain_data where key='PPAPP' and subDomain=?1", {row.column[3]}, name);
            if (!name.empty())
                list.push_back({name, row.column[3]});
        }
    } catch (int) {
        // The entries found so far stay.
    }
    return list.size();
}

std::vector<CAdobeSerial> CAdobeParser::getSerialKey() const
{
    std::vector<CAdobeSerial> list;
    try {
        CZQSQLiteBlock db(mPath.c_str());
        AdobeAppParser().getSerialKey(db.handle(), list);
    } catch (int) {
        std::puts("Adobe Data none");
        return {};
    }
    for (CAdobeSerial &entry : list) {
        std::string decoded;
        entry.serial = CZQSAMAdobeParser::decode(entry.serial, decoded) ? decoded : UNDECODED;
    }
    return list;
}

CZQAdobeAppCollector::~CZQAdobeAppCollector() = default;

int CZQAdobeAppCollector::run(void *)
{
    mEntries.clear();
    const std::string path = CZQSystemRoot::path(CZQSAMAdobeSQLiteParserX::CACHE_DB);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    mEntries = CAdobeParser(path).getSerialKey();
    return static_cast<int>(mEntries.size());
}
