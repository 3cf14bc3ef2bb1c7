// TLS sessions over real TCP against tls_peer, an OpenSSL libssl server.
#include "../ssl_test_support.h"
#include "../../support/test_helpers.h"
#include "net_e2e_support.h"

#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/ssl_ciphers.h>
#include <mirn-rpt/net/ssl_session.h>
#include <mirn-rpt/net/ssl_starters.h>
#include <mirn-rpt/net/syscert.h>
#include <mirn-rpt/net/tcp_connect.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using mirn::refc_obj;
using ssl_test::pki;
using ssl_test::recording_sink;

// A tls_peer child, the port it listens on and the lines it printed.
class tls_peer {
public:
    tls_peer(const pki &p, const std::string &leaf, const std::vector<std::string> &knobs = {},
             const std::string &address = "127.0.0.1", int at_port = 0)
    {
        std::vector<std::string> args = {address, std::to_string(at_port), p.dir() + "/" + leaf + ".pem",
                                         p.dir() + "/" + leaf + ".key"};
        args.insert(args.end(), knobs.begin(), knobs.end());
        m_child = std::make_unique<mirn::process>(MIRN_TLS_PEER, args);
        const std::string first = line("port=");
        port = first.empty() ? 0 : std::atoi(first.c_str() + 5);
    }
    // The next line starting with `prefix` (earlier ones are skipped); "" at
    // the end of output or after 10 s.
    std::string line(const std::string &prefix)
    {
        for (;;) {
            const size_t nl = m_out.find('\n');
            if (nl != std::string::npos) {
                std::string l = m_out.substr(0, nl);
                m_out.erase(0, nl + 1);
                if (l.rfind(prefix, 0) == 0)
                    return l;
                continue;
            }
            try {
                if (!m_child->read(&mirn::process::string_reader, &m_out, 10))
                    return "";
            } catch (const mirn::exception &) {
                return "";
            }
        }
    }
    int port = 0;

private:
    std::unique_ptr<mirn::process> m_child;
    std::string m_out;
};

// A tcp_peer blackhole: connects to it stay in progress.
struct blackhole {
    std::unique_ptr<mirn::process> child;
    int port = 0;
    explicit blackhole(const std::string &address, int at_port = 0)
    {
        child = std::make_unique<mirn::process>(
            MIRN_TCP_PEER, std::vector<std::string>{"blackhole", address, std::to_string(at_port), "0"});
        std::string out;
        while (out.find('\n') == std::string::npos && child->read(&mirn::process::string_reader, &out, 10)) {
        }
        if (out.rfind("port=", 0) == 0)
            port = std::atoi(out.c_str() + 5);
    }
};

using mirn_test::pattern;

class TlsE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        ASSERT_TRUE(pki::ec().ok() && pki::rsa().ok());
        root = std::make_unique<ssl_test::system_root>(pki::ec().ca() + ssl_test::garbage_block() + pki::rsa().ca());
        hosts("127.0.0.1 localhost\n");
        counted::SetUp();
    }
    void TearDown() override
    {
        counted::TearDown();
        root.reset();
    }
    void hosts(const std::string &text)
    {
        std::filesystem::create_directories(root->dir() + "/etc");
        std::ofstream(root->dir() + "/etc/hosts") << text;
    }
    refc_obj<recording_sink> connect_strict(int port, long long timeout_ms = 0, const std::string &host = "localhost")
    {
        refc_obj<recording_sink> sink(new recording_sink);
        refc_obj<mirn::i_netmt_connect_sink> final_sink(sink.get());
        mirn::tcp_connect(timeout_ms ? mirn::netmt_strict_ssl_timeout_wrapped(mirn::scheduler_pool(), timeout_ms,
                                                                              final_sink, anchors, host)
                                     : mirn::netmt_strict_ssl(final_sink, anchors, host),
                          host, port);
        return sink;
    }
    refc_obj<recording_sink> connect_permissive(int port)
    {
        refc_obj<recording_sink> sink(new recording_sink);
        mirn::tcp_connect(mirn::netmt_fake_ssl_if_available(refc_obj<mirn::i_netmt_connect_sink>(sink.get())),
                          "localhost", port);
        return sink;
    }
    static void finish(const refc_obj<recording_sink> &sink)
    {
        if (auto t = sink->current()) {
            t->disconnect();
            sink->wait_error();
        }
    }

    std::unique_ptr<ssl_test::system_root> root;
    mirn::syscert_ctx anchors;
};

