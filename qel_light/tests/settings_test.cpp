#include "support.h"

#include <qel_light/session/settings.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/relay/connection_def.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

using namespace qel_light;
using qel_light_test::log_capture;
using qel_light_test::temp_folder;
using string_map = std::map<std::string, std::string>;

namespace {

using qel_light_test::json;

using mirn_test::number;

qeljson::element text(const std::string &t)
{
    qeljson::element e;
    e.make_string() = t;
    return e;
}

const char *const k_order_flag = "2018-06-06 support the order of settings items";

// A fresh tree, registry, HOME and system root for each test; the
// announcements are collected.
class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path.empty());
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(m_dir.path + "/root/etc/tevrin");
        ::setenv("HOME", home().c_str(), 1);
        ::setenv("QEL_SYSTEM_ROOT", (m_dir.path + "/root").c_str(), 1);
        configuration_reset_tree();
        m_root = configuration_simple("");
        settings::startup(m_root);
        settings::set_announce_hook([this](const std::string &name) {
            std::lock_guard<std::mutex> l(m_mutex);
            m_announced.push_back(name);
        });
    }
    void TearDown() override
    {
        settings::set_announce_hook(nullptr);
        mirn_flag_init_system()->find(k_order_flag)->set(false, false);
        ::unsetenv("QEL_SYSTEM_ROOT");
    }

    std::string home() const { return m_dir.path + "/home"; }
    std::vector<std::string> announced()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        std::vector<std::string> out;
        out.swap(m_announced);
        return out;
    }
    // The default view: the process roots.
    static settings loaded(const std::string &path = "")
    {
        settings s(path);
        s.paths_load();
        return s;
    }
    std::string read(settings &view, const std::string &key, plugin_abi::settings_origin &origin)
    {
        std::string out = "(none)";
        if (!view.get(key, out, origin))
            return "(none)";
        return out;
    }

    temp_folder m_dir{"qel-light-settings"};
    configuration_ref m_root;
    std::mutex m_mutex;
    std::vector<std::string> m_announced;
};

TEST_F(SettingsTest, RegistrationChecksAndPublishesEachItem)
{
    log_capture log;
    settings::schema_add("plug", json(R"({"info":{"visible_name":"Plug In"},"settings":{
        "a":{"text":"A","type":"permission","default":"true","readonly":"true","details":"more"},
        "b":{"text":"B","type":"number","tag":"own","values":[{"id":"7x","text":"seven"},{"id":1},{"text":"t"},5]},
        "c":{"text":"C","type":"colour"},
        "d":{"type":"text"},
        "e":5,
        "f":{"text":"F","type":"text","values":"not a list"}},
      "features":{"g":{"text":"G","type":"boolean"}},
      "connect_options":{"http_proxy":{"text":"P","type":"text","default":"d"}}})"));

    qeljson::element published;
    ASSERT_TRUE(m_root->get("settings.schema.plug", published));
    EXPECT_EQ(published.c_get("a")->to_javascript(),
              R"({"class":"settings","connect_option":0,"default":"true","details":"more","readonly":1,"tag":"Plug In","text":"A","type":"boolean"})");
    EXPECT_EQ(published.c_get("b")->to_javascript(),
              R"({"class":"settings","connect_option":0,"readonly":0,"tag":"own","text":"B","type":"number","values":[{"id":7,"text":"seven"}]})");
    EXPECT_EQ(published.c_get("f.values")->to_javascript(), "[]");
    EXPECT_EQ(published.c_get("g.class")->to_javascript(), R"("features")");
    EXPECT_EQ(published.c_get("http_proxy.connect_option")->to_javascript(), "1");
    for (const char *absent : {"c", "d", "e"})
        EXPECT_EQ(published.c_get(absent), nullptr) << absent;
    EXPECT_TRUE(log.has("settings_schema_item: invalid type colour"));
    EXPECT_TRUE(log.has("add_schema: missing text"));
    EXPECT_TRUE(log.has("add_schema: invalid definition"));
    EXPECT_TRUE(log.has("add_schema: checking plug.http_proxy"));

    // The defaults are stored at origin 0, brought to the item's type.
    EXPECT_EQ(m_root->get("settings.defaults.plug.http_proxy"), "d");
    qeljson::element a;
    ASSERT_TRUE(m_root->get("settings.defaults.plug.a", a));
    EXPECT_EQ(a.to_javascript(), "1");

    // A second registration keeps the first.
    settings::schema_add("plug", json(R"({"settings":{"a":{"text":"other","type":"text"}}})"));
    EXPECT_TRUE(log.has("add_schema: schema item already exists"));
    EXPECT_EQ(m_root->get("settings.schema.plug.a.text"), "A");
}

