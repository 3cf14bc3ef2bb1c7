/*
 * Checks the xstd text helpers by comparing their results with fixed strings: placeholder
 * formatting, time output, splitting and trimming, byte scrambling and code page conversion. The
 * tests share no state. Conversions that have an inverse are also run there and back, and unknown
 * code pages must raise mirn::exception.
 */
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/xstd_format.h>
#include <mirn-rpt/data/xstd_text.h>

#include <gtest/gtest.h>

TEST(XstdFormatTest, DollarPlaceholders)
{
    EXPECT_EQ(xstd::format("a$$b").get(), "a$b");
    // Arguments fill $1, $2 and so on in the order given, and get can be called between them; a
    // placeholder still without an argument reads as empty.
    xstd::format f("<$1$|$2$>");
    f % "one";
    EXPECT_EQ(f.get(), "<one|>");
    f % 2;
    EXPECT_EQ(f.get(), "<one|2>");
    EXPECT_EQ(xstd::format("ab$1").get(), "ab");
    try {
        xstd::exception_gen::thr("/x/y", "went $$wrong");
        ADD_FAILURE();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(std::string(e.what()), "/x/y:went $wrong");
    }
}

TEST(XstdTextTest, TimesAsText)
{
    using namespace xstd;
    // The offset counts minutes and affects the fixed_offset rows: 14:07:09 with -90 becomes
    // 12:37:09 -01:30.
    struct row {
        int64_t t;
        time_zone zone;
        time_format format;
        int offset;
        std::string text;
    } rows[] = {
        {0, utc, readable, 0, "1970-01-01 00:00:00 +00:00"},
        {0, utc, compact, 0, "19700101T000000Z"},
        {0, utc_bare, readable, 0, "1970-01-01 00:00:00"},
        {0, utc, rfc1123, 0, "Thu, 01 Jan 1970 00:00:00 +0000"},
        {1709647629, utc, readable, 0, "2024-03-05 14:07:09 +00:00"},
        {1709647629, fixed_offset, readable, -90, "2024-03-05 12:37:09 -01:30"},
        {1709647629, fixed_offset, rfc1123, 120, "Tue, 05 Mar 2024 16:07:09 +0200"},
    };
    for (const row &r : rows)
        EXPECT_EQ(as_string(unix_time{r.t}, r.zone, r.format, &r.offset), r.text);
    int64_t now = get_ms_time();
    EXPECT_GT(now, int64_t(1700000000) * 1000);
}

TEST(XstdTextTest, CuttingSplittingAndScrambling)
{
    // The first argument is a set of separator characters, not one separator string, and empty
    // pieces are dropped.
    EXPECT_EQ(xstd::split(", ", "a,,b c"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(xstd::trim(" ", "    "), "");
    EXPECT_EQ(xstd::trim("x ", "x a b "), "a b");
    std::string s = "line\r\n\r\n";
    xstd::chomp(s);
    EXPECT_EQ(s, "line");
    EXPECT_EQ(xstd::lc("AbC\xc3\x89"), "abc\xc3\x89");
    EXPECT_EQ(xstd::urldecode("a+b%21"), "a b!");

    std::string bytes;
    // 600 bytes run past offset 256, where the mask checked below starts to repeat.
    for (int i = 0; i < 600; ++i)
        bytes += char(i * 7);
    std::string scrambled = xstd::obscure_buf(bytes, 0x5a);
    EXPECT_NE(scrambled, bytes);
    EXPECT_EQ(xstd::obscure_buf(scrambled, 0x5a), bytes);
    // XOR of input and output exposes the mask, which must be equal at offsets 0 and 256.
    EXPECT_EQ(char(scrambled[256] ^ bytes[256]), char(scrambled[0] ^ bytes[0]));
    EXPECT_EQ(xstd::obscure_buf("", 9), "");
}

TEST(XstdTextTest, CodePages)
{
    std::wstring w = L"A\u00e9";
    // U+1F600 lies outside the 16-bit range, so the UTF-16 pages need a surrogate pair for it.
    w += wchar_t(0x1F600);
    EXPECT_EQ(xstd::from_wide(XSTD_CP_UTF16, w), xstd::from_wide(XSTD_CP_UTF16LE, w));
    for (int cp = 0; cp <= 6; ++cp)
        EXPECT_EQ(xstd::to_wide(cp, xstd::from_wide(cp, w)), w) << cp;
    EXPECT_EQ(xstd::from_wide(XSTD_CP_UTF16BE, L"A"), std::string("\0A", 2));
    EXPECT_EQ(xstd::to_utf16le("A"), std::string("A\0", 2));
    // 7 is the first number after the pages 0 to 6 covered by the loop.
    EXPECT_THROW(xstd::to_wide(7, "x"), mirn::exception);
    EXPECT_THROW(xstd::from_wide(7, L"x"), mirn::exception);
}