TEST_F(TlsE2E, StrictAgainstTheGoodLeafEchoes16MiB)
{
    tls_peer peer(pki::ec(), "localhost");
    ASSERT_GT(peer.port, 0);
    auto sink = connect_strict(peer.port);
    ASSERT_TRUE(sink->wait_outcome(15000));
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    const std::string data = pattern(16 << 20);
    auto t = sink->current();
    for (size_t at = 0; at < data.size(); at += 65536) {
        mirn::netbuf b = mirn::netbuf::from_string(data.substr(at, 65536));
        t->send(b);
    }
    ASSERT_TRUE(sink->wait_bytes(data.size(), 60000));
    EXPECT_EQ(sink->errors, 0) << sink->error_text;
    EXPECT_TRUE(sink->received_text() == data);
    finish(sink);
}

TEST_F(TlsE2E, StrictRefusesBadLeavesBeforeAnyBytePermissiveTakesAll)
{
    struct leaf_case {
        const char *leaf;
        const char *failure; // for the strict connection; null: connects
    };
    const leaf_case cases[] = {
        {"localhost", nullptr},
        {"expired", "The certificate validity has expired"},
        {"selfsigned", "The certificate is not correctly signed by the trusted CA"},
        {"wronghost", "The certificate Common Name (CN) does not match with the expected CN"},
    };
    for (const leaf_case &c : cases) {
        SCOPED_TRACE(c.leaf);
        tls_peer peer(pki::ec(), c.leaf, {"--greeting=early bytes"});
        ASSERT_GT(peer.port, 0);

        auto strict = connect_strict(peer.port);
        ASSERT_TRUE(strict->wait_outcome(15000));
        if (c.failure) {
            EXPECT_EQ(strict->failures, 1);
            EXPECT_NE(strict->failure.find(std::string("; hostname=localhost; ") + c.failure), std::string::npos)
                << strict->failure;
            EXPECT_EQ(strict->received_text(), "");
        } else {
            EXPECT_EQ(strict->connects, 1) << strict->failure;
            EXPECT_TRUE(strict->wait_bytes(11));
            finish(strict);
        }

        auto loose = connect_permissive(peer.port);
        ASSERT_TRUE(loose->wait_outcome(15000));
        EXPECT_EQ(loose->connects, 1) << loose->failure;
        EXPECT_TRUE(loose->wait_bytes(11));
        EXPECT_EQ(loose->received_text(), "early bytes");
        finish(loose);
    }
}

