// The small text parser: integers with their wrap, the time stamps of the
// access history read back, and the error texts of each failure.
#include <mirn-rpt/app/lang_parser.h>
#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

namespace {

std::string failure_of(void (*call)(const std::string &), const std::string &text)
{
    try {
        call(text);
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "no exception";
}

TEST(LangParser, IntegersWithQuotesSignsAndTheUnsignedWrap)
{
    const struct {
        const char *text;
        int value;
        int64_t cursor;
    } rows[] = {
        {"42", 42, 2},
        {"  \t\r\n-17x", -17, 8},
        {"+8", 8, 2},
        {"\" 12 \" rest", 12, 6},
        {"007", 7, 3},
        {"2147483647", INT_MAX, 10},
        {"2147483648", INT_MIN, 10},
        {"-2147483648", INT_MIN, 11},
        {"4294967297", 1, 10},
        {"-4294967295", 1, 11},
    };
    for (const auto &r : rows) {
        const std::string text = r.text;
        xstd::lang_pactx c(text);
        int v = 0;
        xstd::lang_pop(c, v);
        EXPECT_EQ(v, r.value) << r.text;
        EXPECT_EQ(c.cursor, r.cursor) << r.text;
    }
}

TEST(LangParser, TokenTestsMoveOnlyOnSuccess)
{
    const std::string text = "ab";
    xstd::lang_pactx c(text);
    EXPECT_FALSE(c.peek("abc"));
    EXPECT_TRUE(c.peek("ab"));
    EXPECT_EQ(c.cursor, 0);
    EXPECT_FALSE(c.maybe("b"));
    EXPECT_TRUE(c.maybe("a"));
    EXPECT_EQ(c.cursor, 1);
    c.accept("b");
    EXPECT_EQ(c.cursor, 2);
    EXPECT_FALSE(c.peek("b"));
    EXPECT_TRUE(c.peek(""));
}

TEST(LangParser, TimeStampsReadBack)
{
    const struct {
        const char *text;
        int64_t seconds;
    } rows[] = {
        {"2020-01-02 03:04:05 +01:00", 1577930645},
        {"2020-01-02 03:04:05 -05:30", 1577954045},
        {"2020-01-02 03:04:05 -00:30", 1577932445},
        {"2020-01-02  03:04:05 +01:00", 1577930645},
        {"\"2020\"-01-02 03:04:05 +01:00", 1577930645},
        {"2020-\" 1 \"-02 03:04:05 +01:00 trailing", 1577930645},
        {"2019-03-04 12:34:56 +00:00", 1551702896},
        {"2020-02-30 00:00:00 +00:00", 1583020800},
    };
    for (const auto &r : rows)
        EXPECT_EQ(xstd::from_string<xstd::unix_time>(r.text).seconds, r.seconds) << r.text;

    // What the history writes comes back as the same second.
    const std::string written = xstd::as_string(xstd::unix_time{1551702896}, xstd::utc, xstd::readable);
    EXPECT_EQ(xstd::from_string<xstd::unix_time>(written).seconds, 1551702896);
}

TEST(LangParser, FailuresNameThePlaceAndWhatWasExpected)
{
    auto parse = [](const std::string &t) { (void)xstd::from_string<xstd::unix_time>(t); };
    const struct {
        const char *text;
        const char *error;
    } rows[] = {
        {"", "/xstd/lang_pop:Error parsing signed int"},
        {"2020 01-02 03:04:05 +01:00", "/xstd/lang_pactx:Parse error, [-] expected"},
        {"\"2020-01-02 03:04:05 +01:00", "/xstd/lang_pactx:Parse error, [\"] expected"},
        {"2020-01-02 03-04:05 +01:00", "/xstd/lang_pactx:Parse error, [:] expected"},
        {"2020-01-02 03:04:05", "/xstd/lang_pop:Error parsing signed int"},
        {"2020-01-02 03:04:05 +01", "/xstd/lang_pactx:Parse error, [:] expected"},
        {"2020-01-02 03:04:05 - 01:00", "/xstd/lang_pop:Error parsing signed int"},
        {"x", "/xstd/lang_pop:Error parsing signed int"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(failure_of(parse, r.text), r.error) << r.text;
}

} // namespace
