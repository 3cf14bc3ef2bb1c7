#include "CZQSQLiteBlock.h"
#include "TempSystemRoot.h"
#include "WebHistoryFixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace web_test;

namespace {

TEST(SQLiteBlock, OpensOddPathsReadOnlyAndNeverCreates)
{
    TempSystemRoot root;
    for (const char *name : {"plain.db", "with blank.db", "query?mode=rwc.db", "hash#frag.db", "percent%41.db",
                             "accent-\xc3\xa9.db"}) {
        const std::string path = root.path(std::string("/") + name);
        {
            Db db(path, "delete", "CREATE TABLE t(x); INSERT INTO t VALUES (7);");
        }
        CZQSQLiteBlock block(path.c_str());
        uint64_t number = 0;
        CZQSelectBlock<CZQLastNumberSQL> select(block.handle(), "SELECT max(x) FROM t");
        select.sql().mResult = &number;
        EXPECT_TRUE(select.getSQLResult()) << name;
        EXPECT_EQ(number, 7u) << name;
        EXPECT_NE(sqlite3_exec(block.handle(), "INSERT INTO t VALUES (8)", nullptr, nullptr, nullptr), SQLITE_OK)
            << name << ": read-only";
    }
    const std::string missing = root.path("/missing.db");
    EXPECT_THROW(CZQSQLiteBlock(missing.c_str()), int);
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(SQLiteBlock, TheNewestNumberIsADecimalOrNothing)
{
    TempSystemRoot root;
    const std::string path = root.path("/n.db");
    {
        Db db(path, "delete", "CREATE TABLE t(x)");
    }
    CZQSQLiteBlock block(path.c_str());
    struct Case
    {
        const char *select;
        bool answered;
        uint64_t number;
    } cases[] = {
        {"SELECT max(x) FROM t", false, 99}, // an empty table: null, target unchanged
        {"SELECT '18446744073709551615'", true, 18446744073709551615ULL},
        {"SELECT '18446744073709551616'", false, 99}, // past 64 bits
        {"SELECT '12abc'", true, 12},
        {"SELECT -1", false, 99},
        {"SELECT 'none'", false, 99},
    };
    for (const Case &c : cases) {
        uint64_t number = 99;
        CZQSelectBlock<CZQLastNumberSQL> select(block.handle(), c.select);
        select.sql().mResult = &number;
        EXPECT_EQ(select.getSQLResult(), c.answered) << c.select;
        EXPECT_EQ(number, c.number) << c.select;
    }
    EXPECT_THROW(CZQSelectBlock<CZQLastNumberSQL>(block.handle(), "SELECT * FROM nothing"), int);
}

} // namespace
