// What a program of a login is given to reach its desktop: the login's
// display, its leader's cookie and bus, else the user's own files.
#include <platform/console/login_environment.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

namespace pc = platform::console;

TEST(SessionEnvironment, TheLoginGivesDisplayAuthorityAndBus)
{
    pc::login login;
    login.session = "c7";
    login.display = ":5";
    const std::set<std::string> present = {"/home/ann/.Xauthority", "/run/user/5001/bus"};
    const auto sources = [&](std::map<std::string, std::string> leader, bool files) {
        pc::session_sources s;
        s.leader_environment = std::move(leader);
        s.home = "/home/ann";
        s.runtime_dir = "/run/user/5001";
        s.exists = [&present, files](const std::string &p) { return files && present.count(p) > 0; };
        return s;
    };
    const struct {
        const char *name;
        pc::login login;
        pc::session_sources from;
        std::map<std::string, std::string> env;
    } cases[] = {
        {"the leader's own values win", login,
         sources({{"XAUTHORITY", "/tmp/xa"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=b"}}, true),
         {{"DISPLAY", ":5"}, {"XDG_SESSION_ID", "c7"}, {"XAUTHORITY", "/tmp/xa"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=b"}}},
        {"an unreadable leader leaves the user's own files", login, sources({}, true),
         {{"DISPLAY", ":5"}, {"XDG_SESSION_ID", "c7"}, {"XAUTHORITY", "/home/ann/.Xauthority"},
          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/5001/bus"}}},
        {"a leader of another display says nothing of ours", login,
         sources({{"DISPLAY", ":0"}, {"XAUTHORITY", "/tmp/other"}}, false), {{"DISPLAY", ":5"}, {"XDG_SESSION_ID", "c7"}}},
        {"a login logind cannot tell leaves the user's own files", pc::login(), sources({}, true),
         {{"XAUTHORITY", "/home/ann/.Xauthority"}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/5001/bus"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pc::session_environment(c.login, c.from), c.env) << c.name;
}

} // namespace
