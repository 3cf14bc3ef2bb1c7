// The per-server connection record over a private system root and home:
// keys and value forms, secrets, the password's move into the keychain,
// native authentication, merging and the fatal stops.
#include <qel_ondurix/control/jox_connection_def.h>

#include "store_root.h"

#include <mirn-rpt/app/secure_value.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>

namespace connection_def_test {

using qel_jox::connection_def;
using qel_jox::string_map;
using qel_jox::string_set;

const char native_flag[] = "2018-08-08 get native authentication from server";
const char old_os_flag[] = "2018-09-12 disable lock_computer and native_only on osx 10.09 and less";

class ConnectionDef : public ondurix_test::store_root_test {
protected:
    void TearDown() override
    {
        for (const char *f : {native_flag, old_os_flag})
            if (flag::item_api *item = mirn_flag_init_system()->find(f))
                item->set(true, false);
        store_root_test::TearDown();
    }

    static connection_def system_def(const std::string &name, const std::string &grid_id = "g1")
    {
        return connection_def(grid_id, name, "", xstd::system);
    }
    static connection_def user_def(const std::string &name, const std::string &user, const std::string &grid_id = "g1")
    {
        connection_def def(xstd::user);
        def.init({{"grid_id", grid_id}, {"grid_conf", name}, {"user_conf", user}});
        return def;
    }
    static mode_t mode_of(xstd::StorageLocation location, const std::string &key)
    {
        struct stat st;
        if (::stat(xstd::get_config_dir_ex(location, key).c_str(), &st) != 0)
            return 0;
        return st.st_mode & 07777;
    }
    void os_version(const std::string &version)
    {
        const std::string dir = root + "/System/Library/CoreServices";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/SystemVersion.plist")
            << "<plist><dict><key>ProductVersion</key><string>" << version << "</string></dict></plist>";
    }
};

template <class C>
std::string packed(const C &value)
{
    std::string out;
    mirn_packet<C>::push(out, value);
    return out;
}

TEST_F(ConnectionDef, KeysOfClientsAndRecords)
{
    const struct {
        const char *client, *name, *key;
    } options[] = {
        {"grid\\ann\\x", "native_only", "Qel Ondurix::access::gridannx\\native_only"},
        {"a\\b", "", "Qel Ondurix::access::ab"},
        {"up/../x", "emails", "Qel Ondurix::access::up..x\\emails"},
        {"", "user_consent", "Qel Ondurix::access::\\user_consent"},
    };
    for (const auto &c : options)
        EXPECT_EQ(connection_def::client_option(c.client, c.name), c.key) << c.client;

    EXPECT_EQ(system_def("main").get_skey(), "g1_main_");
    EXPECT_EQ(user_def("main", "ann").get_skey(), "g1_main__u_ann");

    connection_def def = system_def("addr");
    EXPECT_TRUE(def.get_enabled());
    for (const auto &[value, enabled] : std::vector<std::pair<std::string, bool>>{{"false", false}, {"no", true},
                                                                                  {"true", true}}) {
        def.set_grid_setting("Qel Ondurix::enabled", value);
        EXPECT_EQ(def.get_enabled(), enabled) << value;
    }
    def.set_grid_setting("Qel Ondurix::address", "relay.example:443");
    EXPECT_EQ(def.get_server(), "relay.example:443");
    def.temporary = 1;
    const connection_def copy(def);
    EXPECT_EQ(copy.location, xstd::system);
    EXPECT_EQ(copy.grid_conf, "addr");
    EXPECT_EQ(copy.temporary, 1);
    EXPECT_EQ(user_def("u", "bob").user_conf, connection_def(user_def("u", "bob")).user_conf);
}

TEST_F(ConnectionDef, GlobalAgainstPerClientOptions)
{
    connection_def sys = system_def("opts");
    connection_def usr = user_def("opts", "ann");
    sys.set_jox_client_option("", "user_consent", "global");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\user_consent"), "global");
    sys.set_jox_client_option("c1", "user_consent", "own");
    usr.set_jox_client_option("", "user_consent", "user-empty-client");

    const struct {
        const connection_def *def;
        const char *client;
        const char *plain, *tree;
    } cases[] = {
        {&sys, "", "global", "global"},
        {&sys, "c1", "own", "own"},
        {&sys, "c2", "", "global"},
        {&usr, "", "", "global"},
        {&usr, "c1", "", "global"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.def->location << " [" << c.client << "]");
        EXPECT_EQ(c.def->get_jox_client_option(c.client, "user_consent"), c.plain);
        EXPECT_EQ(c.def->get_jox_client_option_tree(c.client, "user_consent"), c.tree);
    }
    // A user-store record with an empty client writes its own grid setting.
    EXPECT_EQ(usr.get_grid_setting(connection_def::client_option("", "user_consent")), "user-empty-client");
}

TEST_F(ConnectionDef, PackedSetsAndMaps)
{
    connection_def def = system_def("packed");
    def.set_grid_setting_set("s", {"b", "a"});
    EXPECT_EQ(def.get_grid_setting("s"), packed(string_set{"a", "b"}));
    string_set got = {"x"};
    def.get_grid_setting_set("s", got);
    EXPECT_EQ(got, (string_set{"a", "b"}));

    def.set_grid_setting_map("m", {{"k", "v"}, {"", "e"}});
    string_map map;
    def.get_grid_setting_map("m", map);
    EXPECT_EQ(map, (string_map{{"k", "v"}, {"", "e"}}));

    // Empty and malformed values leave the target as it was.
    for (const std::string &bad : {std::string(), std::string("\x05junk"), packed(string_set{"a"}).substr(1)}) {
        def.set_grid_setting("bad", bad);
        string_set kept = {"kept"};
        def.get_grid_setting_set("bad", kept);
        EXPECT_EQ(kept, string_set{"kept"});
    }

    // Client sets add to what the caller has; one holding "" adds nothing.
    def.set_jox_client_option("c", "emails", packed(string_set{"a@x", "b@x"}));
    def.set_jox_client_option("d", "emails", packed(string_set{"", "c@x"}));
    string_set emails = {"z@x"};
    def.get_jox_client_set("c", "emails", emails);
    def.get_jox_client_set("d", "emails", emails);
    EXPECT_EQ(emails, (string_set{"a@x", "b@x", "z@x"}));

    def.set_grid_setting_map("Qel Ondurix::srv_settings", {{"allow_native_only", "1"}});
    EXPECT_EQ(def.get_server_setting("allow_native_only"), "1");
    EXPECT_EQ(def.get_server_setting("absent"), "");
}

TEST_F(ConnectionDef, PasswordVerifiersAndProxyOptionsAreOwnerOnly)
{
    ::umask(022);
    connection_def def = system_def("secret");
    def.set_jox_client_option("", "password", "global-digest");
    def.set_jox_client_option("c", "chmd5_conn", "client-digest");
    def.set_jox_client_option("c", "chmd5_one", packed(string_set{"one-time"}));
    def.set_jox_client_option("c", "user_consent", "true");
    connection_def usr = user_def("secret", "ann");
    usr.set_jox_client_option("", "chmd5_one", packed(string_set{"user-one-time"}));
    def.set_grid_setting_map("Qel Ondurix::connect_options", {{"http_proxy_password", "pw"}});
    connection_def plain = system_def("plain");
    plain.set_grid_setting_map("Qel Ondurix::connect_options", {{"timeout", "5"}});

    const std::string grid = "Grid\\secret\\";
    const struct {
        xstd::StorageLocation location;
        std::string key;
        mode_t mode;
    } cases[] = {
        {xstd::system, "Qel Ondurix\\password", 0600},
        {xstd::system, grid + connection_def::client_option("c", "chmd5_conn"), 0600},
        {xstd::system, grid + connection_def::client_option("c", "chmd5_one"), 0600},
        {xstd::user, grid + connection_def::client_option("", "chmd5_one"), 0600},
        {xstd::system, grid + "Qel Ondurix::connect_options", 0600},
        {xstd::system, grid + connection_def::client_option("c", "user_consent"), 0644},
        {xstd::system, "Grid\\plain\\Qel Ondurix::connect_options", 0644},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mode_of(c.location, c.key), c.mode) << c.key;
    EXPECT_EQ(def.get_jox_client_option("c", "chmd5_conn"), "client-digest");
    string_map options;
    def.get_grid_setting_map("Qel Ondurix::connect_options", options);
    EXPECT_EQ(options, (string_map{{"http_proxy_password", "pw"}}));
}

TEST_F(ConnectionDef, PasswordMovesFromThePlainValueIntoTheKeychain)
{
    connection_def def = user_def("pw", "ann");
    const std::string key = def.get_user_conf() + "\\password";
    xstd::set_config_string_ex(xstd::user, key, "on-disk", xstd::file);
    EXPECT_EQ(def.get_user_password(), "on-disk");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, key), "");
    EXPECT_EQ(xstd::get_secure_value(xstd::user, key), "on-disk");
    EXPECT_EQ(def.get_user_password(), "on-disk");

    // A plain value beside a keychain value is cleared; the keychain wins.
    xstd::set_config_string_ex(xstd::user, key, "stale", xstd::file);
    EXPECT_EQ(def.get_user_password(), "on-disk");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, key), "");

    def.set_user_password("newer", xstd::file);
    EXPECT_EQ(xstd::get_secure_value(xstd::user, key), "newer");
    EXPECT_EQ(def.get_user_password(), "newer");

    // The memory overlay answers as it is and never reaches the keychain.
    def.set_user_password("in-memory", xstd::memory);
    EXPECT_EQ(def.get_user_password(), "in-memory");
    EXPECT_EQ(xstd::get_secure_value(xstd::user, key), "newer");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, key), "in-memory");
}

