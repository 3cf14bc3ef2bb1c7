// The automatic transport's proxy settings from the desktop: gsettings run
// over a settings file of the test's own.
#include "../../support/temp_dir.h"

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using mirn::AutoTransport;

// Runs AutoTransport's proxy lookup against a table of GNOME settings and checks the proxies it
// settles on. Everything passes through the process environment: the fixture points HOME at a temp
// folder and clears both proxy variables, then the test selects gsettings' keyfile backend inside
// that folder. Each row writes the settings file and the variable first and builds the transport
// afterwards. TearDown takes the variables out again before it removes the folder.
class DesktopProxy : public ::testing::Test {
protected:
    void SetUp() override
    {
        mirn::init_mirnlock();
        mirn::init_netmt_connections();
        root = mirn_test::make_temp_dir("desktop-proxy");
        ASSERT_FALSE(root.empty());
        setenv("HOME", (root + "/home").c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        // getenv gives null for an unset variable, and a std::string must not be built from null.
        // Unset is therefore kept as "", which TearDown takes to mean that there is nothing to put
        // back.
        const char *r = std::getenv("QEL_SYSTEM_ROOT");
        saved_root = r ? r : "";
    }
    void TearDown() override
    {
        if (!saved_root.empty())
            setenv("QEL_SYSTEM_ROOT", saved_root.c_str(), 1);
        unsetenv("GSETTINGS_BACKEND");
        unsetenv("XDG_CONFIG_HOME");
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        mirn_test::remove_temp_dir(root);
    }
    std::string root;
    std::string last;
    std::string saved_root;
};

// On a machine without a system root, the desktop's settings stand in when
// the environment names no proxy: GNOME's, here from a settings file of the
// test's own (gsettings' keyfile backend), never the user's.
TEST_F(DesktopProxy, DesktopProxySettingsStandInWhenTheEnvironmentGivesNone)
{
    // Stays -1 when the program is missing, so a machine without gsettings is skipped in the same
    // way as one where listing the schema's keys fails.
    long long schema_status = -1;
    if (::access("/usr/bin/gsettings", X_OK) == 0) {
        mirn::process probe("/usr/bin/gsettings", {"list-keys", "org.gnome.system.proxy"});
        std::string ignored;
        // The key listing itself is of no interest, but reading it keeps the child from blocking
        // on a full pipe before the wait.
        while (probe.read(&mirn::process::string_reader, &ignored, 10)) {
        }
        probe.wait(10, &schema_status);
    }
    if (schema_status != 0)
        GTEST_SKIP() << "no desktop proxy schema (scripts/deps/mirn.txt installs it)";
    const std::string config = root + "/config";
    std::filesystem::create_directories(config + "/glib-2.0/settings");
    setenv("GSETTINGS_BACKEND", "keyfile", 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    unsetenv("QEL_SYSTEM_ROOT");
    // One case: the whole settings file, the value of http_proxy ("" leaves it unset), then the
    // expected proxies and from_system flag.
    struct row {
        const char *what;
        std::string keyfile;
        std::string env_http;
        std::string http, https;
        bool from_system;
    };
    const std::string manual = "[system/proxy]\nmode='manual'\n";
    // A host without a port gets 8080, and a side without a host takes the other side's proxy. In
    // "http only, no port" the https section has port 3129 but no host, so both sides are
    // h.example:8080.
    const std::vector<row> rows = {
        {"both sides", manual + "[system/proxy/http]\nhost='h.example'\nport=3128\n"
                                "[system/proxy/https]\nhost='s.example'\nport=3129\n",
         "", "h.example:3128", "s.example:3129", true},
        {"http only, no port",
         manual + "[system/proxy/http]\nhost='h.example'\n[system/proxy/https]\nport=3129\n", "",
         "h.example:8080", "h.example:8080", true},
        {"https only", manual + "[system/proxy/https]\nhost='s.example'\nport=443\n", "", "s.example:443",
         "s.example:443", true},
        {"mode none", "[system/proxy]\nmode='none'\n[system/proxy/http]\nhost='h.example'\nport=3128\n", "",
         "", "", false},
        {"automatic is not read", "[system/proxy]\nmode='auto'\nautoconfig-url='http://pac/x'\n", "", "", "",
         false},
        {"the environment first", manual + "[system/proxy/http]\nhost='h.example'\nport=3128\n", "e:1", "e:1",
         "e:1", true},
    };
    for (const row &r : rows) {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before the lookup. Truncating drops the previous row's settings.
        std::ofstream(config + "/glib-2.0/settings/keyfile", std::ios::trunc) << r.keyfile;
        if (!r.env_http.empty())
            setenv("http_proxy", r.env_http.c_str(), 1);
        else
            unsetenv("http_proxy");
        AutoTransport at({}, last, {}, "t");
        const auto &d = at.get_http_proxy_data("dst");
        EXPECT_EQ(d.http_proxy, r.http) << r.what;
        EXPECT_EQ(d.https_proxy, r.https) << r.what;
        EXPECT_EQ(d.from_system, r.from_system) << r.what;
    }
}

} // namespace