TEST_F(TlsE2E, StrictByAddressMatchesTheLeafsIpAddressEntries)
{
    // The localhost leaf names DNS:localhost and IP:127.0.0.1; wronghost
    // names only DNS:manager.invalid.
    struct address_case {
        const char *leaf;
        const char *address; // dialled and checked
        const char *failure; // null: connects
    };
    const address_case cases[] = {
        {"localhost", "127.0.0.1", nullptr},
        {"localhost", "127.0.0.2", "The certificate Common Name (CN) does not match with the expected CN"},
        {"wronghost", "127.0.0.1", "The certificate Common Name (CN) does not match with the expected CN"},
        // The address matching lifts only the name check.
        {"expired", "127.0.0.1", "The certificate validity has expired"},
        {"selfsigned", "127.0.0.1", "The certificate is not correctly signed by the trusted CA"},
    };
    for (const address_case &c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + " at " + c.address);
        tls_peer peer(pki::ec(), c.leaf, {"--greeting=by address"}, c.address);
        ASSERT_GT(peer.port, 0);
        auto sink = connect_strict(peer.port, 0, c.address);
        ASSERT_TRUE(sink->wait_outcome(15000));
        if (c.failure) {
            EXPECT_EQ(sink->connects, 0);
            EXPECT_NE(sink->failure.find(std::string("; hostname=") + c.address + "; " + c.failure),
                      std::string::npos)
                << sink->failure;
            EXPECT_EQ(sink->failure.find("The certificate Common Name") == std::string::npos,
                      std::string(c.failure).find("Common Name") == std::string::npos)
                << "only a name mismatch names the CN: " << sink->failure;
            EXPECT_EQ(sink->received_text(), "");
        } else {
            EXPECT_EQ(sink->connects, 1) << sink->failure;
            EXPECT_TRUE(sink->wait_bytes(10));
            EXPECT_EQ(sink->received_text(), "by address");
            finish(sink);
        }
    }
}

TEST_F(TlsE2E, StagedTimeOutClosesTheSocketOfAHandshakeNobodyAnswers)
{
    // A peer that reads the ClientHello and never answers; it prints what
    // it read when the connection closes.
    net_e2e::child silent(MIRN_TCP_PEER, {"count", "127.0.0.1", "0"}, "port=");
    ASSERT_GT(silent.port, 0);
    auto sink = connect_strict(silent.port, 300);
    ASSERT_TRUE(sink->wait_outcome(15000));
    EXPECT_EQ(sink->failure, "connection timeout");
    // The time-out closed the TCP connection under the handshake: the peer
    // sees the close (it would otherwise wait for as long as we live).
    EXPECT_TRUE(silent.wait_output("count=")) << "the socket stayed open";
}

TEST_F(TlsE2E, DefaultStringOffersOnlyTls12SuitesAndGetsEcdheRsaAesGcm)
{
    tls_peer peer(pki::rsa(), "localhost");
    ASSERT_GT(peer.port, 0);
    auto sink = connect_strict(peer.port);
    ASSERT_TRUE(sink->wait_outcome(15000));
    ASSERT_EQ(sink->connects, 1) << sink->failure;

    std::set<int> allowed;
    int list[mirn::openssl_cipher_list_size];
    mirn::mbedtls_openssl_ciphers(list, mirn::openssl_ciphers_default);
    for (int i = 0; list[i]; ++i)
        allowed.insert(list[i]);
    const std::string offered = peer.line("offered=");
    ASSERT_FALSE(offered.empty());
    std::vector<int> ids;
    for (size_t at = 8; at < offered.size(); at += 7)
        ids.push_back(int(std::strtol(offered.substr(at, 6).c_str(), nullptr, 16)));
    ids.erase(std::remove(ids.begin(), ids.end(), 0x00FF), ids.end()); // the renegotiation signal
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids.front(), 0xC030) << offered;
    for (int id : ids) {
        EXPECT_TRUE(allowed.count(id)) << std::hex << id << " in " << offered;
        // GCM, SHA-256 or SHA-384 only: nothing from before TLS 1.2.
        bool known = false;
        for (int p = 0; p < mirn::openssl_cipher_table_size(); ++p) {
            if (mirn::openssl_cipher_id(p) != id)
                continue;
            const std::string name = mirn::openssl_cipher_name(p);
            known = name.find("GCM") != std::string::npos || name.ends_with("SHA256") || name.ends_with("SHA384");
        }
        EXPECT_TRUE(known) << std::hex << id;
    }
    EXPECT_EQ(peer.line("chosen="), "chosen=ECDHE-RSA-AES256-GCM-SHA384");
    finish(sink);
}

