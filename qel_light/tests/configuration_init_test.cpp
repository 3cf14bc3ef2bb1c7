#include "support.h"

#include <qel_light/session/configuration_init.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

using namespace qel_light;
using qel_light_test::log_capture;
using qel_light_test::temp_folder;
using string_map = std::map<std::string, std::string>;

namespace {

void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

using mirn_test::read_file;

void set_flag(const char *description, bool on)
{
    flag::item_api *f = mirn_flag_init_system()->find(description);
    ASSERT_NE(f, nullptr) << description;
    f->set(false, on);
}

const char *const k_clean = "2018-09-07 clean one-off commands out of the command-line file";
const char *const k_clean_user = "2018-11-20 clean the check-user option out of the command-line file";

// HOME and the system root are fresh folders, the tree a fresh one.
class ConfigurationInitTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_dir.path.empty());
        std::filesystem::create_directories(m_dir.path + "/home");
        std::filesystem::create_directories(m_dir.path + "/root/etc/tevrin");
        ::setenv("HOME", (m_dir.path + "/home").c_str(), 1);
        ::setenv("QEL_SYSTEM_ROOT", (m_dir.path + "/root").c_str(), 1);
        configuration_reset_tree();
        m_view = configuration_simple("config");
    }
    void TearDown() override
    {
        set_flag(k_clean, false);
        set_flag(k_clean_user, false);
        ::unsetenv("QEL_SYSTEM_ROOT");
    }

    // The start-up's reading of a command line; the tree without the
    // platform facts, as JSON text.
    std::string read(const std::vector<std::string> &args)
    {
        configuration_init init(m_view);
        init.read_cmdline(args, false);
        init.check_cmdline(nullptr);
        m_view->erase("platform_info");
        qeljson::element all;
        m_view->get("", all);
        std::string text = all.to_javascript();
        replace_all(text, "\\u0026", "&");
        return text;
    }

    temp_folder m_dir{"qel-light-config"};
    configuration_ref m_view;
};

