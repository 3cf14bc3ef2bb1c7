#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/url.h>

#include <gtest/gtest.h>

#include <random>

namespace {

bool flag_on()
{
    return true;
}
bool flag_off()
{
    return false;
}

// Every test starts with the three flags at their product default (on) and
// puts back what it changed.
class CustomFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_[0] = mirn_rpt_flag_2017_10_18_enable_range_ip_matcher;
        saved_[1] = mirn_rpt_flag_2017_10_23_fix_parser_order;
        saved_[2] = mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax;
        mirn_rpt_flag_2017_10_18_enable_range_ip_matcher = flag_on;
        mirn_rpt_flag_2017_10_23_fix_parser_order = flag_on;
        mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax = flag_on;
    }
    void TearDown() override
    {
        mirn_rpt_flag_2017_10_18_enable_range_ip_matcher = saved_[0];
        mirn_rpt_flag_2017_10_23_fix_parser_order = saved_[1];
        mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax = saved_[2];
    }
    bool (*saved_[3])();
};

bool check(const std::string &filter, const std::map<std::string, std::string> &connection)
{
    return mirn::check_custom_filter(connection, filter, true);
}

std::map<std::string, std::string> from_ip(const std::string &address)
{
    return {{"IP", address}};
}

std::vector<filter_rule> parse(const std::string &text, bool *ok = nullptr)
{
    std::vector<filter_rule> rules;
    bool result = parse_filter(text, &rules, false);
    if (ok)
        *ok = result;
    return rules;
}

TEST_F(CustomFilter, PatternsAreStoredInCanonicalForm)
{
    struct row {
        const char *pattern;
        const char *stored; // nullptr: refused
    };
    const row rows[] = {
        {"10.1.2.3/8", "10.0.0.0/8"},
        {"2001:db8::1/32", "2001:db8::/32"},
        {"::ffff:10.0.0.0/104", "10.0.0.0/8"},
        {"::ffff:10.0.0.0/80", "::/80"},
        {"10.0.0.0/255.255.0.0", "10.0.0.0/255.255.0.0"},
        {" any ", "any"},
        {"CLASS_PRIVATE", "class_private"},
        {"10.0.0.1-10.0.0.9", "10.0.0.1-10.0.0.9"},
        {"::ffff:1.2.3.4", "1.2.3.4"},
        {"1.2.3.4/33", nullptr},
        {"1.2.3.4/-1", nullptr},
        {"::1/129", nullptr},
        {"1.2.3.4/", nullptr},
        {"1.2.3.4/0000000000000000000000000000000000000000032", "1.2.3.4/32"},
        {" class_private ", nullptr},
        {"", nullptr},
        {"example.org", nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.pattern);
        if (r.stored)
            EXPECT_EQ(mirn::parse_ip_match(r.pattern)->as_string(), r.stored);
        else
            EXPECT_THROW(mirn::parse_ip_match(r.pattern), mirn::exception);
    }
}

TEST_F(CustomFilter, AddressRulesTable)
{
    struct row {
        const char *filter;
        const char *address;
        bool granted;
    };
    const row rows[] = {
        {"allow_ip 10.1.2.3/8", "10.200.0.1", true},
        {"allow_ip 10.1.2.3/8", "11.0.0.1", false},
        {"deny_ip 192.168.1.5; allow_all", "192.168.1.5", false},
        {"deny_ip 192.168.1.5; allow_all", "192.168.1.6", true},
        {"allow_all; deny_ip 192.168.1.5", "192.168.1.5", true},
        {"allow_all deny_ip 1.2.3.4", "1.2.3.4", true},
        {"ALLOW_IP=10.0.0.1", "10.0.0.1", true},
        {"allow_ip:10.0.0.1", "10.0.0.1", true},
        {"allow_ip 10.0.0.1", "::ffff:10.0.0.1", true},
        {"allow_ip 10.0.0.1-10.0.0.9", "10.0.0.5", true},
        {"allow_ip 10.0.0.1-10.0.0.9", "10.0.0.10", false},
        {"allow_ip 10.0.0.0/255.255.0.0", "10.0.3.4", true},
        {"allow_ip 10.0.0.0/255.0.255.0", "10.99.0.7", true},
        {"allow_ip 10.0.0.0/255.0.255.0", "10.99.1.7", false},
        {"allow_ip class_private", "192.168.0.4", true},
        {"allow_ip CLASS_PRIVATE", "192.168.0.4", true},
        {"allow_ip class_private", "8.8.8.8", false},
        {"allow_ip 10.0.0.1", "not an address", false},
        {"# comment; allow_all", "1.1.1.1", true},
        {"okay_all", "1.1.1.1", true},
        {"ok_all", "1.1.1.1", true},
        {"allow_any", "1.1.1.1", true},
        {"veto_all", "1.1.1.1", false},
        {"", "1.1.1.1", false},
        {"allow_remote_ip 10.0.0.1; deny_all", "10.0.0.1", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.filter) + " / " + r.address);
        EXPECT_EQ(check(r.filter, from_ip(r.address)), r.granted);
    }
    EXPECT_TRUE(check("allow_remote_ip 10.0.0.1", {{"remote_IP", "10.0.0.1"}}));
}