TEST_F(TlsE2E, PeerKnobsEarlyDataAndTheThreeWaysToClose)
{
    {
        // Application data in the same send as the Finished.
        tls_peer peer(pki::ec(), "localhost", {"--greeting=with the Finished"});
        auto sink = connect_strict(peer.port);
        ASSERT_TRUE(sink->wait_outcome(15000));
        ASSERT_EQ(sink->connects, 1) << sink->failure;
        EXPECT_TRUE(sink->wait_bytes(16));
        EXPECT_EQ(sink->received_text(), "with the Finished");
        finish(sink);
    }
    {
        tls_peer peer(pki::ec(), "localhost", {"--close-after-hello"});
        auto sink = connect_strict(peer.port);
        ASSERT_TRUE(sink->wait_outcome(15000));
        EXPECT_EQ(sink->connects, 0);
        EXPECT_EQ(peer.line("closed"), "closed");
        EXPECT_TRUE(net_test::eventually([&] { return sink.raw()->reference_count() == 1; }));
        EXPECT_EQ(sink->failures, 1);
    }
    struct close_case {
        const char *knob;
        const char *error;
    };
    for (const close_case &c : {close_case{"--close=notify", "SSL connection closed"}, close_case{"--close=abrupt", ""}}) {
        SCOPED_TRACE(c.knob);
        tls_peer peer(pki::ec(), "localhost", {"--close-after=4", c.knob});
        auto sink = connect_strict(peer.port);
        ASSERT_TRUE(sink->wait_outcome(15000));
        ASSERT_EQ(sink->connects, 1) << sink->failure;
        mirn::netbuf b = mirn::netbuf::from_string("ping");
        sink->current()->send(b);
        ASSERT_TRUE(sink->wait_error());
        EXPECT_EQ(sink->received_text(), "ping");
        EXPECT_EQ(sink->errors, 1);
        if (*c.error)
            EXPECT_EQ(sink->error_text, c.error);
        else
            EXPECT_NE(sink->error_text, "SSL connection closed") << "an abrupt close looked clean";
    }
}

TEST_F(TlsE2E, StagedTimeOutLetsASlowConnectPassAndEndsASlowHandshake)
{
    // Three blackholes before the peer: the connect waits out three
    // staggers (1500 ms). The time-out is armed only when TCP connects, so
    // 1200 ms still cover the handshake; armed at the start they would not.
    blackhole hole("127.0.0.2");
    ASSERT_GT(hole.port, 0);
    std::vector<std::unique_ptr<blackhole>> more;
    for (const char *address : {"127.0.0.3", "127.0.0.4"}) {
        more.push_back(std::make_unique<blackhole>(address, hole.port));
        if (more.back()->port != hole.port)
            GTEST_SKIP() << "port " << hole.port << " is taken on " << address;
    }
    tls_peer peer(pki::ec(), "localhost", {}, "127.0.0.1", hole.port);
    if (peer.port != hole.port)
        GTEST_SKIP() << "port " << hole.port << " is taken on 127.0.0.1";
    hosts("127.0.0.2 localhost\n127.0.0.3 localhost\n127.0.0.4 localhost\n127.0.0.1 localhost\n");

    const int64_t start = mirn::relative_time();
    auto sink = connect_strict(peer.port, 1200);
    ASSERT_TRUE(sink->wait_outcome(15000));
    ASSERT_EQ(sink->connects, 1) << sink->failure;
    EXPECT_GE(mirn::relative_time() - start, 3 * mirn::tcp_connect_stagger_ms);
    finish(sink);

    tls_peer slow(pki::ec(), "localhost", {"--delay-hello=1500"});
    hosts("127.0.0.1 localhost\n");
    auto late = connect_strict(slow.port, 400);
    ASSERT_TRUE(late->wait_outcome(15000));
    EXPECT_EQ(late->failure, "connection timeout");
    // The handshake then completes after the time-out, which closes it.
    EXPECT_EQ(slow.line("closed"), "closed");
    more.clear();
    hole.child.reset();
}

} // namespace
