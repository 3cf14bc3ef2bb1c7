// Saved proxy credentials end to end: the reconnecting filter reaches the
// stand-in relay through the stand-in web proxy with Basic authentication,
// and the only place the account lives is the keychain stand-in, read by the
// transport's saved-credentials provider for the first connection and for
// every reconnection after a link kill.
#include <QtUtils/qtutils_http_auth.h>

#include "app/e2e/reconnect_filter_support.h"
#include "net/e2e/net_e2e_support.h"
#include "net/net_test_support.h"
#include "support/temp_dir.h"

#include <mirn-rpt/app/secure_value.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>

#include <QSettings>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace proxy_reconnect_e2e {

using namespace reconnect_filter_e2e;
using ssl_test::pki;

const char *const service = "AutoTransport HTTP proxy passwords";
const char *const user = "keyuser";
const char *const password = "k3y pass";
// What the proxy receives for that account: "Basic " + base64("keyuser:k3y pass").
const char *const basic_answer = "Basic a2V5dXNlcjprM3kgcGFzcw==";

class ReconnectFilterE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        dir = mirn_test::make_temp_dir("rq-proxy-e2e");
        ASSERT_FALSE(dir.empty());
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", dir.c_str(), 1);
        unsetenv("http_proxy");
        unsetenv("https_proxy");
        // Nothing in the settings domain: the keychain is the only source.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(dir + "/settings"));
        ASSERT_TRUE(pki::ec().ok());
        mirn::reconnect_queue_filter_timing().reconnect_delay_ms = 50;
        mirn::reconnect_queue_filter_timing().ms_per_timeout_second = 100;
    }
    void TearDown() override
    {
        mirn::reconnect_queue_filter_timing() = {};
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(dir);
    }
    // The relay's scenario with its TLS port on the test CA's localhost leaf.
    static std::string tls_scenario(const std::string &more = "")
    {
        const std::string leaf = pki::ec().dir() + "/localhost";
        return "{\"outer_tls\": {\"cert\": \"" + leaf + ".pem\", \"key\": \"" + leaf + ".key\"}" + more + "}";
    }
    // Saves the account for the proxy's realm as the settings dialog does.
    static void save_account(int proxy_port)
    {
        std::string p;
        mirn_packet<bool>::push(p, true);
        mirn_packet<std::string>::push(p, user);
        mirn_packet<std::string>::push(p, password);
        ASSERT_TRUE(xstd::set_secure_value(xstd::system, xstd::hexcode("127.0.0.1:" + std::to_string(proxy_port)),
                                           xstd::hexcode(p), service));
    }
    // The filtered transport's options: the HTTPS method through the proxy
    // to the relay's TLS port, with no account among them.
    static mirn::string_map through_proxy(int relay_tls_port, int proxy_port)
    {
        const std::string proxy = "127.0.0.1:" + std::to_string(proxy_port);
        return {{"connect", "127.0.0.1:" + std::to_string(relay_tls_port)},
                {"force", "https-proxy"},
                {"noreadopt", "1"},
                {"http_proxy", proxy},
                {"http_proxy_ssl", proxy}};
    }
    // Counts the occurrences of `what` in the proxy's record of request headers.
    size_t recorded(const std::string &what) const
    {
        std::ifstream in(dir + "/proxy-requests");
        const std::string text((std::istreambuf_iterator<char>(in)), {});
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
            ++n;
        return n;
    }
    std::unique_ptr<net_e2e::child> start_proxy(const std::string &fault = "")
    {
        std::vector<std::string> args = {"--auth", "basic", "--user", user, "--timeout", "60", "--record",
                                         dir + "/proxy-requests"};
        if (!fault.empty()) {
            args.push_back("--fault");
            args.push_back(fault);
        }
        return std::make_unique<net_e2e::child>(MIRN_HTTP_PROXY, args, "port ", password);
    }

    std::string dir, old_home;
};

TEST_F(ReconnectFilterE2E, SavedProxyCredentialsCarryTheFirstConnectionAndEveryReconnection)
{
    relay_sim relay(dir, tls_scenario());
    ASSERT_GT(relay.tls_port, 0);
    std::unique_ptr<net_e2e::child> proxy = start_proxy();
    ASSERT_GT(proxy->port, 0);
    save_account(proxy->port);
    client c(through_proxy(relay.tls_port, proxy->port), QtUtils::saved_proxy_credentials());
    ASSERT_GE(c.channel, 2);
    std::string expected;
    ASSERT_TRUE(c.echo(0, 100, expected));
    for (int kill = 1; kill <= 2; ++kill) {
        ASSERT_TRUE(relay.say("rq kill"));
        ASSERT_TRUE(wait_events(relay, "rq-killed", size_t(kill)));
        EXPECT_TRUE(c.echo(kill * 100, 100, expected)) << "after kill " << kill;
    }
    EXPECT_EQ(c.broken_count(), 0);
    // The first connection and the two resumes, each through the proxy
    // with the saved account.
    EXPECT_EQ(events(relay, "rq-resume").size(), 3u);
    EXPECT_EQ(recorded(basic_answer), 3u);
}

TEST_F(ReconnectFilterE2E, RefusedSavedProxyCredentialsAreNotSentTwice)
{
    relay_sim relay(dir, tls_scenario());
    ASSERT_GT(relay.tls_port, 0);
    std::unique_ptr<net_e2e::child> proxy = start_proxy("refuse");
    ASSERT_GT(proxy->port, 0);
    save_account(proxy->port);
    // The proxy refuses the saved account; asked again, the provider hands
    // nothing over and the only method fails.
    EXPECT_THROW(client(through_proxy(relay.tls_port, proxy->port), QtUtils::saved_proxy_credentials()),
                 mirn::exception);
    EXPECT_EQ(recorded(basic_answer), 1u);
    EXPECT_TRUE(events(relay, "rq-request").empty());
}

} // namespace proxy_reconnect_e2e
