// Relay connection attempts through the TLS starters against tls_peer: what
// wait_transport hands over for each of the test CA's leaves, and the bytes
// through the adapter on top of the TLS session.
#include "../relay_test_support.h"

#include "../../net/ssl_test_support.h"

#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/ssl_starters.h>
#include <mirn-rpt/net/syscert.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/netmt_2_tr.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using relay_test::recording_sink;
using ssl_test::pki;

// A TLS server process with the named leaf as its certificate. It is asked for port 0, so the
// system picks a free one, and the constructor blocks until the child has printed which.
struct tls_peer {
    std::unique_ptr<mirn::process> child;
    int port = 0;
    tls_peer(const std::string &leaf, const std::string &greeting)
    {
        const std::string base = pki::ec().dir() + "/" + leaf;
        child = std::make_unique<mirn::process>(
            MIRN_TLS_PEER,
            std::vector<std::string>{"127.0.0.1", "0", base + ".pem", base + ".key", "--greeting=" + greeting});
        std::string out;
        // Output may come in pieces, so reading goes on until a whole line is there or read gives
        // up.
        while (out.find('\n') == std::string::npos && child->read(&mirn::process::string_reader, &out, 10)) {
        }
        // A line such as "port=40123" gives 40123, as atoi starts after the five characters and
        // stops at the newline. Anything else leaves port at 0, which the test asserts against.
        if (out.rfind("port=", 0) == 0)
            port = std::atoi(out.c_str() + 5);
    }
};

class RelayTlsE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        ASSERT_TRUE(pki::ec().ok());
        root = std::make_unique<ssl_test::system_root>(pki::ec().ca());
        std::filesystem::create_directories(root->dir() + "/etc");
        // Gives the name "localhost" an address under the test root, the one where tls_peer
        // listens.
        std::ofstream(root->dir() + "/etc/hosts") << "127.0.0.1 localhost\n";
        counted::SetUp();
    }
    void TearDown() override
    {
        counted::TearDown();
        root.reset();
    }

    // The outcome of one attempt: "connected" after the greeting and an echo
    // came through the adapter, or the failure wait_transport threw.
    std::string attempt(int port, bool strict)
    {
        // The object on the next line owns the sink; raw is only for reading its records and stays
        // valid while that object is in scope.
        recording_sink *raw = new recording_sink;
        mirn::object<rptTransportSink> sink(raw);
        auto cs = mirn::rpt_netmt_connect_sink::create("tls", mirn::qexecutor(mirn::conn_pool_next_queued()));
        mirn::refc_obj<mirn::i_netmt_connect_sink> final_sink = cs->make_connect_sink(sink);
        // The sinks nest: tcp_connect reports to the TLS starter, which runs the handshake and
        // reports to final_sink, from which cs receives the transport or the failure. Only the
        // strict starter is given the anchors and the expected name "localhost".
        mirn::tcp_connect(strict ? mirn::netmt_strict_ssl_timeout_wrapped(mirn::scheduler_pool(), 10000, final_sink,
                                                                          anchors, "localhost")
                                 : mirn::netmt_fake_ssl_if_available_timeout_wrapped(mirn::scheduler_pool(), 10000,
                                                                                     final_sink),
                          "localhost", port);
        // From here the connection attempt alone holds the sink, while this function waits on cs.
        final_sink.reset();
        mirn::object<rptTransport> tr;
        try {
            tr = cs->wait_transport();
        } catch (const mirn::exception &e) {
            return e.description();
        }
        // The recorded bytes accumulate, so the later check expects "hello echo" and not just "
        // echo".
        if (!raw->wait_for([&] { return raw->bytes == "hello"; }))
            return "no greeting";
        tr->send(mirn::netbuf::from_string(" echo"));
        const bool echoed = raw->wait_for([&] { return raw->bytes == "hello echo"; });
        tr->disconnect();
        // Lets the disconnect reach the sink before the sink and transport are released. The
        // result is ignored, because the outcome was already settled by the echo.
        raw->wait_for([&] { return raw->broken_count == 1; });
        return echoed ? "connected" : "no echo: " + raw->bytes;
    }

    std::unique_ptr<ssl_test::system_root> root;
    mirn::syscert_ctx anchors;
};

TEST_F(RelayTlsE2E, StrictTakesOnlyTheCasLocalhostLeafPermissiveTakesAll)
{
    struct row {
        const char *leaf;
        const char *strict_failure; // null: connects
    };
    // Each refused leaf fails for a different reason: "wronghost" on its name, "selfsigned" on its
    // signature. The expected text need only occur within the description.
    for (const row &r : {row{"localhost", nullptr},
                         row{"wronghost", "The certificate Common Name (CN) does not match with the expected CN"},
                         row{"selfsigned", "The certificate is not correctly signed by the trusted CA"}}) {
        SCOPED_TRACE(r.leaf);
        tls_peer peer(r.leaf, "hello");
        ASSERT_GT(peer.port, 0);
        const std::string strict = attempt(peer.port, true);
        if (r.strict_failure)
            EXPECT_NE(strict.find(r.strict_failure), std::string::npos) << strict;
        else
            EXPECT_EQ(strict, "connected");
        // Uses the same peer again, so a leaf that strict refused must still connect here, and the
        // peer has to outlive the refused handshake.
        EXPECT_EQ(attempt(peer.port, false), "connected");
    }
}

} // namespace
