// The TLS engine: client and server sessions wired back to back in memory.
#include "ssl_test_support.h"
#include "../support/test_helpers.h"

#include <mirn-rpt/net/mbedtls_engine.h>

#include <mbedtls/ssl.h>
#include <mbedtls/version.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {

using mirn::mbedtls;
using mirn::mbedtls_ctx;
using mirn::netbuf;
using mirn::object;
using ssl_test::pki;

struct end_io {
    netbuf *in = nullptr;
    netbuf *out = nullptr;
    bool refuse_writes = false;

    static int send(void *arg, const unsigned char *data, size_t length)
    {
        auto *e = static_cast<end_io *>(arg);
        if (e->refuse_writes)
            return MBEDTLS_ERR_SSL_WANT_WRITE;
        e->out->append(reinterpret_cast<const char *>(data), int(length));
        return int(length);
    }
    static int recv(void *arg, unsigned char *data, size_t length)
    {
        auto *e = static_cast<end_io *>(arg);
        const int n = std::min<int>(e->in->size(), int(length));
        if (n == 0)
            return MBEDTLS_ERR_SSL_WANT_READ;
        e->in->take_front(reinterpret_cast<char *>(data), n);
        return n;
    }
};

// A client and a server session over two in-memory wires.
struct tls_pair {
    tls_pair(const pki &p, const std::string &leaf, const std::function<void(mbedtls_ctx &)> &client_setup)
        : cctx(new mbedtls_ctx), sctx(new mbedtls_ctx)
    {
        sctx->set_verify_peer(false);
        sctx->use_cert(p.cert(leaf), p.key(leaf), "");
        sctx->use_dh(mirn::ffdhe2048_pem());
        client_setup(*cctx.get());
        cio.in = &s2c;
        cio.out = &c2s;
        sio.in = &c2s;
        sio.out = &s2c;
        cctx->set_bio(&cio, &end_io::send, &end_io::recv);
        sctx->set_bio(&sio, &end_io::send, &end_io::recv);
        client = std::make_unique<mbedtls>(cctx, "CLI ");
        server = std::make_unique<mbedtls>(sctx, "SRV ");
    }

    // Runs both handshakes to the end; the client's failure propagates.
    void handshake()
    {
        bool cdone = false, sdone = false;
        for (int round = 0; round < 50 && !(cdone && sdone); ++round) {
            if (!cdone)
                cdone = client->handshake(0);
            if (!sdone)
                sdone = server->handshake(1);
        }
        ASSERT_TRUE(cdone && sdone);
    }
    // The client's handshake failure text ("" when it passed).
    std::string failure()
    {
        try {
            bool cdone = false;
            for (int round = 0; round < 50 && !cdone; ++round) {
                cdone = client->handshake(0);
                try {
                    server->handshake(1);
                } catch (const mirn::exception &) {
                }
            }
        } catch (const mirn::exception &e) {
            return e.description();
        }
        return "";
    }
    // Moves everything pending from the client to the server's reader.
    std::string pass_to_server()
    {
        std::string got;
        netbuf plain;
        while (server->read(plain, 65535))
            got += plain.to_string();
        return got;
    }

    object<mbedtls_ctx> cctx, sctx;
    netbuf c2s, s2c;
    end_io cio, sio;
    std::unique_ptr<mbedtls> client, server;
};

void trust(mbedtls_ctx &c, const std::string &ca, const std::string &host)
{
    c.set_verify_peer(true);
    c.use_trusted_ca(ca, host);
}

using mirn_test::pattern;

