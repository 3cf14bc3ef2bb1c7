#include "CZQSQLiteBlock.h"

#include <cerrno>
#include <cstdlib>

namespace {

// Readers of another program's live file wait this long for its lock.
constexpr int kBusyMs = 500;

} // namespace

std::string CZQSQLiteBlock::uriOf(const std::string &path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (c == '%' || c == '?' || c == '#' || c == ' ' || c < 0x20 || c >= 0x7f) {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        } else {
            uri += static_cast<char>(c);
        }
    }
    return uri + "?mode=ro";
}

CZQSQLiteBlock::CZQSQLiteBlock(const char *path)
{
    if (!path || !*path)
        throw static_cast<int>(SQLITE_CANTOPEN);
    const int rc = sqlite3_open_v2(uriOf(path).c_str(), &mDB, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_close(mDB);
        mDB = nullptr;
        throw rc;
    }
    sqlite3_busy_timeout(mDB, kBusyMs);
}

CZQSQLiteBlock::~CZQSQLiteBlock()
{
    if (mDB)
        sqlite3_close(mDB);
}

std::string CZQSQLColumn::text(sqlite3_stmt *stmt, int column)
{
    const unsigned char *bytes = sqlite3_column_text(stmt, column);
    if (!bytes)
        return std::string();
    return std::string(reinterpret_cast<const char *>(bytes), static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

bool CZQLastNumberSQL::getResult()
{
    if (CZQSQLColumn::isNull(mStmt, 0) || !mResult)
        return false;
    const std::string text = CZQSQLColumn::text(mStmt, 0);
    errno = 0;
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || text.find('-') != std::string::npos)
        return false;
    *mResult = value;
    return true;
}
