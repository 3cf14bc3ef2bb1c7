#include <mirn-rpt/app/plist.h>

#include <gtest/gtest.h>

namespace {

const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
                           "<plist version=\"1.0\">\n<dict>\n";

TEST(Plist, ElementsRenderAsKeyLineAndValue)
{
    const char *const list[] = {"x", "y", nullptr};
    const struct {
        mirn::plist_elem elem;
        const char *xml;
    } cases[] = {
        {{"Label", "com.a.b"}, "<key>Label</key>\n<string>com.a.b</string>"},
        {{"a&b", std::string("<\"v\"")}, "<key>a&amp;b</key>\n<string>&lt;\"v\"</string>"},
        {{"RunAtLoad", true}, "<key>RunAtLoad</key>\n<true/>"},
        {{"OnDemand", false}, "<key>OnDemand</key>\n<false/>"},
        {{"Args", std::vector<std::string>{"/p", "--service"}},
         "<key>Args</key>\n<array>\n\t<string>/p</string>\n\t<string>--service</string>\n</array>"},
        {{"Empty", std::vector<std::string>{}}, "<key>Empty</key>\n<array>\n</array>"},
        {{"List", list}, "<key>List</key>\n<array>\n\t<string>x</string>\n\t<string>y</string>\n</array>"},
        {{"k\x01", std::string("a\tb\xEF\xBF\xBE")}, "<key>k</key>\n<string>a\tb</string>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.elem.xml, c.xml);
}

TEST(Plist, DocumentIsTheHeaderTheElementsAndTheEnd)
{
    EXPECT_EQ(mirn::get_plist({}), header + "</dict>\n</plist>");
    EXPECT_EQ(mirn::get_plist({{"Label", "l"}, {"RunAtLoad", true}}),
              header + "<key>Label</key>\n<string>l</string>\n<key>RunAtLoad</key>\n<true/>\n</dict>\n</plist>");
}

} // namespace