TEST_F(CustomFilter, TextThatFailsToParseDeniesEveryone)
{
    bool ok = true;
    std::vector<filter_rule> rules = parse("allow_ip 10.0.0.1; bogus; allow_all", &ok);
    EXPECT_FALSE(ok);
    ASSERT_EQ(rules.size(), 1u); // the rules before the fault are kept for the validator
    EXPECT_EQ(rules[0].value, "10.0.0.1");
    // The rule before the fault does not grant on its own.
    EXPECT_FALSE(check("allow_ip 10.0.0.1; bogus; allow_all", from_ip("10.0.0.1")));
    for (const char *bad : {"allow_ip=", "allow_ipx", "permit_all", "deny", "allow_mac", "allow_ip 1.2.3.4/33"}) {
        SCOPED_TRACE(bad);
        parse(bad, &ok);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(check(std::string(bad) + "; allow_all", from_ip("1.2.3.4")));
    }
}

TEST_F(CustomFilter, FlagsSwitchTheExtendedKeywordsTheRangeAndTheOrder)
{
    mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax = flag_off;
    bool ok = true;
    parse("allow_remote_ip 10.0.0.1", &ok);
    EXPECT_FALSE(ok);
    parse("allow_port 22", &ok);
    EXPECT_FALSE(ok);
    mirn_rpt_flag_2017_12_28_expand_custom_filter_syntax = flag_on;
    EXPECT_EQ(parse("allow_remote_ip 10.0.0.1", &ok)[0].kind, 7);

    mirn_rpt_flag_2017_10_18_enable_range_ip_matcher = flag_off;
    parse("allow_ip 10.0.0.1-10.0.0.9", &ok);
    EXPECT_FALSE(ok);
    mirn_rpt_flag_2017_10_18_enable_range_ip_matcher = flag_on;

    // The older order tries the exact matcher before the prefix one; both
    // accept the same patterns here, so the result shows in the text.
    mirn_rpt_flag_2017_10_23_fix_parser_order = flag_off;
    EXPECT_EQ(mirn::parse_ip_match("10.1.2.3/8")->as_string(), "10.0.0.0/8");
    EXPECT_EQ(mirn::parse_ip_match("10.0.0.1")->as_string(), "10.0.0.1");
}

TEST_F(CustomFilter, MacRulesCompareWholeAddresses)
{
    std::vector<filter_rule> rules = parse("allow_mac 00:1A:2B:3C:4D:5E");
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].value, "00-1a-2b-3c-4d-5e");
    const std::string rule = "allow_mac 00:1A:2B:3C:4D:5E";
    EXPECT_TRUE(check(rule, {{"MAC", "AA-BB-CC-DD-EE-FF;00:1a:2b:3c:4d:5e"}}));
    EXPECT_TRUE(check(rule, {{"MAC", " 00-1A-2B-3C-4D-5E "}}));
    // A part of an address, or an address inside a longer one, is no match.
    EXPECT_FALSE(check("allow_mac 1a-2b", {{"MAC", "00-1a-2b-3c-4d-5e"}}));
    EXPECT_FALSE(check(rule, {{"MAC", "00-1a-2b-3c-4d-5e-ff"}}));
    EXPECT_FALSE(check("allow_mac ::", {{"MAC", "00-1a-2b-3c-4d-5e"}}));
    EXPECT_EQ(parse("allow_mac ::")[0].value, "-");
    EXPECT_TRUE(check("deny_mac 00-1a-2b-3c-4d-5e; allow_all", {{"MAC", "aa-bb-cc-dd-ee-ff"}}));
    EXPECT_FALSE(check("deny_mac 00-1a-2b-3c-4d-5e; allow_all", {{"MAC", "aa-bb-cc-dd-ee-ff;00-1A-2B-3C-4D-5E"}}));
}