TEST_F(SettingsTest, TagFallsBackToThePluginTextThenItsName)
{
    settings::schema_add("p1", json(R"({"info":{"tag":"T","visible_name":"V"},"settings":{"x":{"text":"X","type":"text"}}})"));
    settings::schema_add("p2", json(R"({"info":{"visible_name":"V"},"settings":{"x":{"text":"X","type":"text"}}})"));
    settings::schema_add("p3", json(R"({"settings":{"x":{"text":"X","type":"text"}}})"));
    EXPECT_EQ(m_root->get("settings.schema.p1.x.tag"), "T");
    EXPECT_EQ(m_root->get("settings.schema.p2.x.tag"), "V");
    EXPECT_EQ(m_root->get("settings.schema.p3.x.tag"), "p3");
}

TEST_F(SettingsTest, OrderIsNumberedOnlyUnderItsFlag)
{
    const char *desc = R"({"settings":{"a":{"text":"A","type":"text"},"b":{"text":"B","type":"text","order":5},"c":{"text":"C","type":"text","order":"3"}}})";
    settings::schema_add("off", json(desc));
    EXPECT_EQ(m_root->count("settings.schema.off.a"), 6u);
    qeljson::element none;
    EXPECT_FALSE(m_root->get("settings.schema.off.a.order", none));

    mirn_flag_init_system()->find(k_order_flag)->set(false, true);
    settings::schema_add("on", json(desc));
    qeljson::element order;
    std::vector<std::string> orders;
    for (const char *item : {"a", "b", "c"}) {
        ASSERT_TRUE(m_root->get(std::string("settings.schema.on.") + item + ".order", order));
        orders.push_back(order.to_javascript());
    }
    EXPECT_EQ(orders, (std::vector<std::string>{"1000", "5", "1001"}));
}

TEST_F(SettingsTest, ItemBehindAnOffFlagReadsOnlyItsDefault)
{
    log_capture log;
    settings::schema_add("p", json(R"({"settings":{"x":{"text":"X","type":"number","default":"4","flag":"2031-01-01 test gate"}}})"));
    EXPECT_TRUE(log.has("add_schema: setting not enabled - check flag [2031-01-01 test gate]"));
    flag::item_api *gate = mirn_flag_init_system()->find("2031-01-01 test gate");
    ASSERT_NE(gate, nullptr);
    EXPECT_STREQ(gate->version(), "resolved");
    EXPECT_FALSE(gate->enabled());

    settings v = loaded();
    m_root->set("config.app_on.x", "1");
    xstd::set_config_string_ex(xstd::user, "Qel Light\\p\\x", "9", xstd::file);
    plugin_abi::settings_origin origin = -1;
    EXPECT_EQ(read(v, "p.x", origin), "4");
    EXPECT_EQ(origin, 0);
    origin = 5;
    EXPECT_EQ(read(v, "p.x", origin), "(none)");
    EXPECT_FALSE(v.set("p.x", "8", -1));
    EXPECT_FALSE(v.set("p.x", "8", 0));
    EXPECT_TRUE(v.erase("p.x", 5));
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, "Qel Light\\p\\x"), "9");
    EXPECT_EQ(announced(), (std::vector<std::string>{"settings.changed.p.x"}));

    gate->set(false, true);
    settings::schema_add("q", json(R"({"settings":{"x":{"text":"X","type":"number","default":"4","flag":"2031-01-01 test gate"}}})"));
    EXPECT_TRUE(v.set("q.x", "8", -1));
}

