#include "CZQPropertyListX.h"

#include <gtest/gtest.h>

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
