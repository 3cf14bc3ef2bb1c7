#include "BinaryPlistWriter.h"
#include "CZQPropertyListX.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

TEST(CZQPropertyListX, WrittenDocumentsReadBackWithEveryType)
{
    CZQPropertyListX root = CZQPropertyListX::dictionary();
    root.set("name", CZQPropertyListX::string("a <b> & \"c\""));
    root.set("count", CZQPropertyListX::integer(-42));
    root.set("on", CZQPropertyListX::boolean(true));
    root.set("off", CZQPropertyListX::boolean(false));
    root.set("empty", CZQPropertyListX::array());
    CZQPropertyListX &list = root.set("list", CZQPropertyListX::array());
    list.append(CZQPropertyListX::string("eject"));
    list.append(CZQPropertyListX::dictionary()).set("inner", CZQPropertyListX::string("x"));
    root.set("count", CZQPropertyListX::integer(7)); // a repeated key replaces

    const std::string xml = root.toXML();
    EXPECT_EQ(xml.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    EXPECT_NE(xml.find("<string>a &lt;b&gt; &amp; \"c\"</string>"), std::string::npos);
    EXPECT_NE(xml.find("\t<key>empty</key>\n\t<array/>\n"), std::string::npos);

    CZQPropertyListX back;
    ASSERT_TRUE(CZQPropertyListX::fromXML(xml, back));
    EXPECT_EQ(back.toXML(), xml);
    EXPECT_EQ(back.find("name")->text(), "a <b> & \"c\"");
    EXPECT_EQ(back.find("count")->integerValue(), 7);
    EXPECT_EQ(back.entries().size(), 6u);
    EXPECT_TRUE(back.find("on")->booleanValue());
    EXPECT_FALSE(back.find("off")->booleanValue());
    EXPECT_EQ(back.find("empty")->size(), 0u);
    ASSERT_EQ(back.find("list")->size(), 2u);
    EXPECT_EQ(back.find("list")->at(1)->find("inner")->text(), "x");
    EXPECT_EQ(back.find("list")->at(2), nullptr);
    EXPECT_EQ(back.find("missing"), nullptr);
}

TEST(CZQPropertyListX, MalformedDocumentsAreRefusedAndLeaveTheOutputAlone)
{
    std::string deep = "<plist>";
    for (int i = 0; i < CZQPropertyListX::kMaxDepth + 5; ++i)
        deep += "<array>";
    for (int i = 0; i < CZQPropertyListX::kMaxDepth + 5; ++i)
        deep += "</array>";
    deep += "</plist>";

    const char *cases[] = {
        "",
        "not xml",
        "<plist><dict><key>a</key></dict></plist>",              // key without value
        "<plist><dict><string>a</string></dict></plist>",        // value without key
        "<plist><dict><key>a</key><bogus/></dict></plist>",      // unknown element
        "<notplist><string>a</string></notplist>",
        "<plist></plist>",
        "<plist><array><string>a</string></plist>",              // not well-formed
    };
    CZQPropertyListX out = CZQPropertyListX::string("kept");
    for (const char *xml : cases) {
        EXPECT_FALSE(CZQPropertyListX::fromXML(xml, out)) << xml;
        EXPECT_EQ(out.text(), "kept");
    }
    EXPECT_FALSE(CZQPropertyListX::fromXML(deep, out)) << "nesting beyond the limit";

    // An external entity is never fetched into a value.
    const std::string external =
        "<!DOCTYPE plist [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><plist><string>&x;</string></plist>";
    if (CZQPropertyListX::fromXML(external, out)) {
        EXPECT_EQ(out.text().find("root:"), std::string::npos);
    }
}

namespace {

const std::filesystem::path kPlistFixtures = std::filesystem::path(AGENT_COMMON_TESTS_DIR) / "fixtures" / "plist";

std::string slurp(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The model as XML, data without the line breaks an XML writer puts in it.
std::string normalised(const CZQPropertyListX &value)
{
    std::string xml = value.toXML();
    std::string out;
    bool inData = false;
    for (size_t i = 0; i < xml.size(); ++i) {
        if (xml.compare(i, 6, "<data>") == 0)
            inData = true;
        else if (xml.compare(i, 7, "</data>") == 0)
            inData = false;
        if (inData && (xml[i] == '\n' || xml[i] == '\t'))
            continue;
        out += xml[i];
    }
    return out;
}

} // namespace

// The fixtures are one value written by another property-list library in its
// binary and its XML form.
TEST(CZQPropertyListX, ABinaryListReadsIntoTheModelItsXmlFormGives)
{
    const std::string binary = slurp(kPlistFixtures / "every-kind.bplist");
    ASSERT_EQ(binary.compare(0, 8, "bplist00"), 0);
    CZQPropertyListX fromBinary, fromXml;
    std::string why;
    ASSERT_TRUE(CZQPropertyListX::fromBinary(binary, fromBinary, &why)) << why;
    ASSERT_TRUE(CZQPropertyListX::fromXML(slurp(kPlistFixtures / "every-kind.xml"), fromXml));
    EXPECT_EQ(normalised(fromBinary), normalised(fromXml));

    struct Case {
        const char *key;
        CZQPropertyListX::Type type;
        const char *text;
    };
    const Case cases[] = {
        {"ascii", CZQPropertyListX::STRING, "plain text"},
        {"utf16", CZQPropertyListX::STRING, "Gr\xc3\xbc\xc3\x9f" "e, \xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e and \xf0\x9f\x98\x80"},
        {"byte", CZQPropertyListX::INTEGER, "255"},
        {"word", CZQPropertyListX::INTEGER, "4294967295"},
        {"negative", CZQPropertyListX::INTEGER, "-42"},
        {"huge", CZQPropertyListX::INTEGER, "18446744073709551615"},
        {"tenth", CZQPropertyListX::REAL, "0.1"},
        {"date", CZQPropertyListX::DATE, "2024-03-05T14:07:09Z"},
        {"old", CZQPropertyListX::DATE, "1999-12-31T23:59:59Z"},
        {"data", CZQPropertyListX::DATA, "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJw=="},
        {"nodata", CZQPropertyListX::DATA, ""},
    };
    for (const Case &c : cases) {
        const CZQPropertyListX *value = fromBinary.find(c.key);
        ASSERT_TRUE(value) << c.key;
        EXPECT_EQ(value->type(), c.type) << c.key;
        EXPECT_EQ(value->text(), c.text) << c.key;
    }
    EXPECT_TRUE(fromBinary.find("on")->booleanValue());
    EXPECT_EQ(fromBinary.find("list")->size(), 5u);
    EXPECT_EQ(fromBinary.find("uid")->find("CF$UID")->integerValue(), 3);

    // parse() tells the forms apart.
    CZQPropertyListX either;
    ASSERT_TRUE(CZQPropertyListX::parse(binary, either));
    EXPECT_EQ(either.toXML(), fromBinary.toXML());
    ASSERT_TRUE(CZQPropertyListX::parse(slurp(kPlistFixtures / "every-kind.xml"), either));
    EXPECT_EQ(either.toXML(), fromXml.toXML());
}

TEST(CZQPropertyListX, BinaryScalarsOfEveryWidthAndLongCounts)
{
    BinaryPlistWriter w;
    const std::string longText(40, 'x');
    const std::vector<size_t> keys = {w.ascii("u8"),  w.ascii("u16"), w.ascii("u32"), w.ascii("i128"),
                                      w.ascii("f32"), w.ascii("long"), w.ascii("pair"), w.ascii("lone"),
                                      w.ascii("inf"), w.ascii("latin")};
    const std::vector<size_t> values = {
        w.add(std::string("\x10\xff", 2)),
        w.add(std::string("\x11\x01\x00", 3)),
        w.add(std::string("\x12\x80\x00\x00\x00", 5)),
        w.add(std::string(1, '\x14') + std::string(16, '\xff')), // -1 in 128 bits
        w.add(std::string("\x22\x3e\x20\x00\x00", 5)),          // 0.15625 as a 4-byte real
        w.ascii(longText),
        w.utf16({0xD83D, 0xDE00}),
        w.utf16({u'a', 0xD800, u'b'}),
        w.real(-std::numeric_limits<double>::infinity()),
        w.add(std::string("\x52\xe9\x41", 3)),
    };
    const size_t top = w.dict(keys, values);
    BinaryPlistWriter::Trailer t;
    t.top = int64_t(top);
    CZQPropertyListX value;
    std::string why;
    ASSERT_TRUE(CZQPropertyListX::fromBinary(w.finish(t), value, &why)) << why;
    const std::pair<const char *, const char *> expected[] = {
        {"u8", "255"},        {"u16", "256"},
        {"u32", "2147483648"}, {"i128", "-1"},
        {"f32", "0.15625"},   {"long", longText.c_str()},
        {"pair", "\xf0\x9f\x98\x80"}, {"lone", "a\xef\xbf\xbd" "b"},
        {"inf", "-infinity"}, {"latin", "\xc3\xa9" "A"},
    };
    for (const auto &[key, text] : expected) {
        ASSERT_TRUE(value.find(key)) << key;
        EXPECT_EQ(value.find(key)->text(), text) << key;
    }
}

TEST(CZQPropertyListX, BinaryListsThatLieAboutThemselvesAreUnreadableWithTheirReason)
{
    struct Case {
        const char *name;
        std::string bytes;
        const char *why;
    };
    std::vector<Case> cases;
    auto listOf = [](const std::function<void(BinaryPlistWriter &, BinaryPlistWriter::Trailer &)> &build) {
        BinaryPlistWriter w;
        BinaryPlistWriter::Trailer t;
        build(w, t);
        return w.finish(t);
    };
    cases.push_back({"an offset into the trailer", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &t) {
                         w.ascii("a");
                         t.tableOffset = 4; // inside the header
                     }), "an offset outside the file"});
    {
        BinaryPlistWriter w;
        w.ascii("a");
        std::string bytes = w.finish();
        const size_t table = bytes.size() - 32 - 2; // one 2-byte entry
        bytes[table] = '\x7f'; // object 0 at 0x7f08, far past the objects
        cases.push_back({"an object offset past the objects", bytes, "an offset outside the file"});
    }
    cases.push_back({"a reference past the objects", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.array({5});
                     }), "a reference outside the file"});
    cases.push_back({"a top object past the objects", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &t) {
                         w.ascii("a");
                         t.top = 1;
                     }), "a reference outside the file"});
    cases.push_back({"an array holding itself", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.array({0});
                     }), "a cycle"});
    cases.push_back({"a dictionary reached again through its value",
                     listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         const size_t top = w.add(std::string());
                         const size_t key = w.ascii("k");
                         const size_t inner = w.array({top});
                         w.set(top, BinaryPlistWriter::sized(0xD0, 1), {key, inner});
                     }), "a cycle"});
    cases.push_back({"an object count larger than the table", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &t) {
                         w.ascii("a");
                         t.objectCount = int64_t(1) << 40;
                     }), "a count beyond the file's size"});
    cases.push_back({"a string longer than the file", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.add(BinaryPlistWriter::sized(0x50, 1000) + "abc");
                     }), "a count beyond the file's size"});
    cases.push_back({"an array count of 2^62", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.add(std::string("\xaf\x13", 2) + BinaryPlistWriter::be(uint64_t(1) << 62, 8));
                     }), "a count beyond the file's size"});
    cases.push_back({"a dictionary count of 2^63", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.add(std::string("\xdf\x13", 2) + BinaryPlistWriter::be(uint64_t(1) << 63, 8));
                     }), "a count beyond the file's size"});
    cases.push_back({"a count that is no integer", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.add(std::string("\x5f\x23", 2) + BinaryPlistWriter::be(3, 8));
                     }), "a count that is not an integer"});
    cases.push_back({"nesting of 513", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         for (size_t i = 0; i < 512; ++i)
                             w.add(BinaryPlistWriter::sized(0xA0, 1), {i + 1});
                         w.array({});
                     }), "nesting deeper than 512"});
    cases.push_back({"a number as a key", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &t) {
                         const size_t key = w.integer(1), value = w.ascii("v");
                         t.top = int64_t(w.dict({key}, {value}));
                     }), "a key that is not a string"});
    cases.push_back({"a null object", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.add(std::string(1, '\0'));
                     }), "an object of an unknown kind"});
    cases.push_back({"a date past year 9999", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &) {
                         w.date(1e12);
                     }), "a date out of range"});
    cases.push_back({"widths of 0 in the trailer", listOf([](BinaryPlistWriter &w, BinaryPlistWriter::Trailer &t) {
                         w.ascii("a");
                         t.refSize = 0;
                     }), "a trailer with widths out of range"});
    {
        // Each level holds the next twice: 2^30 values from a few hundred bytes.
        BinaryPlistWriter w;
        for (size_t i = 0; i < 30; ++i)
            w.add(BinaryPlistWriter::sized(0xA0, 2), {i + 1, i + 1});
        w.ascii("leaf");
        cases.push_back({"shared objects expanding without end", w.finish(), "more values than a property list may hold"});
    }
    {
        BinaryPlistWriter w;
        w.ascii("a");
        cases.push_back({"no trailer", w.finish().substr(0, 20), "no trailer"});
        cases.push_back({"another version", "bplist15" + w.finish().substr(8), "a binary property list of an unknown version"});
    }

    for (const Case &c : cases) {
        CZQPropertyListX out = CZQPropertyListX::string("untouched");
        std::string why;
        EXPECT_FALSE(CZQPropertyListX::fromBinary(c.bytes, out, &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        EXPECT_EQ(out.text(), "untouched") << c.name;
    }
    CZQPropertyListX out;
    EXPECT_FALSE(CZQPropertyListX::parse(cases.front().bytes, out)) << "parse() takes the binary reader's word";

    // 512 levels are still read.
    BinaryPlistWriter w;
    for (size_t i = 0; i < 511; ++i)
        w.add(BinaryPlistWriter::sized(0xA0, 1), {i + 1});
    w.array({});
    CZQPropertyListX deep;
    std::string why;
    EXPECT_TRUE(CZQPropertyListX::fromBinary(w.finish(), deep, &why)) << why;

    EXPECT_EQ(CZQPropertyListX::unreadable("/Applications/A.app/Contents/Info.plist", "a cycle"),
              "\"/Applications/A.app/Contents/Info.plist\" unreadable: a cycle.");
}

TEST(CZQPropertyListX, AModelWrittenInBinaryReadsBackAsItWas)
{
    CZQPropertyListX fromXml;
    ASSERT_TRUE(CZQPropertyListX::fromXML(slurp(kPlistFixtures / "every-kind.xml"), fromXml));
    // Compared above: the XML writer's data text has line breaks, and the
    // test writer keeps integers to 64 bits.
    fromXml.set("data", CZQPropertyListX::string("d"));
    fromXml.set("huge", CZQPropertyListX::integer(5));
    CZQPropertyListX back;
    std::string why;
    ASSERT_TRUE(CZQPropertyListX::fromBinary(BinaryPlistWriter::fromModel(fromXml), back, &why)) << why;
    EXPECT_EQ(normalised(back), normalised(fromXml));
}
