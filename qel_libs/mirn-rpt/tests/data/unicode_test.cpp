/*
 * Checks the conversions between UTF-8, UTF-16, UTF-32 and wide strings: what the decoders drop,
 * how the byte order flag works, and that long inputs come through whole. The wide strings hold
 * one code point per element, so wchar_t must have room for values such as 0x1F600.
 */
#include <mirn-rpt/data/unicode.h>

#include <gtest/gtest.h>

namespace {

std::wstring to_w(const std::string &utf8)
{
    std::wstring out;
    xstd::llvm_convert_utf8_to_w(utf8, out);
    return out;
}

std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += char(b);
    return s;
}

} // namespace

TEST(UnicodeTest, LenientUtf8DecodingDropsWhatIsBad)
{
    // The bytes left after 0xFF decide its fate. With five behind it, only 0xFF is dropped and
    // "BCDEF" is read; with four, it counts as a sequence cut short and the rest goes too.
    struct row {
        std::string in;
        std::wstring out;
    } rows[] = {
        {bytes({0x41, 0xC3, 0x28}), L"A("},
        {bytes({0x41, 0xE2, 0x82}), L"A"},
        {bytes({0x41, 0xFF, 0x42, 0x43, 0x44, 0x45, 0x46}), L"ABCDEF"},
        {bytes({0x41, 0xFF, 0x42, 0x43, 0x44, 0x45}), L"A"},
        {bytes({0xED, 0xA0, 0x80, 0x41}), L"A"},   // encoded surrogate: illegal, dropped byte by byte
        {bytes({0xF0, 0x9F, 0x98, 0x80}), std::wstring(1, wchar_t(0x1F600))},
        {"", L""},
    };
    for (const row &r : rows)
        EXPECT_EQ(to_w(r.in), r.out);
}

TEST(UnicodeTest, Utf16AndUtf32Units)
{
    std::wstring w;
    // In little-endian order these are the units D83D and DE00, a surrogate pair: 0x10000 + (0x3D
    // << 10) + 0x200 = 0x1F600.
    xstd::llvm_convert_utf16_to_w(bytes({0x3D, 0xD8, 0x00, 0xDE}), true, w);
    EXPECT_EQ(w, std::wstring(1, wchar_t(0x1F600)));
    w.clear();
    xstd::llvm_convert_utf16_to_w(bytes({0x3D, 0xD8}), true, w);
    EXPECT_EQ(w, L"");
    xstd::llvm_convert_utf16_to_w(bytes({0xD8, 0x3D, 0xDE, 0x00, 0x00}), false, w); // odd byte ignored
    EXPECT_EQ(w, std::wstring(1, wchar_t(0x1F600)));

    std::string out;
    // A value above 0x10FFFF is written as the replacement character, while a lone surrogate is
    // encoded as it stands, in a form that the UTF-8 decoder above drops.
    xstd::llvm_convert_w_to_utf8(std::wstring(1, wchar_t(0x110000)), out);
    EXPECT_EQ(out, bytes({0xEF, 0xBF, 0xBD}));
    out.clear();
    xstd::llvm_convert_w_to_utf8(std::wstring(1, wchar_t(0xD800)), out);
    EXPECT_EQ(out, bytes({0xED, 0xA0, 0x80}));

    // The converter appends, so earlier content stays.
    std::string be = "kept";
    xstd::llvm_convert_utf8_to_utf16("A", be, false);
    EXPECT_EQ(be, "kept" + bytes({0x00, 0x41}));

    std::string u32;
    xstd::llvm_convert_w_to_utf32(L"A", u32, false);
    EXPECT_EQ(u32, bytes({0, 0, 0, 0x41}));
    std::wstring back;
    xstd::llvm_convert_utf32_to_w(u32, false, back);
    EXPECT_EQ(back, L"A");
}

// Inputs longer than one 256-unit window, misaligned and big-endian, with
// characters cut by the window's end, come out whole.
TEST(UnicodeTest, LongInputsCrossWindowsWhole)
{
    // Every third character takes two UTF-16 units and the others one, 1334 units in all, so that
    // window ends can fall inside a pair.
    std::wstring wide;
    for (int i = 0; i < 1000; ++i)
        wide += wchar_t(i % 3 == 0 ? 0x1F600 + i : 0xE9 + i);
    for (bool little : {true, false}) {
        std::string utf16;
        xstd::llvm_convert_w_to_utf16(wide, utf16, little);
        std::string shifted = "x" + utf16;
        std::wstring back;
        xstd::llvm_convert_utf16_to_w(shifted.substr(1), little, back);
        EXPECT_EQ(back, wide);
    }
    std::string utf8;
    xstd::llvm_convert_w_to_utf8(wide, utf8);
    EXPECT_EQ(to_w(utf8), wide);

    // The callback may get the text in several pieces, so put appends to what it has.
    struct sink {
        std::wstring got;
        static void put(void *self, const unsigned int *cp, unsigned long n)
        {
            for (unsigned long i = 0; i < n; ++i)
                static_cast<sink *>(self)->got += wchar_t(cp[i]);
        }
    } s;
    xstd::llvm_convert_utf8_to_native_utf32(reinterpret_cast<const unsigned char *>(utf8.data()), utf8.size(),
                                            &sink::put, &s);
    EXPECT_EQ(s.got, wide);
}