TEST_F(SettingsTest, ValuesAreBroughtToTheItemsType)
{
    settings::schema_add("t", json(R"({"settings":{
        "b":{"text":"B","type":"boolean"},"n":{"text":"N","type":"number","default":5},
        "e":{"text":"E","type":"exists"},"f":{"text":"F","type":"folder","default":"/tmp"},
        "s":{"text":"S","type":"text","default":"d"}}})"));
    settings v = loaded();
    struct {
        const char *key;
        bool as_text;
        qeljson::element value;
        const char *stored; // the element at origin 0, as JSON
        const char *shown;  // the string form of get
    } cases[] = {
        {"t.b", true, text("TRUE"), "1", "true"},
        {"t.b", false, text("TRUE"), "0", "false"},
        {"t.b", false, text("1"), "1", "true"},
        {"t.b", false, number(7), "1", "true"},
        {"t.b", true, text("yes"), "0", "false"},
        {"t.n", true, text(" 42abc"), "42", "42"},
        {"t.n", false, text("-3"), "-3", "-3"},
        {"t.n", false, number(12), "12", "12"},
        {"t.e", true, text("anything"), "1", "1"},
        {"t.e", false, number(0), "0", ""},
        {"t.e", false, text("true"), "1", "1"},
        {"t.s", false, number(5), R"("")", ""},
        {"t.s", true, text("x y"), R"("x y")", "x y"},
        {"t.f", true, text("/home"), R"("/home")", "/home"},
    };
    for (const auto &c : cases) {
        if (c.as_text)
            ASSERT_TRUE(v.set(c.key, *c.value.string_value(), 0)) << c.key;
        else
            ASSERT_TRUE(v.set(c.key, c.value, 0)) << c.key;
        qeljson::element stored;
        ASSERT_TRUE(m_root->get(std::string("settings.defaults.") + c.key, stored));
        EXPECT_EQ(stored.to_javascript(), c.stored) << c.key << " " << c.value.to_javascript();
        plugin_abi::settings_origin origin = 0;
        EXPECT_EQ(read(v, c.key, origin), c.shown) << c.key << " " << c.value.to_javascript();
    }
}

TEST_F(SettingsTest, DefaultsOfNumberAndFolderItems)
{
    settings::schema_add("t", json(R"({"settings":{"n":{"text":"N","type":"number","default":"5"},
        "m":{"text":"M","type":"number","default":5},"f":{"text":"F","type":"folder","default":"/tmp"}}})"));
    settings v = loaded();
    plugin_abi::settings_origin origin = -1;
    EXPECT_EQ(read(v, "t.n", origin), "5");
    EXPECT_EQ(origin, 0);
    origin = -1;
    EXPECT_EQ(read(v, "t.m", origin), "0") << "a default given as a number counts as empty";
    origin = -1;
    EXPECT_EQ(read(v, "t.f", origin), "");
}

TEST_F(SettingsTest, OriginSearchTakesTheHighestThatHoldsAValue)
{
    log_capture log;
    settings::schema_add("p", json(R"({"settings":{"x":{"text":"X","type":"text","default":"def",
        "cmd":[{"on":"connect","key":"xx"},{"on":"load"},{"key":"no-on"},"bad"]}},
        "features":{"f":{"text":"F","type":"text","default":"fdef","cmd":{"on":"connect"}}}})"));
    EXPECT_TRUE(log.has("settings: missing 'on' key"));
    EXPECT_TRUE(log.has("settings: invalid deault_cmd line"));
    settings v = loaded();
    auto origin_of = [&](const std::string &key) {
        plugin_abi::settings_origin origin = -1;
        std::string value = read(v, key, origin);
        return value + "@" + std::to_string(origin);
    };
    EXPECT_EQ(origin_of("p.x"), "def@0");
    xstd::set_config_string_ex(xstd::system, "Qel Light\\p\\x", "sys", xstd::file);
    EXPECT_EQ(origin_of("p.x"), "sys@4");
    xstd::set_config_string_ex(xstd::user, "Qel Light\\p\\x", "usr", xstd::file);
    EXPECT_EQ(origin_of("p.x"), "usr@5");
    m_root->set("config.app_on.load.p.x", "ld");
    EXPECT_EQ(origin_of("p.x"), "ld@6");
    m_root->set("config.app_on.connect.p.xx", "cn");
    EXPECT_EQ(origin_of("p.x"), "cn@6") << "the first command source present wins";

    // Origin 7 once the view has a root for it.
    settings::path_set(m_root, 7, "spare.");
    v = loaded();
    EXPECT_EQ(origin_of("p.x"), "cn@6");
    m_root->set("spare.p.x", "sp");
    EXPECT_EQ(origin_of("p.x"), "sp@7");

    // A feature: the session's features first, never the stores.
    xstd::set_config_string_ex(xstd::user, "Qel Light\\p\\f", "usr", xstd::file);
    EXPECT_EQ(origin_of("p.f"), "fdef@0");
    settings::path_set(m_root, 8, "sess.features.");
    v = loaded();
    m_root->set("spare.p.f", "sp");
    EXPECT_EQ(origin_of("p.f"), "sp@7");
    m_root->set("sess.features.p.f", "feat");
    EXPECT_EQ(origin_of("p.f"), "feat@8");
}

