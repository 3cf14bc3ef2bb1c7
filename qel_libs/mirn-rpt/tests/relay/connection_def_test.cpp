// Grid settings of a connection definition and the stored connect options.
#include "../support/temp_dir.h"
#include "relay_test_support.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/xstd_text.h>
#include <mirn-rpt/relay/connect_option_shown.h>
#include <mirn-rpt/relay/connection_def.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using mirn::connection_def;
using options = std::map<std::string, std::string>;

// Each test gets its own system root and user store.
class ConnectionDef : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mirn_test::make_temp_dir("relay-conndef");
        ASSERT_FALSE(root.empty());
        ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root + "/home").c_str(), 0755), 0);
        for (const char *name : {"HOME", "QEL_SYSTEM_ROOT"}) {
            const char *old = std::getenv(name);
            saved.push_back({name, old != nullptr, old ? old : ""});
        }
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", (root + "/home").c_str(), 1);
        xstd::init_storage();
    }
    void TearDown() override
    {
        for (const env &e : saved) {
            if (e.had)
                setenv(e.name, e.value.c_str(), 1);
            else
                unsetenv(e.name);
        }
        mirn_test::remove_temp_dir(root);
    }
    static unsigned mode_of(xstd::StorageLocation location, const std::string &key)
    {
        struct stat st;
        const std::string path = xstd::get_config_dir_ex(location, key);
        return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
    }
    struct env {
        const char *name;
        bool had;
        std::string value;
    };
    std::vector<env> saved;
    std::string root;
};

TEST(ConnectionDefName, FixRegConfMakesNamesStorageSafe)
{
    for (const auto &[in, out] : std::vector<std::pair<std::string, std::string>>{
             {"  My/Grid . conf..", "My Grid. conf"},
             {"///", "tmp"},
             {"", "tmp"},
             {"a--b", "a--b"},
             {"..", "tmp"},
             {"../../etc", "etc"},
             {". .a b.  .c. .", "a b..c"},
             {"x\\y\tz\xc3\xa9", "x y z"},
             {"Grid_1", "Grid 1"},
         }) {
        std::string name = in;
        connection_def::fix_reg_conf(name);
        EXPECT_EQ(name, out) << "[" << in << "]";
    }
}

TEST(ConnectionDefName, ProtectedOptionsAreMaskedWhenShown)
{
    for (const auto &[key, shown] : std::vector<std::pair<std::string, std::string>>{
             {"http_proxy", "... NA ..."},
             {"http_proxy_password", "... NA ..."},
             {"http_proxy_user", "... NA ..."},
             {"http_proxy_port", "v"},
             {"HTTP_PROXY", "v"},
             {"http_proxy_password_io1", "v"},
         })
        EXPECT_EQ(mirn::shown_connect_option(key, "v"), shown) << key;
}

TEST_F(ConnectionDef, InitStoresIdsOnlyWhereNoneIsStored)
{
    connection_def first("G1", "My/Grid", "p1", xstd::system);
    EXPECT_EQ(first.grid_conf, "My Grid");
    EXPECT_EQ(first.get_grid_conf(), "Grid\\My Grid");
    EXPECT_TRUE(first.exists());
    EXPECT_EQ(first.get_grid_id(), "G1");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Grid\\My Grid\\cp_protocol"), "p1");

    connection_def second("G2", "My Grid", "", xstd::system);
    EXPECT_EQ(second.get_grid_id(), "G1");
    EXPECT_EQ(second.get_grid_setting("cp_protocol"), "p1");
    second.init({{"grid_conf", "My Grid"}, {"cp_protocol", "p2"}, {"grid_id", ""}});
    EXPECT_EQ(second.get_grid_setting("cp_protocol"), "p1");

    second.set_grid_setting("address", "relay.example:443");
    EXPECT_EQ(first.get_address(), "relay.example:443");
    EXPECT_EQ(first.get_grid_setting("missing"), "");
    EXPECT_FALSE(connection_def("", "Other", "", xstd::system).exists());
}