TEST_F(ConnectionDef, APasswordTheKeychainRefusesStaysWhereItWas)
{
    // The keychain stand-in refuses a parent that is no folder.
    std::filesystem::create_directories(root + "/Library/Keychains");
    std::ofstream(root + "/Library/Keychains/qel") << "not a folder";
    connection_def def = user_def("refused", "ann");
    const std::string key = def.get_user_conf() + "\\password";
    xstd::set_config_string_ex(xstd::user, key, "on-disk", xstd::file);
    EXPECT_EQ(def.get_user_password(), "on-disk");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, key), "on-disk");
}

TEST_F(ConnectionDef, NativeAuthenticationInBothStatesOfItsFlags)
{
    flag::init_item_api *flags = mirn_flag_init_system();
    flag::item_api *from_server = flags->find(native_flag);
    flag::item_api *old_os = flags->find(old_os_flag);
    ASSERT_NE(from_server, nullptr);
    ASSERT_NE(old_os, nullptr);
    const struct {
        bool from_server, old_os;
        const char *server_allows, *client_wants, *version;
        bool allowed;
    } cases[] = {
        {true, true, "1", "true", nullptr, true},
        {true, true, "", "true", nullptr, false},
        {true, true, "1", "", nullptr, false},
        {false, true, "", "true", nullptr, true},
        {false, true, "", "false", nullptr, false},
        {true, true, "1", "true", "10.9.5", false},
        {true, false, "1", "true", "10.9.5", true},
        {false, false, "", "true", "10.9.5", true},
        {true, true, "1", "true", "10.10", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << n);
        from_server->set(false, c.from_server);
        old_os->set(false, c.old_os);
        std::filesystem::remove_all(root + "/System");
        if (c.version)
            os_version(c.version);
        connection_def def = system_def("native" + std::to_string(n++));
        def.set_grid_setting_map("Qel Ondurix::srv_settings", {{"allow_native_only", c.server_allows}});
        def.set_jox_client_option("cli", "native_only", c.client_wants);
        EXPECT_EQ(def.is_native_auth_allowed("cli"), c.allowed);
    }

    // A failure inside answers false rather than letting the client in.
    from_server->set(false, false);
    connection_def broken = system_def("broken");
    broken.set_jox_client_option("cli", "native_only", "true");
    std::filesystem::remove_all(root + "/System");
    ASSERT_TRUE(broken.is_native_auth_allowed("cli"));
    broken.grid_conf.clear();
    EXPECT_FALSE(broken.is_native_auth_allowed("cli"));
}

