#pragma once
// SQLite through its C API, for the web-history loggers and the Adobe
// parsers: one database opened read-only, and one prepared statement whose
// rows go to a result class.
//
// Guarantees:
// - A database is opened through a "file:" URI with mode=ro: a missing file
//   is never created, and nothing (journal, -shm) is written beside a file
//   that another program owns.
// - Statement texts are constants; every value from outside (a number read
//   back, a product key, a row's text) travels as a bound parameter.
// - A failure to open, prepare, bind or step is thrown as the SQLite result
//   code (an int); the caller catches it. Handles are released on every path.
#include <sqlite3.h>

#include <cstdint>
#include <string>

class CZQSQLiteBlock
{
public:
    // Opens `path` read-only; throws the result code.
    explicit CZQSQLiteBlock(const char *path);
    ~CZQSQLiteBlock();
    CZQSQLiteBlock(const CZQSQLiteBlock &) = delete;
    CZQSQLiteBlock &operator=(const CZQSQLiteBlock &) = delete;

    sqlite3 *handle() const { return mDB; }

    // "file:" + `path` with "%", "?" and "#" (and blanks) escaped.
    static std::string uriOf(const std::string &path);

private:
    sqlite3 *mDB = nullptr;
};

// Column readers shared by the result classes.
struct CZQSQLColumn
{
    // The column's text; empty when null.
    static std::string text(sqlite3_stmt *stmt, int column);
    static bool isNull(sqlite3_stmt *stmt, int column) { return sqlite3_column_type(stmt, column) == SQLITE_NULL; }
};

// Base of the result classes: the statement and where its rows go (set by
// the caller after construction).
template <class Target>
struct CZQSQLResult
{
    sqlite3_stmt *mStmt = nullptr;
    Target *mResult = nullptr;
};

// One prepared statement over the result class SQL, which gives getResult()
// (the single-row answer) and/or getResults() (called once per row).
template <class SQL>
class CZQSelectBlock
{
public:
    CZQSelectBlock(sqlite3 *db, const char *text)
    {
        const int rc = sqlite3_prepare_v2(db, text, -1, &mSQL.mStmt, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_finalize(mSQL.mStmt);
            mSQL.mStmt = nullptr;
            throw rc;
        }
    }
    ~CZQSelectBlock()
    {
        if (mSQL.mStmt) {
            sqlite3_reset(mSQL.mStmt);
            sqlite3_finalize(mSQL.mStmt);
        }
    }
    CZQSelectBlock(const CZQSelectBlock &) = delete;
    CZQSelectBlock &operator=(const CZQSelectBlock &) = delete;

    SQL &sql() { return mSQL; }

    // Parameters count from 1.
    CZQSelectBlock &bind(int index, int64_t value)
    {
        check(sqlite3_bind_int64(mSQL.mStmt, index, value));
        return *this;
    }
    CZQSelectBlock &bind(int index, const std::string &value)
    {
        check(sqlite3_bind_text(mSQL.mStmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
        return *this;
    }

    // One step: the result class's answer for a row, false for none.
    bool getSQLResult()
    {
        const int rc = sqlite3_step(mSQL.mStmt);
        if (rc == SQLITE_ROW)
            return mSQL.getResult();
        check(rc == SQLITE_DONE ? SQLITE_OK : rc);
        return false;
    }
    // Every row, in the order SQLite returns them. A step error mid-way is
    // thrown: rows already handed over stay with the result class.
    void getSQLResults()
    {
        int rc;
        while ((rc = sqlite3_step(mSQL.mStmt)) == SQLITE_ROW)
            mSQL.getResults();
        check(rc == SQLITE_DONE ? SQLITE_OK : rc);
    }

private:
    static void check(int rc)
    {
        if (rc != SQLITE_OK)
            throw rc;
    }
    SQL mSQL;
};

// The newest number of a table (column 0 as decimal text): null leaves the
// target unchanged and answers false.
struct CZQLastNumberSQL : CZQSQLResult<uint64_t>
{
    bool getResult();
};
using CSafariDBLastAccessTimeSQL = CZQLastNumberSQL;
using CFirefoxLastAccessTimeSQL = CZQLastNumberSQL;
using CChromeDBLastAccessTimeSQL = CZQLastNumberSQL;
