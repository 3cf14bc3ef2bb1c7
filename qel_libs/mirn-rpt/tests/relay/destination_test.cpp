// Relay destination texts and the saved public address.
#include "../support/temp_dir.h"

#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/relay/destination.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using mirn::destination;
using mirn::lb_none;

// Each test gets its own user store.
class Destination : public ::testing::Test {
protected:
    void SetUp() override
    {
        xstd::init_storage();
        home = mirn_test::make_temp_dir("relay-dest");
        ASSERT_FALSE(home.empty());
        const char *old = std::getenv("HOME");
        had_home = old != nullptr;
        if (old)
            old_home = old;
        setenv("HOME", home.c_str(), 1);
    }
    void TearDown() override
    {
        if (had_home)
            setenv("HOME", old_home.c_str(), 1);
        else
            unsetenv("HOME");
        mirn_test::remove_temp_dir(home);
    }
    std::string home, old_home;
    bool had_home = false;
};

TEST_F(Destination, LoadBalancerPrefix)
{
    struct row {
        std::string host;
        bool found;
        int number;
        std::string rest;
    };
    for (const row &r : std::vector<row>{
             {"-5-.relay.example", true, 5, "relay.example"},
             {"-1-.", true, 1, ""},
             {"--3-.h", true, -3, "h"},
             {"- 7-.h", true, 7, "h"},
             {"-12x-.h", true, 12, "h"},
             {"-5relay.example", false, 0, "-5relay.example"},
             {"-x-.relay", false, 0, "-x-.relay"},
             {"-1-", false, 0, "-1-"},
             {"5-.relay", false, 0, "5-.relay"},
             {"-2147483647-.h", true, 2147483647, "h"},
             {"-2147483648-.h", false, 0, "-2147483648-.h"},
             {"-99999999999999999999-.h", false, 0, "-99999999999999999999-.h"},
         }) {
        SCOPED_TRACE(r.host);
        int number = 0;
        std::string host = r.host;
        EXPECT_EQ(mirn::extract_lb_server(number, host), r.found);
        EXPECT_EQ(number, r.number);
        EXPECT_EQ(host, r.rest);
    }

    std::string host = "-3-.relay";
    mirn::set_lb_server(5, host);
    EXPECT_EQ(host, "-5-.relay");
    host = "-3-.-4-.relay";
    mirn::set_lb_server(5, host);
    EXPECT_EQ(host, "-5-.relay");
    EXPECT_EQ(mirn::lb_string({"relay", lb_none}), "relay");
    EXPECT_EQ(mirn::lb_string({"relay", 7}), "-7-.relay");
    EXPECT_EQ(mirn::lb_string({"-3-.relay", 7}), "-7-.relay");
}

