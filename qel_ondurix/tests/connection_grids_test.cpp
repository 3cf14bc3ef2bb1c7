// The default grid of DefaultConfiguration.ini and the merged list of every
// usable grid, in both states of their flags.
#include "shell_root.h"

#include <qel_ondurix/connection/jox_connection_set.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace {

using ondurix_test::shell_root;
using qel_jox::grid_map;

const char *const k_default_flag = "2018-11-15 get default grid opts";
const char *const k_all_flag = "2018-11-15 get all grid opts";

std::string packed_map(const std::map<std::string, std::string> &m)
{
    std::string bytes;
    mirn_packet<std::map<std::string, std::string>>::push(bytes, m);
    return bytes;
}

std::string packed_set(const std::set<std::string> &s)
{
    std::string bytes;
    mirn_packet<std::set<std::string>>::push(bytes, s);
    return bytes;
}

class Grids : public shell_root {
protected:
    void TearDown() override
    {
        set_flag(k_default_flag, std::nullopt);
        set_flag(k_all_flag, std::nullopt);
        shell_root::TearDown();
    }
    // nullopt: back to the default.
    static void set_flag(const char *description, std::optional<bool> on)
    {
        flag::item_api *item = mirn_flag_init_system()->find(description);
        ASSERT_NE(item, nullptr) << description;
        item->set(!on, on.value_or(false));
    }
    void ini(const char *text)
    {
        std::filesystem::remove(install + "/DefaultConfiguration.ini");
        if (text)
            write(install + "/DefaultConfiguration.ini", text);
    }
    static void entry(xstd::StorageLocation location, const std::string &conf,
                      const std::map<std::string, std::string> &settings)
    {
        for (const auto &[name, value] : settings)
            xstd::set_config_string_ex(location, "Grid\\" + conf + "\\" + name, value, xstd::file);
        // Grid entries are always listed from the system store.
        xstd::set_config_string_ex(xstd::system, "Grid\\" + conf + "\\listed", "1", xstd::file);
    }
};

TEST_F(Grids, BothFlagsAreOffByDefault)
{
    EXPECT_FALSE(qel_jox::flag_default_grid_options.enabled());
    EXPECT_FALSE(qel_jox::flag_all_grid_options.enabled());
    set_flag(k_default_flag, true);
    set_flag(k_all_flag, true);
    EXPECT_TRUE(qel_jox::flag_default_grid_options.enabled());
    EXPECT_TRUE(qel_jox::flag_all_grid_options.enabled());
}

TEST_F(Grids, DefaultGridFromTheInstallationsFile)
{
    const char *const full = "[QelOndurix]\ngrid_id = G\ngrid_conf = main\nserver = relay.example\nport = 443\n"
                             "use_http = TRUE\nuse_https = False\nlink = https://share.example\n[Other]\nx = y\n";
    const grid_map full_keys = {{"grid_id", "G"},   {"grid_conf", "main"},       {"server", "relay.example"},
                                {"port", "443"},    {"use_http", "TRUE"},        {"use_https", "False"},
                                {"link", "https://share.example"}, {"user_conf", "me"}};
    const grid_map no_server_keys = {{"grid_id", "G"}, {"grid_conf", "main"}, {"user_conf", "me"}};
    const grid_map empty_keys = {{"grid_id", ""}, {"grid_conf", ""}, {"server", "s"}, {"user_conf", "me"}};
    const struct {
        const char *name;
        bool flag;
        const char *ini; // null: no file
        grid_map keys;   // besides "options"; empty: no grid
        std::map<std::string, std::string> options;
    } cases[] = {
        {"no file", false, nullptr, {}, {}},
        {"no file, newer reading", true, nullptr, {}, {}},
        {"another section only", false, "[Other]\ngrid_id = G\ngrid_conf = main\n", {}, {}},
        {"every key", false, full, full_keys, {{"httpt_port", "443"}, {"http", "true"}, {"https", "false"}}},
        {"every key, newer reading", true, full, full_keys, {{"httpt_port", "443"}, {"http", "1"}}},
        {"no server", false, "[QelOndurix]\ngrid_id = G\ngrid_conf = main\n", no_server_keys,
         {{"httpt_port", ""}, {"http", ""}, {"https", ""}}},
        {"no server, newer reading", true, "[QelOndurix]\ngrid_id = G\ngrid_conf = main\n", {}, {}},
        {"empty id and name", false, "[QelOndurix]\ngrid_id =\ngrid_conf =\nserver = s\n", empty_keys,
         {{"httpt_port", ""}, {"http", ""}, {"https", ""}}},
        {"empty id and name, newer reading", true, "[QelOndurix]\ngrid_id =\ngrid_conf =\nserver = s\n", {}, {}},
        {"no grid name", false, "[QelOndurix]\ngrid_id = G\nserver = s\n", {}, {}},
    };
    for (const auto &c : cases) {
        set_flag(k_default_flag, c.flag);
        ini(c.ini);
        grid_map expected = c.keys;
        if (!expected.empty())
            expected["options"] = packed_map(c.options);
        EXPECT_EQ(qel_jox::get_default_grid("me"), expected) << c.name;
    }
}