TEST(MbedtlsEngine, HandshakesOverDheAndEcdheAndCarriesData)
{
    struct suite_case {
        bool rsa;
        int suite;
        const char *name;
        bool dhe;
    };
    const suite_case cases[] = {
        {true, 0x009F, "TLS-DHE-RSA-WITH-AES-256-GCM-SHA384", true},
        {true, 0xC030, "TLS-ECDHE-RSA-WITH-AES-256-GCM-SHA384", false},
        {false, 0xC02C, "TLS-ECDHE-ECDSA-WITH-AES-256-GCM-SHA384", false},
    };
    for (const suite_case &c : cases) {
        SCOPED_TRACE(c.name);
        const pki &p = c.rsa ? pki::rsa() : pki::ec();
        ASSERT_TRUE(p.ok());
        static int suites[2];
        suites[0] = c.suite;
        suites[1] = 0;
        tls_pair pair(p, "localhost", [&](mbedtls_ctx &ctx) {
            trust(ctx, p.ca(), "localhost");
            mbedtls_ssl_conf_ciphersuites(ctx.conf(), suites);
        });
        pair.handshake();
        EXPECT_STREQ(mbedtls_ssl_get_ciphersuite(pair.cctx->ssl()), c.name);
        EXPECT_EQ(pair.cctx->dhm_len, c.dhe ? 256u : 0u);

        // Both directions, more than one record's worth.
        const std::string up = pattern(100000);
        netbuf b = netbuf::from_string(up);
        EXPECT_TRUE(pair.client->write(&b, 65535));
        EXPECT_EQ(pair.pass_to_server(), up);
        netbuf back = netbuf::from_string("reply");
        EXPECT_TRUE(pair.server->write(&back, 65535));
        netbuf got;
        EXPECT_TRUE(pair.client->read(got, 65535));
        EXPECT_EQ(got.to_string(), "reply");
    }
}

TEST(MbedtlsEngine, VerificationFailuresCarryTheDetails)
{
    const pki &p = pki::ec();
    ASSERT_TRUE(p.ok());
    struct verify_case {
        const char *leaf;
        const char *host;
        std::vector<std::string> parts; // empty: passes
    };
    const verify_case cases[] = {
        {"localhost", "localhost", {}},
        {"wronghost", "", {}}, // no name given, no name checked
        {"selfsigned", "localhost",
         {"SSL exception -0x2700, caused by 'ssl_handshake', hostname=[localhost]: ",
          "(The certificate is not correctly signed by the trusted CA;)"}},
        {"expired", "localhost", {"-0x2700", "(The certificate validity has expired;)"}},
        {"wronghost", "localhost",
         {", hostname=[localhost]", "(The certificate Common Name (CN) does not match with the expected CN;)"}},
    };
    for (const verify_case &c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " for '" + c.host + "'");
        tls_pair pair(p, c.leaf, [&](mbedtls_ctx &ctx) { trust(ctx, p.ca(), c.host); });
        const std::string failure = pair.failure();
        if (c.parts.empty()) {
            EXPECT_EQ(failure, "");
            continue;
        }
        for (const std::string &part : c.parts)
            EXPECT_NE(failure.find(part), std::string::npos) << failure;
        EXPECT_TRUE(pair.client->closed());
    }
}

// The peer channel's client verifies against its own CA, without a name; the
// accepting side leaves verification off.
TEST(MbedtlsEngine, VerifiedPeerChannelAcceptsOnlyItsCa)
{
    const pki &p = pki::ec();
    const pki &other = pki::rsa();
    ASSERT_TRUE(p.ok() && other.ok());
    {
        tls_pair pair(p, "wronghost", [&](mbedtls_ctx &ctx) { trust(ctx, p.ca(), ""); });
        EXPECT_EQ(pair.failure(), "");
    }
    {
        tls_pair pair(p, "localhost", [&](mbedtls_ctx &ctx) { trust(ctx, other.ca(), ""); });
        EXPECT_NE(pair.failure().find("-0x2700"), std::string::npos);
    }
    {
        // Unverified: any certificate passes.
        tls_pair pair(p, "selfsigned", [&](mbedtls_ctx &ctx) { ctx.set_verify_peer(false); });
        EXPECT_EQ(pair.failure(), "");
    }
}

TEST(MbedtlsEngine, ReadAndWriteFalseCasesKeepTheSessionOpen)
{
    const pki &p = pki::ec();
    tls_pair pair(p, "localhost", [&](mbedtls_ctx &ctx) { trust(ctx, p.ca(), "localhost"); });
    pair.handshake();

    netbuf out = netbuf::from_string("stale");
    EXPECT_FALSE(pair.client->read(out, 65535));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(pair.client->closed());

    // A refused write keeps its bytes and offers the same ones again.
    pair.cio.refuse_writes = true;
    const std::string text = pattern(40000);
    netbuf b = netbuf::from_string(text);
    EXPECT_FALSE(pair.client->write(&b, 16384));
    EXPECT_FALSE(pair.client->write(nullptr, 16384));
    EXPECT_TRUE(pair.c2s.empty());
    pair.cio.refuse_writes = false;
    netbuf more = netbuf::from_string("tail");
    EXPECT_TRUE(pair.client->write(&more, 16384));
    EXPECT_EQ(pair.pass_to_server(), text + "tail");
}