TEST_F(ConfigurationInitTest, CommandLineFillsTheTree)
{
    struct {
        std::vector<std::string> args;
        const char *json;
    } cases[] = {
        {{"--on-load", "main?disable_signup=1&color=red"},
         R"({"app_args":["--on-load","main?disable_signup=1&color=red"],"app_on":{"load":{"customization":{"disable_signup":"1"},"main":{"color":"red"}}},"app_run":{"customization":"true","main":"true"}})"},
        {{"--on-load", "disable_signup=1"},
         R"({"app_args":["--on-load","disable_signup=1"],"app_on":{"load":{"customization":{"disable_signup":"1"}}},"app_run":{"customization":"true"}})"},
        {{"--on-connect", "black=true"},
         R"({"app_args":["--on-connect","black=true"],"app_on":{"connect":{"main":{"black":"true"}}},"app_run":{"main":"true"}})"},
        {{"--on-connect", "desktop?black=true&x&=dropped"},
         R"({"app_args":["--on-connect","desktop?black=true&x&=dropped"],"app_on":{"connect":{"desktop":{"black":"true","x":""}}},"app_run":{"desktop":"true"}})"},
        {{"--on-close", "de%73k//top?a=1#frag", "--on-join", "j=1"},
         R"({"app_args":["--on-close","de%73k//top?a=1#frag","--on-join","j=1"],"app_on":{"close":{"desk/top":{"a":"1"}},"join":{"main":{"j":"1"}}},"app_run":{"desk/top":"true","main":"true"}})"},
        // An unknown event skips its value, which is never read as an option.
        {{"--on-foo", "--on-connect", "desktop?x=1"},
         R"({"app_args":["--on-foo","--on-connect","desktop?x=1"]})"},
        {{"--username", "u", "--on-connect"}, R"({"app_args":["--username","u","--on-connect"],"auth":{"username":"u"}})"},
        {{"--password"}, R"({"app_args":["--password"]})"},
        {{"--open-at-end", "http://x/a b?c=d&e"},
         R"({"app_args":["--open-at-end","http://x/a b?c=d&e"],"app_on":{"disconnect":{"main":{"open_url":"http://x/a b?c=d&e"}}},"app_run":{"main":"true"}})"},
        {{"--output-file", "out.txt", "--auto-close", "--session-message", "hi there", "--proxy-notification", "n",
          "--proxy-address", "relay:443", "--proxy-address-hint", "h", "--httpt-port", "80", "--conn-options",
          "a=1&force=tcp", "--force-transport", "tls", "--username", "a", "--username", "b", "--password", "p",
          "--web-login", "w"},
         R"({"app_args":["--output-file","out.txt","--auto-close","--session-message","hi there","--proxy-notification","n","--proxy-address","relay:443","--proxy-address-hint","h","--httpt-port","80","--conn-options","a=1&force=tcp","--force-transport","tls","--username","a","--username","b","--password","p","--web-login","w"],)"
         R"("app_on":{"load":{"connect":{"a":"1","connect":"relay:443","force":"tls","hint":"h","httpt_port":"80","original":"relay:443"}}},)"
         R"("auth":{"password":"p","username":"b","weblogin":"w"},"options":{"auto_close":"true","code-output-file":"out.txt","proxy-notification":"n","session-message":"hi there"}})"},
        // A value option takes the next argument whatever it looks like.
        {{"--session-message", "--auto-close"},
         R"({"app_args":["--session-message","--auto-close"],"options":{"session-message":"--auto-close"}})"},
        {{"--cmd"}, R"({})"},
        {{"--cmd", "/nonexistent/file", "--x"}, R"({"app_args":["--x"]})"},
    };
    for (const auto &c : cases) {
        configuration_reset_tree();
        m_view = configuration_simple("config");
        EXPECT_EQ(read(c.args), c.json) << c.args[0];
    }
}

TEST_F(ConfigurationInitTest, CommandLineFileIsReadInPlaceOfItsCmd)
{
    const std::string file = m_dir.path + "/args.txt";
    write_file(file, "prog --on-connect desktop?a=file&b=file --username \"file user\" --cmd other.txt --y");
    EXPECT_EQ(read({"--x", "--cmd", file, "--on-connect", "desktop?a=line", "--username", "line"}),
              R"({"app_args":["--x","prog","--on-connect","desktop?a=file&b=file","--username","file user","--y","--on-connect","desktop?a=line","--username","line"],)"
              R"("app_on":{"connect":{"desktop":{"a":"line","b":"file"}}},"app_run":{"desktop":"true"},"auth":{"username":"line"}})");

    std::vector<std::string> out;
    configuration_init init(m_view);
    EXPECT_TRUE(init.read_cmdline_file(file, true, &out));
    EXPECT_EQ(out.size(), 8u);
    write_file(file, "");
    EXPECT_FALSE(init.read_cmdline_file(file, true, &out));
}

TEST_F(ConfigurationInitTest, CleaningRewritesTheFileButReadsTheTextAsItWas)
{
    const std::string file = m_dir.path + "/args.txt";
    const std::string text = "--connect 123 --connect-options a=1 --setup /VERYSILENT --resume-session "
                             "--connect-restore f --check-user";
    struct {
        bool clean, check_user;
        const char *stored;
    } cases[] = {
        {false, false, nullptr},
        {true, false,
         "--c-nnect 123 --connect-options a=1 --s-tup /V-SILENT --r-sume-session --c-nnect-restore f --check-user"},
        {true, true,
         "--c-nnect 123 --connect-options a=1 --s-tup /V-SILENT --r-sume-session --c-nnect-restore f --c-eck-user"},
    };
    for (const auto &c : cases) {
        set_flag(k_clean, c.clean);
        set_flag(k_clean_user, c.check_user);
        write_file(file, text);
        configuration_reset_tree();
        m_view = configuration_simple("config");
        log_capture log;
        read({"--cmd", file});
        EXPECT_EQ(read_file(file), c.stored ? c.stored : text);
        EXPECT_EQ(log.has("read_cmdline_file: cleaning " + file), c.stored != nullptr);
        EXPECT_EQ(m_view->get_vector("app_args").front(), "--connect");
    }
}

TEST_F(ConfigurationInitTest, FileThatCannotBeWrittenBackIsStillRead)
{
    const std::string file = m_dir.path + "/args.txt";
    set_flag(k_clean, true);
    write_file(file, "--connect 5");
    ::chmod(file.c_str(), 0400);
    if (::access(file.c_str(), W_OK) == 0)
        GTEST_SKIP() << "running as root: the file stays writable";
    read({"--cmd", file});
    EXPECT_EQ(read_file(file), "--connect 5");
    EXPECT_EQ(m_view->get_vector("app_args"), (std::vector<std::string>{"--connect", "5"}));
}

TEST_F(ConfigurationInitTest, LogLinesNeverShowSecrets)
{
    log_capture log;
    read({"--connect", "code-secret", "--password", "pw-secret", "--web-login", "token-secret", "--conn-options",
          "http_proxy=proxy-secret:8080&http_proxy_user=user-secret&http_proxy_password=pass-secret&mode=x",
          "--on-load", "connect?http_proxy_password=event-secret&other=visible", "--username", "bob"});
    const std::string all = log.all();
    for (const char *secret :
         {"code-secret", "pw-secret", "token-secret", "proxy-secret", "user-secret", "pass-secret", "event-secret"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
    EXPECT_TRUE(log.has("configuration: checking 12 cmdline arguments: \"--connect *** --password *** --web-login *** "
                        "--conn-options http_proxy=... NA ...&http_proxy_user=... NA ...&http_proxy_password=... NA ...&mode=x"))
        << all;
    EXPECT_TRUE(log.has("append_options: load.connect: http_proxy_password=... NA ...&other=visible")) << all;
    EXPECT_TRUE(log.has("--on-load connect?http_proxy_password=... NA ...&other=visible --username bob\"")) << all;
    // The values themselves reach the tree.
    EXPECT_EQ(m_view->get("auth.password"), "pw-secret");
    EXPECT_EQ(m_view->get("app_on.load.connect.http_proxy_password"), "pass-secret");
}

TEST_F(ConfigurationInitTest, PlatformFactsAreWrittenOnce)
{
    log_capture log;
    configuration_init init(m_view);
    string_map facts = m_view->get_map("platform_info");
    EXPECT_EQ(facts.size(), 9u);
    EXPECT_EQ(facts["platform"], "mac");
    EXPECT_EQ(facts["product"], "Qel Light");
    EXPECT_EQ(facts["version"], "4.4.0");
    EXPECT_EQ(facts["agent"], "Qel-Ondurix/4.4.1823.32 (Mac; x64)");
    EXPECT_EQ(facts["plugin_interface"], "121-126");
    EXPECT_FALSE(facts["os_arch"].empty());
    EXPECT_TRUE(log.has("configuration:   product : Qel Light"));

    m_view->set("platform_info.product", "kept");
    configuration_init again(m_view);
    EXPECT_EQ(m_view->get("platform_info.product"), "kept");
}

TEST(GetArgValueTest, MovesToTheValueOnlyWhenItExists)
{
    const std::vector<std::string> args = {"--a", "v", "--b"};
    struct {
        size_t index;
        const char *name;
        bool want, found;
        size_t after;
    } cases[] = {
        {0, "--a", true, true, 1}, {0, "--a", false, true, 0}, {2, "--b", true, false, 2},
        {2, "--b", false, true, 2}, {1, "--a", true, false, 1}, {3, "--a", true, false, 3},
    };
    for (const auto &c : cases) {
        size_t i = c.index;
        EXPECT_EQ(get_arg_value(args, c.name, i, c.want), c.found) << c.index << c.name;
        EXPECT_EQ(i, c.after) << c.index << c.name;
    }
}

TEST(PolishConnectOptionsTest, PortsDecideHttpAndHttps)
{
    struct {
        string_map in, out;
    } cases[] = {
        {{{"httpt_port", "  80; 443 "}, {"connect", "r:1"}},
         {{"httpt_port", "80; 443"}, {"connect", "r:1"}, {"original", "r:1"}, {"http", "1"}, {"https", "1"}}},
        {{{"httpt_port", "443"}, {"http", "1"}}, {{"httpt_port", "443"}, {"original", ""}, {"https", "1"}}},
        {{}, {{"httpt_port", "7615,443,80"}, {"original", ""}, {"http", "1"}, {"https", "1"}}},
        {{{"httpt_port", "8080,4430"}, {"https", "1"}, {"original", "old"}}, {{"httpt_port", "8080,4430"}, {"original", ""}}},
    };
    for (const auto &c : cases) {
        string_map m = c.in;
        configuration_init::polish_connect_options(m);
        EXPECT_EQ(m, c.out);
    }
}

// Grid settings as the store keeps them, for one storage location.
struct stored {
    xstd::StorageLocation location;
    std::string name, value;
};

TEST_F(ConfigurationInitTest, GridConnectParamsFollowEveryPrecedenceRule)
{
    const std::string g = "grid one";
    struct {
        const char *what;
        std::vector<std::string> args;
        std::vector<stored> store;
        std::string product = "Qel Light";
        std::optional<string_map> expected; // none: false
    } cases[] = {
        {"stored nowhere", {"--proxy-address", "p:1"}, {}, "Qel Light", std::nullopt},
        {"user address of the product",
         {},
         {{xstd::user, "Qel Light::address", "u:1"}, {xstd::system, "Qel Light::address", "s:1"}},
         "Qel Light",
         string_map{{"connect", "u:1"}, {"original", "u:1"}, {"httpt_port", "7615,443,80"}, {"http", "1"}, {"https", "1"}}},
        {"another product's address asks for the product's",
         {},
         {{xstd::system, "Qel Ondurix::address", "o:1"}, {xstd::system, "API::address", "a:1"}},
         "Qel Light",
         string_map{{"connect", "o:1"}, {"original", "o:1"}, {"httpt_port", "7615,443,80"}, {"http", "1"},
                    {"https", "1"}, {"query_address", "Qel Light"}}},
        {"user storage is searched whole before the system's",
         {},
         {{xstd::user, "API::address", "a:1"}, {xstd::system, "Qel Light::address", "s:1"},
          {xstd::user, "API::ports", "80"}, {xstd::system, "Qel Light::ports", "443"}},
         "Qel Light",
         string_map{{"connect", "a:1"}, {"original", "a:1"}, {"httpt_port", "80"}, {"http", "1"},
                    {"query_address", "Qel Light"}}},
        {"user grid without address falls back to the system store",
         {},
         {{xstd::user, "grid_id", "7"}, {xstd::system, "Qel Light::address", "s:1"}, {xstd::user, "API::ports", "443"}},
         "Qel Light",
         string_map{{"connect", "s:1"}, {"original", "s:1"}, {"httpt_port", "443"}, {"https", "1"}}},
        {"explicit address wins, stored ports still count",
         {"--proxy-address", "p:1", "--proxy-address-hint", "h"},
         {{xstd::system, "Qel Light::address", "s:1"}, {xstd::system, "Qel Ondurix::ports", "443"}},
         "Qel Light",
         string_map{{"connect", "p:1"}, {"original", "p:1"}, {"hint", "h"}, {"httpt_port", "443"}, {"https", "1"},
                    {"query_address", "Qel Light"}}},
        {"explicit ports win over stored ones",
         {"--httpt-port", "80", "--conn-options", "connect=c:1&extra=e"},
         {{xstd::system, "Qel Light::ports", "443"}},
         "Qel Light",
         string_map{{"connect", "c:1"}, {"original", "c:1"}, {"httpt_port", "80"}, {"http", "1"}, {"extra", "e"},
                    {"query_address", "Qel Light"}}},
        {"another product drops the hint of an explicit address",
         {"--proxy-address", "p:1", "--proxy-address-hint", "h"},
         {{xstd::system, "grid_id", "1"}},
         "Qel Ondurix",
         string_map{{"connect", "p:1"}, {"original", "p:1"}, {"httpt_port", "7615,443,80"}, {"http", "1"},
                    {"https", "1"}, {"query_address", "Qel Ondurix"}}},
    };
    for (const auto &c : cases) {
        std::filesystem::remove_all(m_dir.path + "/home/.tevrin");
        std::filesystem::remove_all(m_dir.path + "/root/etc/tevrin/Grid");
        configuration_reset_tree();
        m_view = configuration_simple("config");
        read(c.args);
        for (const stored &s : c.store)
            xstd::set_config_string_ex(s.location, "Grid\\" + g + "\\" + s.name, s.value, xstd::file);
        string_map out = {{"untouched", "yes"}};
        bool found = configuration_init::grid_connect_params(g, c.product, out);
        EXPECT_EQ(found, c.expected.has_value()) << c.what;
        EXPECT_EQ(out, c.expected.value_or(string_map{{"untouched", "yes"}})) << c.what;
    }
}

TEST_F(ConfigurationInitTest, GridAddressInTheTreeWinsOverStoredOnes)
{
    const std::string g = "g.1";
    xstd::set_config_string_ex(xstd::system, "Grid\\" + g + "\\Qel Light::address", "s:1", xstd::file);
    m_view->set("grids.g%2e1.address", "t:1");
    string_map out;
    ASSERT_TRUE(configuration_init::grid_connect_params(g, "Qel Light", out));
    EXPECT_EQ(out["connect"], "t:1");
    EXPECT_EQ(out["query_address"], "Qel Light");
}

TEST_F(ConfigurationInitTest, StoredGridWithoutAnyAddressThrows)
{
    xstd::set_config_string_ex(xstd::user, "Grid\\g\\grid_id", "1", xstd::file);
    xstd::set_config_string_ex(xstd::system, "Grid\\g\\Qel Light::ports", "443", xstd::file);
    string_map out;
    try {
        configuration_init::grid_connect_params("g", "Qel Light", out);
        FAIL() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_NE(std::string(e.what()).find("grid_connect_params"), std::string::npos) << e.what();
    }
}

} // namespace
