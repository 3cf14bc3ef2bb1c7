// HTTPS to a relay through a web proxy: CONNECT to the stand-in proxy (with
// its Basic challenge), then TLS to tls_peer, an OpenSSL libssl echo server.
#include "net_e2e_support.h"

#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/http_connection.h>
#include <mirn-rpt/net/syscert.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using mirn::refc_obj;
using net_e2e::child;
using net_e2e::provider;
using net_e2e::random_bytes;
using ssl_test::pki;
using ssl_test::recording_sink;

class HttpsProxyE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        ASSERT_TRUE(pki::ec().ok());
        root = std::make_unique<ssl_test::system_root>(pki::ec().ca());
        std::filesystem::create_directories(root->dir() + "/etc");
        std::ofstream(root->dir() + "/etc/hosts") << "127.0.0.1 localhost\n";
        counted::SetUp();
    }
    void TearDown() override
    {
        counted::TearDown();
        root.reset();
    }
    std::unique_ptr<ssl_test::system_root> root;
    mirn::syscert_ctx anchors;
};

TEST_F(HttpsProxyE2E, FourMiBEchoThroughConnectAndTlsStrictAndPermissive)
{
    child proxy(MIRN_HTTP_PROXY, {"--auth", "basic", "--user", "alice", "--timeout", "60"}, "port ", "pr0xy pass");
    ASSERT_GT(proxy.port, 0);
    struct tls_case {
        const char *leaf;
        bool strict;
    };
    for (const tls_case c : {tls_case{"localhost", true}, tls_case{"selfsigned", false}}) {
        SCOPED_TRACE(c.leaf);
        child peer(MIRN_TLS_PEER,
                   {"127.0.0.1", "0", pki::ec().dir() + "/" + c.leaf + ".pem", pki::ec().dir() + "/" + c.leaf + ".key"},
                   "port=");
        ASSERT_GT(peer.port, 0);
        refc_obj<recording_sink> sink(new recording_sink);
        mirn::https_proxy_netmt(mirn::qexecutor(mirn::scheduler_pool()), 10000,
                                refc_obj<mirn::i_netmt_connect_sink>(sink.get()),
                                "localhost:" + std::to_string(peer.port), "127.0.0.1:" + std::to_string(proxy.port),
                                c.strict, anchors, refc_obj<mirn::httpt_auth_engine::i_httpt_password>(new provider),
                                {});
        ASSERT_TRUE(sink->wait_outcome(20000));
        ASSERT_EQ(sink->connects, 1) << sink->failure;
        const std::string data = random_bytes(4 << 20);
        auto t = sink->current();
        for (size_t at = 0; at < data.size(); at += 65536) {
            mirn::netbuf b = mirn::netbuf::from_string(data.substr(at, 65536));
            t->send(b);
        }
        ASSERT_TRUE(sink->wait_bytes(data.size(), 60000));
        EXPECT_EQ(sink->errors, 0) << sink->error_text;
        EXPECT_TRUE(sink->received_text() == data);
        t->disconnect();
        sink->wait_error();
    }
}

TEST_F(HttpsProxyE2E, StrictRefusesTheSelfSignedLeafAndTheProxyRefusesOutsideTargets)
{
    child proxy(MIRN_HTTP_PROXY, {"--auth", "none", "--timeout", "60"}, "port ", "unused");
    ASSERT_GT(proxy.port, 0);
    child peer(MIRN_TLS_PEER,
               {"127.0.0.1", "0", pki::ec().dir() + "/selfsigned.pem", pki::ec().dir() + "/selfsigned.key"}, "port=");
    ASSERT_GT(peer.port, 0);
    struct outcome_case {
        std::string relay;
        const char *failure_part;
    };
    const outcome_case cases[] = {
        {"localhost:" + std::to_string(peer.port), "The certificate is not correctly signed by the trusted CA"},
        // A documentation address: the stand-in answers 502, which the
        // engine reports as a failed handshake.
        {"192.0.2.10:443", "received"},
    };
    for (const outcome_case &c : cases) {
        SCOPED_TRACE(c.relay);
        refc_obj<recording_sink> sink(new recording_sink);
        mirn::https_proxy_netmt(mirn::qexecutor(mirn::scheduler_pool()), 10000,
                                refc_obj<mirn::i_netmt_connect_sink>(sink.get()), c.relay,
                                "127.0.0.1:" + std::to_string(proxy.port), true, anchors, {}, {});
        ASSERT_TRUE(sink->wait_outcome(20000));
        EXPECT_EQ(sink->connects, 0);
        EXPECT_EQ(sink->failures, 1);
        EXPECT_NE(sink->failure.find(c.failure_part), std::string::npos) << sink->failure;
    }
}

} // namespace