TEST_F(SettingsTest, CommandSourcesOfBooleanItems)
{
    settings::schema_add("desktop", json(R"({"features":{"stream_control":{"text":"S","type":"permission","default":"true",
        "cmd":{"on":"connect","key":"control","neq":"disable"}}},
      "settings":{"b":{"text":"B","type":"boolean","cmd":{"on":"join","neq":"false","on_empty":"true"}}}})"));
    settings v = loaded();
    struct {
        const char *key, *tree_key;
        const char *value; // null: absent
        const char *expected;
    } cases[] = {
        {"desktop.stream_control", "config.app_on.connect.desktop.control", nullptr, "true@0"},
        {"desktop.stream_control", "config.app_on.connect.desktop.control", "disable", "false@6"},
        {"desktop.stream_control", "config.app_on.connect.desktop.control", "enable", "true@6"},
        {"desktop.b", "config.app_on.join.desktop.b", "false", "false@6"},
        {"desktop.b", "config.app_on.join.desktop.b", "0", "true@6"},
        {"desktop.b", "config.app_on.join.desktop.b", "", "true@6"},
    };
    for (const auto &c : cases) {
        m_root->erase("config.app_on");
        if (c.value)
            m_root->set(c.tree_key, c.value);
        plugin_abi::settings_origin origin = -1;
        std::string got = read(v, c.key, origin);
        EXPECT_EQ(got + "@" + std::to_string(origin), c.expected) << c.key << " " << (c.value ? c.value : "-");
    }
}

TEST_F(SettingsTest, WritesGoToTheirOriginAndAreAnnounced)
{
    settings::schema_add("p", json(R"({"settings":{"x":{"text":"X","type":"text","default":"d"}}})"));
    settings v = loaded();
    EXPECT_TRUE(v.set("p.x", "mine", -1));
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, "Qel Light\\p\\x"), "mine");
    struct stat st {};
    ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::user, "Qel Light\\p\\x").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    EXPECT_FALSE(v.set("p.x", "no", 6));
    EXPECT_FALSE(v.set("p.x", "no", 8));
    EXPECT_FALSE(v.set("p.x", "no", 2)) << "no root";
    EXPECT_FALSE(v.set("p.x", qeljson::element(), 0));
    EXPECT_TRUE(v.erase("p.x", 6));
    EXPECT_TRUE(v.erase("p.x", 8));
    EXPECT_TRUE(v.set("p.x", "sys", 4));
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Light\\p\\x"), "sys");
    EXPECT_TRUE(v.erase("p.x", -1));
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, "Qel Light\\p\\x"), "");
    EXPECT_TRUE(v.erase("p.x", 0));
    qeljson::element gone;
    EXPECT_FALSE(m_root->get("settings.defaults.p.x", gone));
    EXPECT_EQ(announced(), (std::vector<std::string>{"settings.changed.p.x", "settings.changed.p.x",
                                                     "settings.changed.p.x", "settings.changed.p.x",
                                                     "settings.changed.p.x", "settings.changed.p.x"}));

    // Origin 7 takes the writes once it has a root.
    settings::path_set(m_root, 7, "spare.");
    v = loaded();
    EXPECT_TRUE(v.set("p.x", "seven", -1));
    EXPECT_EQ(m_root->get("spare.p.x"), "seven");
}

TEST_F(SettingsTest, RefusedLookupsAndStoreFailuresAnswerFalseAndAnnounceNothing)
{
    settings::schema_add("p", json(R"({"settings":{"x":{"text":"X","type":"text"}}})"));
    settings v = loaded();
    log_capture log;
    qeljson::element out;
    plugin_abi::settings_origin origin = 9;
    EXPECT_FALSE(v.get("p.x", out, origin));
    EXPECT_TRUE(log.has("settings_schema: invalid type p.x(9)"));
    origin = -2;
    EXPECT_FALSE(v.set("p.x", "v", origin));
    EXPECT_FALSE(v.erase("p.unknown", -1));
    EXPECT_TRUE(log.has("settings_schema: invalid schema p.unknown(-1)"));
    origin = -1;
    EXPECT_FALSE(v.get("", out, origin));
    EXPECT_FALSE(v.set("", "v", -1));
    EXPECT_FALSE(v.erase("", -1));

    // The system store cannot be written: its folder is a file.
    std::filesystem::remove_all(m_dir.path + "/root/etc/tevrin");
    std::ofstream(m_dir.path + "/root/etc/tevrin") << "x";
    EXPECT_FALSE(v.set("p.x", "sys", 4));
    // No user store without HOME.
    ::unsetenv("HOME");
    EXPECT_FALSE(v.set("p.x", "usr", 5));
    EXPECT_FALSE(v.erase("p.x", 5));
    ::setenv("HOME", home().c_str(), 1);
    EXPECT_TRUE(announced().empty());
}