TEST_F(ConnectionDef, DefaultsToTmpGridAndUserConf)
{
    connection_def system_def(xstd::system);
    EXPECT_EQ(system_def.grid_conf, "tmp");
    EXPECT_EQ(system_def.user_conf, "");

    connection_def user_def(xstd::user);
    EXPECT_EQ(user_def.user_conf, "tmp");
    user_def.init({{"grid_conf", "g"}, {"user_conf", "u/1"}});
    EXPECT_EQ(user_def.user_conf, "u 1");
    user_def.set_grid_setting("address", "a");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::user, "Grid/g/address"), "a");
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Grid/g/address"), "");

    system_def.grid_conf.clear();
    try {
        system_def.get_grid_setting("address");
        FAIL() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_NE(e.description().find("get_grid_conf"), std::string::npos);
    }
}

TEST_F(ConnectionDef, UserConfKeyOnlyForNamedUserDefinitions)
{
    connection_def user_def(xstd::user);
    user_def.init({{"grid_conf", "G"}, {"user_conf", "U"}});
    EXPECT_EQ(user_def.get_user_conf(), "Grid\\G\\Users\\U");

    connection_def unnamed(xstd::user);
    unnamed.grid_conf = "G";
    unnamed.user_conf.clear();
    connection_def system_def(xstd::system);
    system_def.grid_conf = "G";
    system_def.user_conf = "U";
    for (connection_def *d : {&unnamed, &system_def}) {
        try {
            d->get_user_conf();
            ADD_FAILURE() << "no exception";
        } catch (const mirn::exception &e) {
            EXPECT_NE(e.description().find("get_user_conf"), std::string::npos);
        }
    }
}

TEST_F(ConnectionDef, KeySettingsButCertificatesAreOwnerOnly)
{
    ::umask(022);
    connection_def def("", "g", "", xstd::system);
    for (const auto &[name, mode] : std::vector<std::pair<std::string, unsigned>>{
             {"key_cs", 0644},
             {"key_cs_latest", 0644},
             {"address", 0644},
             {"key_hash", 0600},
             {"key_session", 0600},
             {"key_cs_latestsig_01234567", 0600},
         }) {
        def.set_grid_setting(name, "value of " + name);
        EXPECT_EQ(def.get_grid_setting(name), "value of " + name);
        EXPECT_EQ(mode_of(xstd::system, "Grid/g/" + name), mode) << name;
        def.set_grid_setting(name, "");
        EXPECT_EQ(mode_of(xstd::system, "Grid/g/" + name), 0u) << name;
    }
}

TEST_F(ConnectionDef, StoredOptionsRoundTripInTheirStores)
{
    ::umask(022);
    for (const auto &[product, location, folder] :
         std::vector<std::tuple<std::string, xstd::StorageLocation, std::string>>{
             {"P", xstd::user, "P/Connect options"},
             {"", xstd::system, "AutoTransport/Connect options"},
         }) {
        const options given{{"http_proxy", "proxy.example:3128"},
                            {"http_proxy_password", "s3cr\x01t"},
                            {"http_proxy_user", ""},
                            {"method", "direct"},
                            {"empty", ""}};
        mirn::store_connect_options(given, product);

        options stored;
        xstd::list_config_values_ex(location, folder, stored);
        EXPECT_EQ(stored.size(), 3u) << product;
        EXPECT_EQ(stored["method"], "direct");
        for (const char *key : {"http_proxy", "http_proxy_password"}) {
            const std::string name = std::string(key) + "_io1";
            ASSERT_TRUE(stored.count(name)) << name;
            EXPECT_EQ(stored[name].find(given.at(key)), std::string::npos);
            // The block is the value between 4 + 4 bytes, scrambled, in Base64.
            std::string block = stored[name];
            xstd::decode_base64(block);
            EXPECT_EQ(block.size(), given.at(key).size() + 8);
            // The password is every store's owner's alone; the proxy's
            // address of the common options every user's programs read.
            const bool owner_only = location == xstd::user || name == "http_proxy_password_io1";
            EXPECT_EQ(mode_of(location, folder + "/" + name), owner_only ? 0600u : 0644u) << product << " " << name;
        }

        options imported{{"method", "proxy"}};
        relay_test::log_capture log;
        mirn::import_connect_options(imported, product);
        EXPECT_EQ(imported, (options{{"http_proxy", "proxy.example:3128"},
                                     {"http_proxy_password", "s3cr\x01t"},
                                     {"method", "proxy"}}));
        EXPECT_TRUE(log.has("importing 3 options for product [" + product + "]"));
        EXPECT_TRUE(log.has(" .. using [http_proxy_password]=[... NA ...]"));
        EXPECT_TRUE(log.has(" .. ignoring [method]=[direct], using specified: [proxy]"));
        for (const std::string &line : log.taken())
            EXPECT_EQ(line.find("s3cr"), std::string::npos) << line;

        // A later store replaces the whole folder.
        mirn::store_connect_options({{"other", "1"}}, product);
        stored.clear();
        xstd::list_config_values_ex(location, folder, stored);
        EXPECT_EQ(stored, (options{{"other", "1"}}));
    }
}