TEST_F(CustomFilter, UserAndMethodIgnoreCaseOnBothSides)
{
    EXPECT_TRUE(check("allow_user Admin", {{"user", "admin"}}));
    EXPECT_TRUE(check("allow_user Admin", {{"user", "ADMIN"}}));
    EXPECT_FALSE(check("allow_user Admin", {{"user", "admin2"}}));
    EXPECT_FALSE(check("deny_user Bob; allow_all", {{"user", "bob"}}));
    EXPECT_FALSE(check("deny_user Bob; allow_all", {{"user", "Bob"}}));
    EXPECT_TRUE(check("deny_user Bob; allow_all", {{"user", "alice"}}));

    struct row {
        const char *rule;
        const char *method;
        bool granted;
    };
    const row rows[] = {
        {"allow_method password", "password", true},     {"allow_method password", "password/12", true},
        {"allow_method password", "Password/2", true},    {"allow_method password", "password/x", false},
        {"allow_method password", "password/", false},    {"allow_method password/2", "password", false},
        {"allow_method password/2", "password/2", true},  {"allow_method password/2", "password/3", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.rule) + " / " + r.method);
        EXPECT_EQ(check(r.rule, {{"method", r.method}}), r.granted);
    }
}

TEST_F(CustomFilter, PortAndProtocolRules)
{
    EXPECT_TRUE(check("allow_port 1000-2000,3000", {{"port", "1500"}}));
    EXPECT_TRUE(check("allow_port 1000-2000,3000", {{"port", "3000"}}));
    EXPECT_FALSE(check("allow_port 1000-2000,3000", {{"port", "2500"}}));
    EXPECT_TRUE(check("allow_port any", {{"port", "65535"}}));
    EXPECT_FALSE(check("allow_port any", {{"port", "65536"}}));
    EXPECT_TRUE(check("allow_port 0x16", {{"port", "22"}}));
    EXPECT_TRUE(check("allow_remote_port 80", {{"remote_port", "80"}}));
    EXPECT_TRUE(check("allow_protocol 3-5", {{"protocol", "4"}}));
    // Empty and "none" name no port, not the ports 1 and 2.
    for (const char *port : {"1", "2", "", "22"}) {
        SCOPED_TRACE(port);
        EXPECT_FALSE(check("allow_port=", {{"port", port}}));
        EXPECT_FALSE(check("allow_port none", {{"port", port}}));
        EXPECT_FALSE(check("allow_remote_port none", {{"remote_port", port}}));
    }
}

TEST_F(CustomFilter, SeveralFiltersMustAllGrant)
{
    const std::map<std::string, std::string> c = from_ip("10.0.0.1");
    EXPECT_TRUE(mirn::check_custom_filters(c, {}, false));
    EXPECT_TRUE(mirn::check_custom_filters(c, {"  ", ""}, false));
    EXPECT_FALSE(mirn::check_custom_filters(c, {"allow_all", "deny_all"}, false));
    EXPECT_TRUE(mirn::check_custom_filters(c, {" allow_all ", "allow_ip 10.0.0.0/8"}, false));
}

TEST(SupportsProtocol, NumberListsOverlap)
{
    struct row {
        const char *a;
        const char *b;
        bool result;
    };
    const row rows[] = {
        {"*", "anything", true}, {"", "1", true},      {"2-4", "5,6", false}, {"abc", "0", true},
        {"9-3", "4", true},      {"-5", "5", true},    {"5-", "5", true},     {"1-2-3", "2", false},
        {"1,,7", "7", true},     {"0x10", "16", true}, {"3", "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.a) + " / " + r.b);
        EXPECT_EQ(mirn::supports_protocol(r.a, r.b), r.result);
    }
}

TEST(DecodeNum, HexAndDecimal)
{
    struct row {
        const char *text;
        long long value;
    };
    const row rows[] = {{"0x16", 22}, {"0XfF", 255}, {"0x1g", 16}, {"  42abc", 42}, {"-7", -7},
                        {"abc", 0},   {"", 0},       {"0x", 0},    {"0x11111111111111112", 0x1111111111111112}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        long long out = 99;
        mirn::decode_num(r.text, out);
        EXPECT_EQ(out, r.value);
    }
}

TEST_F(CustomFilter, RandomTextsNeverThrow)
{
    std::mt19937 random(3);
    const std::string alphabet = "allow_deny_ip mac user port 0123456789.:/-,;#\n\tABCabcx*";
    const std::map<std::string, std::string> c{{"IP", "10.0.0.1"}, {"MAC", "aa-bb"}, {"port", "22"}};
    for (int i = 0; i < 2000; ++i) {
        std::string text(random() % 40, '\0');
        for (char &ch : text)
            ch = alphabet[random() % alphabet.size()];
        EXPECT_NO_THROW(mirn::check_custom_filter(c, text, false));
        EXPECT_NO_THROW(mirn::url(text).as_string(urlencode_unreserved));
    }
}

} // namespace