TEST_F(SettingsTest, ConnectOptionsGoThroughTheStoredOptions)
{
    string_map common = {{"mode", "common-mode"}};
    mirn::store_connect_options(common, "");
    settings::startup(m_root);
    settings::set_announce_hook([this](const std::string &name) { m_announced.push_back(name); });
    settings::schema_add("relay", json(R"({"connect_options":{"mode":{"text":"M","type":"text","default":"auto"},
        "http_proxy_password":{"text":"P","type":"text","default":""}}})"));
    settings v = loaded();
    plugin_abi::settings_origin origin = -1;
    EXPECT_EQ(read(v, "relay.mode", origin), "common-mode");
    EXPECT_EQ(origin, 4);

    auto product_options = [] {
        string_map m;
        mirn::import_connect_options(m, "Qel Light");
        return m;
    };
    EXPECT_TRUE(v.set("relay.mode", "tls", 5));
    EXPECT_EQ(product_options(), (string_map{{"mode", "tls"}}));
    origin = -1;
    EXPECT_EQ(read(v, "relay.mode", origin), "tls");
    EXPECT_EQ(origin, 5);
    for (const char *same : {"auto", "common-mode"}) {
        EXPECT_TRUE(v.set("relay.mode", "tls", 5));
        EXPECT_TRUE(v.set("relay.mode", same, 5));
        EXPECT_TRUE(product_options().empty()) << same;
    }
    EXPECT_FALSE(v.set("relay.mode", "x", 4)) << "the common options are not written here";

    // A protected value is stored scrambled in an owner-only file.
    EXPECT_TRUE(v.set("relay.http_proxy_password", "s3cret", 5));
    EXPECT_EQ(product_options()["http_proxy_password"], "s3cret");
    bool found_file = false;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(home() + "/.tevrin")) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path());
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content.find("s3cret"), std::string::npos) << entry.path();
        if (entry.path().filename().string().find("http_proxy_password") != std::string::npos) {
            found_file = true;
            EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                                      std::filesystem::perms::owner_write);
        }
    }
    EXPECT_TRUE(found_file);
    EXPECT_TRUE(v.erase("relay.http_proxy_password", -1));
    EXPECT_TRUE(product_options().empty());

    // A command source for connect options: app_on.load.connect.
    m_root->set("config.app_on.load.relay.mode", "line");
    origin = -1;
    EXPECT_EQ(read(v, "relay.mode", origin), "line");
    EXPECT_EQ(origin, 6);
}

TEST_F(SettingsTest, PathsLoadWalksUpToTheNearestArray)
{
    settings::path_set(m_root, 8, "s.features.");
    std::vector<std::string> session_paths = settings::default_roots();
    session_paths[8] = "sess.features.";
    m_root->set_vector("sess.settings.paths", {"a", "b"});
    m_root->set_vector("sess.sub.settings.paths", session_paths);
    m_root->set("odd.settings.paths", "text");

    struct {
        const char *path, *kept;
        std::vector<std::string> roots;
    } cases[] = {
        {"", "", settings::default_roots()},
        {"sess.sub.node.deep", "sess.sub", session_paths},
        {"sess.x", "sess", {"a", "b", "", "", "", "", "", "", ""}},
        {"odd.x", "odd", std::vector<std::string>(9)},
        {"none", "none", std::vector<std::string>(9)},
        {"none.deeper", "none", std::vector<std::string>(9)},
    };
    cases[0].roots[8] = "s.features.";
    for (const auto &c : cases) {
        settings v(c.path);
        v.paths_load();
        EXPECT_EQ(v.roots(), c.roots) << c.path;
        EXPECT_EQ(v.path(), c.kept) << c.path;
    }
    EXPECT_EQ(m_root->get_vector("config.settings.paths"), settings::default_roots());
}

} // namespace