TEST(MbedtlsEngine, SecondHandshakeAndShutdownCloseTheSession)
{
    const pki &p = pki::ec();
    {
        tls_pair pair(p, "localhost", [&](mbedtls_ctx &ctx) { trust(ctx, p.ca(), "localhost"); });
        pair.handshake();
        try {
            pair.client->handshake(0);
            FAIL() << "a second handshake passed";
        } catch (const mirn::exception &e) {
            EXPECT_NE(e.description().find("SSL exception -0x7100, caused by 'ssl_handshake'"), std::string::npos)
                << e.description();
        }
        EXPECT_TRUE(pair.client->closed());
        netbuf out;
        EXPECT_THROW(pair.client->read(out, 100), mirn::exception);
    }
    {
        tls_pair pair(p, "localhost", [&](mbedtls_ctx &ctx) { trust(ctx, p.ca(), "localhost"); });
        pair.handshake();
        EXPECT_TRUE(pair.client->shutdown());
        for (auto call : std::vector<std::function<void()>>{
                 [&] { netbuf o; pair.client->read(o, 100); }, [&] { pair.client->write(nullptr, 100); },
                 [&] { pair.client->shutdown(); }, [&] { pair.client->check_fail(); }}) {
            try {
                call();
                ADD_FAILURE() << "a closed session answered";
            } catch (const mirn::exception &e) {
                EXPECT_EQ(e.description(), "SSL object in closed state");
            }
        }
        // The server sees the close-notify as the end.
        netbuf o;
        EXPECT_THROW(pair.server->read(o, 100), mirn::exception);
    }
}

TEST(MbedtlsEngine, BadConfigurationThrowsWithoutItsSecrets)
{
    const pki &p = pki::ec();
    mbedtls_ctx ctx;
    const std::string secret_key = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0IGtleSBtYXRlcmlhbA==\n-----END PRIVATE KEY-----\n";
    struct bad_case {
        std::function<void()> call;
        const char *operation;
    };
    const bad_case cases[] = {
        {[&] { ctx.use_cert(p.cert("localhost"), secret_key, "hunter2-password"); }, "Error in 'parse'"},
        {[&] { ctx.use_cert("not a certificate", p.key("localhost"), ""); }, "Error in 'parse'"},
        {[&] { ctx.use_trusted_ca("not a certificate", ""); }, "Error in 'parse'"},
        // A bundle whose second block is bad: refused, the first one freed.
        {[&] { ctx.use_trusted_ca(p.ca() + ssl_test::garbage_block(), ""); }, "Error in 'parse'"},
        {[&] { ctx.use_dh("-----BEGIN DH PARAMETERS-----\nAAAA\n-----END DH PARAMETERS-----\n"); }, "Error in 'use_dh'"},
    };
    for (const bad_case &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "accepted: " << c.operation;
        } catch (const mirn::exception &e) {
            const std::string text = e.description();
            EXPECT_NE(text.find(c.operation), std::string::npos) << text;
            EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
            EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        }
    }
    // The failures left the context usable.
    EXPECT_NO_THROW(ctx.use_cert(p.cert("localhost"), p.key("localhost"), ""));
}

TEST(MbedtlsEngine, BannerNamesTheLinkedLibrary)
{
    // The banner comes once per process, with the first context; this test
    // runs in a process of its own.
    ssl_test::log_capture log;
    mbedtls_ctx ctx;
    mirn::errlog::wait_for_flush();
    char version[32] = {0};
    mbedtls_version_get_string(version);
    const auto lines = log.matching("licensed under the Apache License, Version 2.0");
    ASSERT_EQ(lines.size(), 1u) << log.all();
    EXPECT_NE(lines[0].find(std::string("using mbed TLS ") + version + " licensed"), std::string::npos) << lines[0];
}

} // namespace