TEST_F(Destination, AdditionalRecords)
{
    struct row {
        std::string record;
        bool parsed;
        int64_t number;
        std::string text, rest;
    };
    for (const row &r : std::vector<row>{
             {"12:relay.x/more", true, 12, "relay.x", "more"},
             {"-4:h/", true, -4, "h", ""},
             {"0::/a/b", true, 0, ":", "a/b"},
             {"9223372036854775807:h/r", true, 9223372036854775807LL, "h", "r"},
             {"9223372036854775808:h/r", false, 0, "", "9223372036854775808:h/r"},
             {"relay.x/more", false, 0, "", "relay.x/more"},
             {"12:relay.x", false, 0, "", "12:relay.x"},
             {"12/x:y", false, 0, "", "12/x:y"},
             {"x:h/r", false, 0, "", "x:h/r"},
         }) {
        SCOPED_TRACE(r.record);
        int64_t number = 0;
        std::string text, record = r.record;
        EXPECT_EQ(mirn::parse_additional(number, text, record), r.parsed);
        EXPECT_EQ(number, r.number);
        EXPECT_EQ(text, r.text);
        EXPECT_EQ(record, r.rest);
    }
    std::string additional = "3:x/a.example;b.example";
    mirn::save_additional("ignored", additional);
    EXPECT_EQ(additional, "a.example;b.example");
    EXPECT_EQ(mirn::get_additional(" a\nb;;c, d\r\ne "), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
    EXPECT_TRUE(mirn::get_additional(" ,;").empty());
}

TEST_F(Destination, SetTarget)
{
    const std::string relay_ip = "10.9.9.9", name = "relay.other";
    struct row {
        const char *what;
        destination before;
        std::string original, text;
        const std::string *server;
        bool changed;
        destination after;
    };
    for (const row &r : std::vector<row>{
             {"DNS load balancer", {"", lb_none}, "geo*.D", "10.1.2.3", nullptr, true,
              {"qellight-10-1-2-3.randip.D", lb_none}},
             {"DNS load balancer keeps the prefix's number", {"x", 1}, "geo*.D", "-4-.10.1.2.3", &relay_ip, true,
              {"qellight-10-1-2-3.randip.D", 4}},
             {"a name is no DNS load balancer address", {"", lb_none}, "geo*.D", "host.D", nullptr, true,
              {"host.D", lb_none}},
             {"plain", {"", lb_none}, "relay.D", "host.D", nullptr, true, {"host.D", lb_none}},
             {"unchanged", {"host.D", lb_none}, "relay.D", "host.D", nullptr, false, {"host.D", lb_none}},
             {"new number", {"host.D", lb_none}, "relay.D", "-2-.host.D", nullptr, true, {"host.D", 2}},
             {"server address wins", {"", lb_none}, "relay.D", "host.D", &relay_ip, true, {relay_ip, lb_none}},
             {"server name does not", {"", lb_none}, "relay.D", "host.D", &name, true, {"host.D", lb_none}},
         }) {
        SCOPED_TRACE(r.what);
        destination target = r.before;
        mirn::set_target_opts opts{r.server};
        EXPECT_EQ(mirn::set_target(target, r.original, r.text, r.server ? &opts : nullptr), r.changed);
        EXPECT_EQ(target, r.after);
    }
}

TEST_F(Destination, ServerField)
{
    struct row {
        std::string field;
        bool alternate;
        std::string server;
    };
    for (const row &r : std::vector<row>{
             {"W1 W2 W3 W4", true, "W4"},
             {"W1 W2 W3 W4", false, "W3"},
             {"W1 W2 W3", true, "W3"},
             {"  W1   W2 ", false, "W2"},
             {"W1", false, ""},
             {"", true, ""},
         }) {
        SCOPED_TRACE(r.field);
        EXPECT_EQ(mirn::get_server_from_serverfield(r.field, r.alternate), r.server);
    }

    xstd::http reply;
    reply.request = false;
    reply.set_field("Server", "QEL relay 10.0.0.5 10.0.0.6");
    destination target{"old", lb_none};
    mirn::set_target_serverfield_opts opts;
    opts.alternate = true;
    EXPECT_EQ(mirn::get_server_from_serverfield(reply, false), "10.0.0.5");
    EXPECT_TRUE(mirn::set_target(target, "relay.D", reply, &opts));
    EXPECT_EQ(target, destination("10.0.0.6", lb_none));
    EXPECT_FALSE(mirn::set_target(target, "relay.D", reply, &opts));
    EXPECT_FALSE(mirn::set_target_serverfield(target, "relay.D", "QEL", nullptr));
    EXPECT_EQ(target, destination("10.0.0.6", lb_none));
}

uint32_t counting_letters()
{
    static uint32_t next = 0;
    return next++;
}

TEST_F(Destination, ExpandStarWithTheSavedAddress)
{
    auto expand = [](const std::string &templ, const std::string &original) {
        return mirn::expand_star(templ, original, &counting_letters);
    };
    // The letter source counts up from wherever it stands; compare shapes.
    auto letters_only = [](const std::string &s, size_t from, size_t count) {
        for (size_t i = from; i < from + count; ++i)
            if (s.at(i) < 'a' || s.at(i) > 'z')
                return false;
        return true;
    };
    std::string plain = expand("*.D", "");
    ASSERT_EQ(plain.size(), 9u);
    EXPECT_TRUE(letters_only(plain, 0, 7));
    EXPECT_EQ(plain.substr(7), ".D");
    EXPECT_EQ(plain[1] - plain[0], 1) << "letters come from the injected source";

    mirn::save_my_ip("geo*.D", "1.2.3.4");
    std::string v4 = expand("*.D", "geo*.D");
    EXPECT_EQ(v4.substr(0, 12), "myipabacadae");
    EXPECT_TRUE(letters_only(v4, 12, 4));
    EXPECT_EQ(v4.substr(16), ".D");
    EXPECT_EQ(expand("x", "geo*.D"), "x");

    mirn::save_my_ip("geo*.E", "2001:db8::1");
    std::string v6 = expand("*", "x*.E");
    EXPECT_EQ(v6.substr(0, 36), "myizcaabanliaaaaaaaaaaaaaaaaaaaaaaab");
    EXPECT_EQ(v6.size(), 40u);

    xstd::set_config_string_ex(xstd::user, "AutoTransport/Last public IP/.F", "not an address", xstd::file);
    EXPECT_EQ(expand("*", "geo*.F").size(), 7u);
    EXPECT_EQ(expand("*", "abc*").size(), 7u) << "no group part: no saved address";
    EXPECT_EQ(expand("a*b*", "").size(), 16u);
}

TEST_F(Destination, SavedAddressKeys)
{
    for (auto [text, group] : std::vector<std::pair<std::string, std::string>>{
             {"geo*.example.com", ".example.com"},
             {"relay.example.com", "relay.example.com"},
             {"a*b.c.d", ".c.d"},
             {"a*bc", "bc"},
             {"abc*", ""},
             {"", ""},
         })
        EXPECT_EQ(mirn::boost_transport_tgt(text), group) << text;

    mirn::save_my_ip("geo*.example.com", "5.6.7.8");
    EXPECT_EQ(mirn::my_saved_ip("other*.example.com"), "5.6.7.8");
    EXPECT_TRUE(std::filesystem::is_regular_file(home + "/.tevrin/AutoTransport/Last+public+IP/%2eexample%2ecom"));

    mirn::save_my_ip("geo*.example.com", "five");
    EXPECT_EQ(mirn::my_saved_ip("geo*.example.com"), "5.6.7.8") << "only an address is saved";

    // An empty group part would name the folder of all saved addresses:
    // nothing is read or written, and nothing throws.
    EXPECT_NO_THROW(mirn::save_my_ip("abc*", "1.2.3.4"));
    EXPECT_NO_THROW(mirn::save_my_ip("", "1.2.3.4"));
    EXPECT_EQ(mirn::my_saved_ip("abc*"), "");
    EXPECT_EQ(mirn::my_saved_ip("geo*.example.com"), "5.6.7.8");
    EXPECT_TRUE(std::filesystem::is_directory(home + "/.tevrin/AutoTransport/Last+public+IP"));
}

TEST_F(Destination, HttpTunnelContentType)
{
    for (auto [type, tunnel] : std::vector<std::pair<std::string, bool>>{
             {"application/octet-stream", true},
             {"Application/Octet-Stream", true},
             {"application/octet-stream; charset=x", false},
             {"text/html", false},
             {"", false},
         })
        EXPECT_EQ(mirn::is_http_tunnel(type), tunnel) << type;
    xstd::http reply;
    reply.request = false;
    reply.set_field("content-type", "APPLICATION/octet-stream");
    EXPECT_TRUE(mirn::is_http_tunnel(reply));
}

} // namespace