TEST_F(Grids, AllGridsListEachGridOnceInTheOrderOfTheFlag)
{
    // G1: registered by the user as "mine", granted in the system store as
    // "granted"; G2: the same entry name in both stores; G3: in the system
    // store without grants; G4: a user entry with the relay's own address
    // alone; G6: switched off.
    const std::string options = packed_map({{"proxy", "p.example"}});
    entry(xstd::user, "mine", {{"grid_id", "G1"}, {"Qel Ondurix::address", "user.example"},
                               {"Qel Ondurix::connect_options", options}});
    entry(xstd::system, "granted", {{"grid_id", "G1"}, {"Qel Ondurix::address", "sys.example"},
                                    {"Qel Ondurix::access", packed_set({"op"})}});
    entry(xstd::user, "both", {{"grid_id", "G2"}, {"Qel Ondurix::address", "user2.example"}});
    entry(xstd::system, "both", {{"grid_id", "G2"}, {"Qel Ondurix::address", "sys2.example"},
                                 {"Qel Ondurix::access", packed_set({"op"})}});
    entry(xstd::system, "ungranted", {{"grid_id", "G3"}, {"Qel Ondurix::address", "sys3.example"}});
    entry(xstd::user, "relay only", {{"grid_id", "G4"}, {"address", "relay4.example"}});
    entry(xstd::user, "off", {{"grid_id", "G6"}, {"Qel Ondurix::address", "off.example"},
                              {"Qel Ondurix::enabled", "false"}});

    using listing = std::map<std::string, std::string>; // grid_conf -> "grid id server"
    const listing user_first = {{"mine", "G1 user.example"}, {"both", "G2 user2.example"}};
    const listing system_first = {{"granted", "G1 sys.example"}, {"both", "G2 sys2.example"}};
    auto plus = [](listing l, const std::string &conf, const std::string &value) {
        l[conf] = value;
        return l;
    };
    const struct {
        const char *name;
        bool flag;
        const char *ini;
        listing expected;
    } cases[] = {
        {"no default grid", false, nullptr, user_first},
        {"no default grid, newer order", true, nullptr, system_first},
        {"a new default grid", false, "[QelOndurix]\ngrid_id = G5\ngrid_conf = dflt\nserver = d.example\n",
         plus(user_first, "dflt", "G5 d.example")},
        {"a new default grid, newer order", true, "[QelOndurix]\ngrid_id = G5\ngrid_conf = dflt\nserver = d.example\n",
         plus(system_first, "dflt", "G5 d.example")},
        {"a default grid listed under another name", false, "[QelOndurix]\ngrid_id = G1\ngrid_conf = other\nserver = d\n",
         user_first},
        {"a default grid listed under another name, newer order", true,
         "[QelOndurix]\ngrid_id = G1\ngrid_conf = other\nserver = d\n", system_first},
        {"a default grid of a name already listed", false, "[QelOndurix]\ngrid_id = G9\ngrid_conf = both\nserver = d\n",
         user_first},
        // The user's list names G4 although its entry has no relay address
        // of this product; only the older order counts it as seen.
        {"a default grid of an unlisted user entry", false,
         "[QelOndurix]\ngrid_id = G4\ngrid_conf = d4\nserver = d4.example\n", user_first},
        {"a default grid of an unlisted user entry, newer order", true,
         "[QelOndurix]\ngrid_id = G4\ngrid_conf = d4\nserver = d4.example\n", plus(system_first, "d4", "G4 d4.example")},
    };
    for (const auto &c : cases) {
        set_flag(k_all_flag, c.flag);
        ini(c.ini);
        std::map<std::string, grid_map> grids;
        qel_jox::get_all_grids(grids, "me");
        listing got;
        for (const auto &[conf, grid] : grids) {
            EXPECT_EQ(grid.at("grid_conf"), conf) << c.name;
            EXPECT_EQ(grid.at("user_conf"), "me") << c.name;
            got[conf] = grid.at("grid_id") + " " + grid.at("server");
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }

    set_flag(k_all_flag, false);
    ini("[QelOndurix]\ngrid_id = G5\ngrid_conf = dflt\nserver = d.example\nlink = L\n");
    std::map<std::string, grid_map> grids = {{"both", {{"grid_conf", "both"}, {"kept", "no"}}}};
    qel_jox::get_all_grids(grids, "me");
    EXPECT_EQ(grids.at("mine"), (grid_map{{"grid_conf", "mine"}, {"grid_id", "G1"}, {"user_conf", "me"},
                                          {"server", "user.example"}, {"options", options}}));
    EXPECT_EQ(grids.at("both").count("kept"), 0u) << "a listed grid replaces the caller's entry";
    EXPECT_EQ(grids.at("dflt"), qel_jox::get_default_grid("me"));
}

} // namespace