TEST_F(ConnectionDef, GrantedClientsKeepOrLoseTheirOptions)
{
    connection_def def = system_def("grants");
    def.save_jox_clients({"a", "b"}, false);
    def.set_jox_client_option("a", "emails", "x");
    def.set_jox_client_option("b", "emails", "y");
    def.save_jox_clients({"b"}, true);
    EXPECT_EQ(def.get_jox_client_option("a", "emails"), "x");
    def.save_jox_clients({"a", "b"}, true);
    def.save_jox_clients({"a"}, false);
    string_set clients;
    def.load_jox_clients(clients);
    EXPECT_EQ(clients, string_set{"a"});
    EXPECT_EQ(def.get_jox_client_option("a", "emails"), "x");
    EXPECT_EQ(def.get_jox_client_option("b", "emails"), "");
    def.delete_jox_client_options("a");
    EXPECT_EQ(def.get_jox_client_option("a", "emails"), "");
}

TEST_F(ConnectionDef, MergeDefRefusesOrMovesTheRecord)
{
    // Refusals change nothing.
    connection_def same = system_def("same");
    connection_def same_again = system_def("same");
    EXPECT_FALSE(same.merge_def(same_again));
    connection_def other_id = system_def("other-id", "g2");
    EXPECT_FALSE(same.merge_def(other_id));
    connection_def disabled = system_def("disabled");
    disabled.set_grid_setting("Qel Ondurix::enabled", "false");
    EXPECT_FALSE(same.merge_def(disabled));
    connection_def in_user = user_def("same-user", "ann");
    EXPECT_FALSE(same.merge_def(in_user));

    connection_def ann = user_def("ann-a", "ann");
    connection_def ann_b = user_def("ann-b", "ann");
    xstd::set_config_string_ex(xstd::user, ann.get_user_conf() + "\\username", "ann@x", xstd::file);
    xstd::set_config_string_ex(xstd::user, ann_b.get_user_conf() + "\\username", "other@x", xstd::file);
    EXPECT_TRUE(ann.merge_def(ann_b));
    EXPECT_EQ(ann.get_user(), "ann@x");
    EXPECT_EQ(ann_b.get_user(), "other@x");
    connection_def bob = user_def("ann-c", "bob");
    EXPECT_FALSE(ann.merge_def(bob));

    // Equal logins: this record's user key replaces the other's.
    xstd::set_config_string_ex(xstd::user, ann_b.get_user_conf() + "\\username", "ann@x", xstd::file);
    xstd::set_config_string_ex(xstd::user, ann.get_user_conf() + "\\extra", "mine", xstd::file);
    EXPECT_TRUE(ann.merge_def(ann_b));
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, ann_b.get_user_conf() + "\\extra"), "mine");
    EXPECT_FALSE(xstd::exists_config_storage(xstd::user, ann.get_user_conf()));

    // System store: clients, options and client options are merged first.
    connection_def mine = system_def("mine");
    connection_def theirs = system_def("theirs");
    mine.save_jox_clients({"a"}, false);
    mine.set_jox_client_option("a", "emails", "a@x");
    mine.set_grid_setting_map("Qel Ondurix::connect_options", {{"both", "mine"}, {"m", "1"}});
    theirs.save_jox_clients({"b"}, false);
    theirs.set_jox_client_option("b", "chmd5_conn", "digest-b");
    theirs.set_grid_setting_map("Qel Ondurix::connect_options", {{"both", "theirs"}, {"t", "2"}});
    theirs.set_grid_setting("only-theirs", "gone");
    EXPECT_TRUE(mine.merge_def(theirs));
    EXPECT_FALSE(mine.exists());
    string_set clients;
    theirs.load_jox_clients(clients);
    EXPECT_EQ(clients, (string_set{"a", "b"}));
    string_map options;
    theirs.get_grid_setting_map("Qel Ondurix::connect_options", options);
    EXPECT_EQ(options, (string_map{{"both", "mine"}, {"m", "1"}, {"t", "2"}}));
    EXPECT_EQ(theirs.get_jox_client_option("a", "emails"), "a@x");
    EXPECT_EQ(theirs.get_jox_client_option("b", "chmd5_conn"), "digest-b");
    EXPECT_EQ(mode_of(xstd::system, "Grid\\theirs\\" + connection_def::client_option("b", "chmd5_conn")), 0600u);
    EXPECT_EQ(theirs.get_grid_setting("only-theirs"), "");
}

