// The monitor's wire texts and the words it hands to programs.
#include "monitor_fixture.h"

namespace monitor_test {
namespace {

std::string bytes(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += char(v);
    return out;
}

TEST(MonitorPackets, AreByteExact)
{
    const std::string monitor_word = std::string("monitor") + bytes({7, 1});
    const std::string stopped_word = std::string("stopped") + bytes({7, 1});
    const std::string uid_4242 = bytes({0x92, 0x10, 2});
    struct row {
        const char *what;
        std::string actual, expected;
    } rows[] = {
        {"registration without a tray", monitor_packet(4242, 300, 1, -1),
         bytes({1, 1}) + bytes({0x2c, 0x01, 2}) + uid_4242 + monitor_word},
        {"registration with the tray's pid first", monitor_packet(4242, 300, 1, 70000),
         bytes({0x70, 0x11, 0x01, 3}) + bytes({1, 1}) + bytes({0x2c, 0x01, 2}) + uid_4242 + monitor_word},
        {"login window's registration", monitor_packet(0, 5, 5, -1), bytes({5, 1}) + bytes({5, 1}) + bytes({0}) + monitor_word},
        {"consent refused", stopped_packet(4242, "qel", 0, "no"),
         std::string("no") + bytes({2, 1}) + bytes({0}) + "qel" + bytes({3, 1}) + uid_4242 + stopped_word},
        {"nothing ran", stopped_packet(4242, "qel", -1, ""),
         bytes({0}) + bytes({1, 0x81}) + "qel" + bytes({3, 1}) + uid_4242 + stopped_word},
    };
    for (const row &r : rows)
        EXPECT_EQ(r.actual, r.expected) << r.what;
}

TEST(MonitorCommandLine, SplitsProgramFirstAndDropsTwoSingleQuotes)
{
    struct row {
        const char *line;
        std::vector<std::string> words;
    } rows[] = {
        {"/bin/prog a b", {"/bin/prog", "a", "b"}},
        {"\"/opt/Qel Light/prog\" -x", {"/opt/Qel Light/prog", "-x"}},
        {"/bin/prog \"'a b'\"", {"/bin/prog", "a b"}},
        {"/bin/prog it's", {"/bin/prog", "it's"}},
        {"/bin/prog 'x'y'", {"/bin/prog", "xy'"}},
        {"/bin/prog ';rm' $(id)", {"/bin/prog", ";rm", "$(id)"}},
        {"", {""}},
    };
    for (const row &r : rows)
        EXPECT_EQ(split_command_line(r.line), r.words) << r.line;
}

TEST(MonitorConsent, ArgumentsBoundTheTimeoutAndFollowTheMode)
{
    using options = std::map<std::string, std::string>;
    struct row {
        options in;
        std::vector<std::string> args;
        int timeout;
    } rows[] = {
        {{{"notify_timeout", "5"}, {"username", "Bob"}}, {"notify", "Bob", "10", "false"}, 10},
        {{{"notify_timeout", "500"}, {"notify_allow_reject", "true"}, {"notify_reject_default", "true"}},
         {"confirm", "", "120", "true"},
         120},
        {{{"notify_timeout", "abc"}, {"notify_allow_reject", "True"}, {"notify_reject_default", "true"}},
         {"notify", "", "10", "false"},
         10},
        {{{"notify_timeout", "30"}, {"notify_allow_reject", "true"}, {"notify_msg", ""}}, {"confirm", "", "30", "", ""}, 30},
        {{{"notify_timeout", "45"}, {"notify_msg", "hi"}}, {"notify", "", "45", "false", "hi"}, 45},
    };
    for (const row &r : rows) {
        process_starter request("job");
        request.options = r.in;
        EXPECT_EQ(consent_arguments(request), r.args) << r.in.at("notify_timeout");
        EXPECT_EQ(request.timeout, r.timeout);
        EXPECT_EQ(request.options.at("notify_timeout"), std::to_string(r.timeout));
    }
}

} // namespace
} // namespace monitor_test