// A store that fails half-way (a name the file system cannot hold) leaves
// the stored set as it was, and nothing of the new set beside it.
TEST_F(ConnectionDef, AFailedStoreKeepsTheStoredOptions)
{
    for (const auto &[product, location, parent] :
         std::vector<std::tuple<std::string, xstd::StorageLocation, std::string>>{
             {"P", xstd::user, "P"},
             {"", xstd::system, "AutoTransport"},
         }) {
        SCOPED_TRACE(product);
        mirn::store_connect_options({{"http_proxy", "kept:3128"}, {"method", "proxy"}}, product);
        EXPECT_THROW(mirn::store_connect_options({{"a", "1"}, {std::string(300, 'z'), "2"}}, product),
                     mirn::exception);
        options imported;
        mirn::import_connect_options(imported, product);
        EXPECT_EQ(imported, (options{{"http_proxy", "kept:3128"}, {"method", "proxy"}}));
        std::vector<std::string> groups;
        xstd::list_config_keys_ex(location, parent, groups);
        EXPECT_EQ(groups, std::vector<std::string>{"Connect options"});
    }
}

TEST_F(ConnectionDef, ImportKeepsGivenValuesAndSkipsDamagedOnes)
{
    const std::string folder = "P/Connect options/";
    auto put = [&](const std::string &key, const std::string &value) {
        xstd::set_config_string_ex(xstd::user, folder + key, value, xstd::file);
    };
    auto scrambled = [](const std::string &block) {
        const std::string bytes = xstd::obscure_buf(block, 0x5a);
        return xstd::encode_base64(bytes.data(), bytes.size()).to_string();
    };
    mirn::store_connect_options({{"http_proxy", "stored-proxy"}, {"http_proxy_user", "u"}}, "P");
    put("http_proxy", "plain-proxy");
    put("http_proxy_password_io1", "!!not base64!!");
    put("http_proxy_user_io1", scrambled("12345678"));
    put("zeta", "z");

    options imported{{"http_proxy", "given-proxy"}};
    relay_test::log_capture log;
    mirn::import_connect_options(imported, "P");
    // The explicit proxy stays and the plain stored one is only logged
    // (masked); a damaged password and an empty user block are left out,
    // and the import goes on to the next option.
    EXPECT_EQ(imported, (options{{"http_proxy", "given-proxy"}, {"zeta", "z"}}));
    EXPECT_TRUE(log.has(" .. ignoring [http_proxy]=[... NA ...], using specified: [... NA ...]"));
    for (const std::string &line : log.taken()) {
        EXPECT_EQ(line.find("plain-proxy"), std::string::npos) << line;
        EXPECT_EQ(line.find("given-proxy"), std::string::npos) << line;
    }

    options nothing;
    mirn::import_connect_options(nothing, "Unknown");
    EXPECT_TRUE(nothing.empty());
}

} // namespace