TEST_F(ConnectionDef, ServerSettingsAllAsksEveryEnabledRegisteredGrid)
{
    EXPECT_TRUE(qel_jox::is_server_settings_all("k", "1", false));
    connection_def a = system_def("a");
    a.set_grid_setting_map("Qel Ondurix::srv_settings", {{"k", "1"}});
    connection_def b = system_def("b");
    b.set_grid_setting_map("Qel Ondurix::srv_settings", {{"other", "x"}});
    EXPECT_TRUE(qel_jox::is_server_settings_all("k", "1", true));
    EXPECT_FALSE(qel_jox::is_server_settings_all("k", "1", false));
    b.set_grid_setting("Qel Ondurix::enabled", "false");
    EXPECT_TRUE(qel_jox::is_server_settings_all("k", "1", false));
    connection_def c = system_def("c");
    c.set_grid_setting_map("Qel Ondurix::srv_settings", {{"k", "2"}});
    EXPECT_FALSE(qel_jox::is_server_settings_all("k", "1", true));
    c.set_grid_setting("grid_id", "");
    EXPECT_TRUE(qel_jox::is_server_settings_all("k", "1", false));
}

using ConnectionDefDeathTest = ConnectionDef;

TEST_F(ConnectionDefDeathTest, InternalFaultsStopTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const connection_def usr = user_def("dead", "ann");
    connection_def usr_mut = user_def("dead", "ann");
    const struct {
        const char *what;
        std::function<void()> call;
    } cases[] = {
        {"load_jox_clients", [&] { string_set s; usr.load_jox_clients(s); }},
        {"save_jox_clients", [&] { usr_mut.save_jox_clients({"a"}, true); }},
        {"delete_jox_client_options", [&] { usr_mut.delete_jox_client_options("a"); }},
        {"get_server_setting", [&] { usr.get_server_setting("k"); }},
        {"merge_jox_clients", [&] { usr_mut.merge_jox_clients(usr); }},
        {"get_skey without grid id", [&] { connection_def(xstd::system).get_skey(); }},
        {"get_skey without user", [&] { connection_def d = usr; d.user_conf.clear(); d.get_skey(); }},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(c.call(), ::testing::ExitedWithCode(EXIT_FAILURE), "Dropping dead") << c.what;
}

} // namespace connection_def_test
