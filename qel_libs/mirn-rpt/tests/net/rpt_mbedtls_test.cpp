// The relay TLS filter: sessions over in-memory relay transports, and the
// byte-buffer SSLFilter made by mbedtls_create_filter.
#include "ssl_test_support.h"
#include "../support/test_helpers.h"
#include "../support/global_lock.h"

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/net/rpt_mbedtls.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using mirn::mbedtls_ctx;
using mirn::netbuf;
using mirn::object;
using mirn::rptMBEDTLS;
using mirn::SSLFilter;
using ssl_test::pki;

netbuf bytes(const std::string &text)
{
    netbuf b;
    b.append(text);
    return b;
}

using mirn_test::pattern;

// A relay transport that keeps what it is given (the tests run on one
// thread).
class wire : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        // Tested before anything is stored or counted, so a refused send leaves no trace in sent
        // or sends.
        if (fail_sends)
            throw mirn::exception("wire refuses");
        sent += data.to_string();
        ++sends;
    }
    void disconnect() override { ++disconnects; }
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override { ++no_delays; }
    // A fixed value by which the test recognises that the filter passes this call down; ioctl()
    // echoes its request for the same reason.
    int64_t last_received() override { return 4711; }
    void ioctl(const std::string &request, std::string &answer) override { answer = "re:" + request; }

    std::string take()
    {
        std::string out;
        // The swap leaves sent empty, so bytes are delivered to the other side once and an empty
        // result means that nothing new was written.
        out.swap(sent);
        return out;
    }
    std::string sent;
    int sends = 0, disconnects = 0, no_delays = 0;
    bool fail_sends = false;
};

class upper : public rptTransportSink {
public:
    const std::string &obj_tag() override { return tag; }
    void received(const netbuf &data) override
    {
        got += data.to_string();
        events.push_back("data");
    }
    void broken() override
    {
        ++broken_count;
        events.push_back("broken");
    }
    void queue_empty() override
    {
        ++empties;
        events.push_back("empty");
    }
    std::string tag = "UP ";
    std::string got;
    // Keeps the order between different callbacks, which the separate counters cannot show.
    std::vector<std::string> events;
    int broken_count = 0, empties = 0;
};

object<mbedtls_ctx> server_ctx(const pki &p, const std::string &leaf = "localhost")
{
    object<mbedtls_ctx> c(new mbedtls_ctx);
    // The server asks for no client certificate, so verification happens on the client's side
    // alone.
    c->set_verify_peer(false);
    c->use_cert(p.cert(leaf), p.key(leaf), "");
    return c;
}

// A client that trusts `anchor` only and checks no host name.
object<mbedtls_ctx> client_ctx(const std::string &anchor)
{
    object<mbedtls_ctx> c(new mbedtls_ctx);
    c->set_verify_peer(true);
    c->use_trusted_ca(anchor, "");
    return c;
}

// Two filters over two wires; pump() carries records until both are quiet.
struct filter_pair {
    explicit filter_pair(object<mbedtls_ctx> cctx, object<mbedtls_ctx> sctx)
        : cup(new upper), sup(new upper), cwire(new wire), swire(new wire),
          client(new rptMBEDTLS(object<rptTransportSink>(cup), cctx, false)),
          server(new rptMBEDTLS(object<rptTransportSink>(sup), sctx, true))
    {}
    // Takes both directions before delivering either, so an answer produced in this round travels
    // in the next. The limit of 50 rounds ends an exchange that never falls quiet; the checks
    // after the call then show what is missing.
    void pump()
    {
        for (int round = 0; round < 50; ++round) {
            const std::string c2s = cwire.raw()->take(), s2c = swire.raw()->take();
            if (c2s.empty() && s2c.empty())
                return;
            if (!c2s.empty())
                server->received(bytes(c2s));
            if (!s2c.empty())
                client->received(bytes(s2c));
        }
    }
    // Members are initialised in this order: the filters are built from the upper sinks, so those
    // have to stand first. The wires are attached later, by start().
    object<upper> cup, sup;
    object<wire> cwire, swire;
    object<rptMBEDTLS> client, server;
};

TEST(RptMbedtls, ClientHelloAtStartAndEarlyPlaintextAfterHandshake)
{
    const pki &p = pki::ec();
    ASSERT_TRUE(p.ok());
    // The client trusts the self-signed leaf as its only anchor.
    filter_pair f(client_ctx(p.cert("selfsigned")), server_ctx(p, "selfsigned"));
    // Starting the server writes nothing, because in TLS the client speaks first.
    f.server->start(object<rptTransport>(f.swire));
    EXPECT_EQ(f.swire.raw()->sends, 0);
    // Plaintext given before the transport and the handshake waits.
    f.client->send(bytes("first "));
    EXPECT_EQ(f.cwire.raw()->sends, 0);
    f.client->start(object<rptTransport>(f.cwire));
    // An ASSERT, since the next line reads the first byte and needs the string to be filled.
    ASSERT_FALSE(f.cwire.raw()->sent.empty());
    EXPECT_EQ(f.cwire.raw()->sent[0], '\x16'); // a handshake record
    f.client->send(bytes("second"));
    EXPECT_FALSE(f.client->handshake_done());
    f.pump();

    ASSERT_TRUE(f.client->handshake_done());
    EXPECT_EQ(f.client->state(), rptMBEDTLS::established);
    EXPECT_EQ(f.server->state(), rptMBEDTLS::established);
    // Both pieces were given before the handshake ended, one before start() and one after it; they
    // must arrive complete and in order.
    EXPECT_EQ(f.sup.raw()->got, "first second");
    // The server had nothing pending: one queue_empty at completion.
    ASSERT_FALSE(f.sup.raw()->events.empty());
    EXPECT_EQ(f.sup.raw()->events.front(), "empty");

    // A TLS record carries at most 16384 bytes of plaintext, so 200000 bytes need at least 13
    // records and the receiver has to join them.
    const std::string big = pattern(200000);
    const int empties = f.sup.raw()->empties;
    f.server->send(bytes(big));
    // The sender's sink hears queue_empty within send() itself, before pump() has carried anything
    // to the client.
    EXPECT_EQ(f.sup.raw()->empties, empties + 1);
    f.pump();
    EXPECT_EQ(f.cup.raw()->got, big);
    // A sum of 0 means that neither side was told of a break.
    EXPECT_EQ(f.cup.raw()->broken_count + f.sup.raw()->broken_count, 0);

    EXPECT_EQ(f.client->last_received(), 4711);
    std::string answer;
    f.client->ioctl("q", answer);
    EXPECT_EQ(answer, "re:q");
    f.client->no_delay();
    EXPECT_EQ(f.cwire.raw()->no_delays, 1);
}

TEST(RptMbedtls, FailuresCloseOnceOnBothSides)
{
    const pki &p = pki::ec();
    ASSERT_TRUE(p.ok());
    enum class fault { wrong_certificate, lower_send_fails, disconnect_from_above, broken_from_below };
    // However the session ends, the same final state is expected: closed, one broken() to the sink
    // above and one disconnect() to the wire below.
    for (fault kind : {fault::wrong_certificate, fault::lower_send_fails, fault::disconnect_from_above,
                       fault::broken_from_below}) {
        SCOPED_TRACE(int(kind));
        // Verification fails for the wrong-certificate case only.
        const std::string anchor = kind == fault::wrong_certificate ? p.cert("selfsigned") : p.ca();
        filter_pair f(client_ctx(anchor), server_ctx(p));
        f.server->start(object<rptTransport>(f.swire));
        f.client->start(object<rptTransport>(f.cwire));
        // The other three faults strike an established session. With the wrong certificate the
        // handshake is the thing that fails, so its records are pumped in the switch.
        if (kind != fault::wrong_certificate) {
            f.pump();
            ASSERT_EQ(f.client->state(), rptMBEDTLS::established);
        }
        switch (kind) {
        case fault::wrong_certificate:
            f.pump();
            break;
        case fault::lower_send_fails:
            // Set once the handshake is complete, so the failure hits application data. It
            // surfaces as an exception from send(), not just as a broken() call.
            f.cwire.raw()->fail_sends = true;
            try {
                f.client->send(bytes("x"));
                ADD_FAILURE() << "send did not throw";
            } catch (const mirn::exception &e) {
                EXPECT_NE(e.description().find("flush"), std::string::npos) << e.description();
            }
            break;
        case fault::disconnect_from_above:
            f.client->disconnect();
            // The repeated call must add neither a second broken() nor a second disconnect(); both
            // counts are checked below.
            f.client->disconnect();
            break;
        case fault::broken_from_below:
            // The filter still calls disconnect() on the wire, even though the report of the break
            // came from below.
            f.client->broken();
            break;
        }
        // Also true after a refused certificate: it says that the handshake is over, not that it
        // succeeded. The state tells the two apart.
        EXPECT_TRUE(f.client->handshake_done());
        EXPECT_EQ(f.client->state(), rptMBEDTLS::closed);
        EXPECT_EQ(f.cup.raw()->broken_count, 1);
        EXPECT_EQ(f.cwire.raw()->disconnects, 1);
        try {
            f.client->send(bytes("late"));
            ADD_FAILURE() << "send after close did not throw";
        } catch (const mirn::exception &e) {
            EXPECT_NE(e.description().find("flush"), std::string::npos) << e.description();
        }
        EXPECT_THROW(f.client->set_sink(object<rptTransportSink>(f.cup)), mirn::exception);
        EXPECT_THROW(f.client->last_received(), mirn::exception);
        // Unlike send(), set_sink() and last_received() on a closed filter, this call returns
        // quietly.
        f.client->no_delay();
        // Checked again because the late calls above must not report or close a second time.
        EXPECT_EQ(f.cup.raw()->broken_count, 1);
        EXPECT_EQ(f.cwire.raw()->disconnects, 1);
        EXPECT_EQ(f.sup.raw()->got, "");
    }
}

TEST(RptMbedtls, ServerNeverStartedSendsNothing)
{
    const pki &p = pki::ec();
    ASSERT_TRUE(p.ok());
    object<upper> up(new upper);
    object<wire> w(new wire);
    {
        object<rptMBEDTLS> server(new rptMBEDTLS(object<rptTransportSink>(up), server_ctx(p), true));
        server->start(object<rptTransport>(w));
        EXPECT_THROW(server->set_sink(object<rptTransportSink>()), mirn::exception);
        // Closing before a client hello has come must still tell both neighbours, but without
        // putting a TLS record on the wire.
        server->disconnect();
    }
    // Checked after the block so that the filter's destructor is covered: it must not send,
    // disconnect or report a break again.
    EXPECT_EQ(w.raw()->sends, 0);
    EXPECT_EQ(w.raw()->disconnects, 1);
    EXPECT_EQ(up.raw()->broken_count, 1);
}

// Carries take_output() of each filter to the other's received() until
// both are quiet; returns the plaintext the server received meanwhile.
std::string run_handshake(const object<SSLFilter> &client, const object<SSLFilter> &server)
{
    std::string at_server;
    for (int round = 0; round < 20; ++round) {
        // As in pump(), both outputs are taken first, and two empty buffers end the loop. The
        // bound of 20 rounds keeps a stalled handshake from hanging the test.
        netbuf c2s = client->take_output(), s2c = server->take_output();
        if (c2s.empty() && s2c.empty())
            break;
        if (!c2s.empty())
            at_server += server->received(c2s).to_string();
        if (!s2c.empty()) {
            // The server sends no application data during the handshake, so plaintext coming out
            // here would be an error.
            EXPECT_TRUE(client->received(s2c).empty());
        }
    }
    return at_server;
}

TEST(SslFilter, CarriesRecordsAsBuffers)
{
    const pki &p = pki::ec();
    ASSERT_TRUE(p.ok());
    object<mbedtls_ctx> cctx(new mbedtls_ctx);
    cctx->set_verify_peer(true);
    // Unlike client_ctx(), this names a host, so the server's certificate has to match "localhost"
    // as well as chain to the CA.
    cctx->use_trusted_ca(p.ca(), "localhost");
    object<SSLFilter> server = mirn::mbedtls_create_filter(server_ctx(p), true, "SRV ");
    object<SSLFilter> client = mirn::mbedtls_create_filter(cctx, false, "CLI ");
    EXPECT_TRUE(server->take_output().empty());
    EXPECT_FALSE(client->handshake_done());

    // Plaintext before the handshake completes comes out after it.
    netbuf early = client->send(bytes("early"));
    EXPECT_FALSE(early.empty()); // the client hello, nothing more
    // received() returns decrypted plaintext only, so it is empty here. The server's handshake
    // answer waits for take_output(), which run_handshake() calls next.
    EXPECT_TRUE(server->received(early).empty());
    // The early plaintext leaves right after the client's last flight.
    EXPECT_EQ(run_handshake(client, server), "early");
    ASSERT_TRUE(client->handshake_done());
    ASSERT_TRUE(server->handshake_done());

    const std::string big = pattern(150000);
    // The 150000 bytes need at least 10 records; one send() returns them in a single buffer and
    // one received() decrypts them all.
    EXPECT_EQ(server->received(client->send(bytes(big))).to_string(), big);
    EXPECT_EQ(client->received(server->send(bytes("back"))).to_string(), "back");
}

TEST(SslFilter, FailedVerificationIsDoneButThrows)
{
    const pki &p = pki::ec();
    ASSERT_TRUE(p.ok());
    object<SSLFilter> server = mirn::mbedtls_create_filter(server_ctx(p), true, "SRV ");
    object<SSLFilter> client = mirn::mbedtls_create_filter(client_ctx(p.cert("selfsigned")), false, "CLI ");
    // Created before any records are exchanged, so that it is in place when the verification
    // failure is logged.
    ssl_test::log_capture log;
    // The hello is available without a send(), since the client filter starts its handshake on its
    // own.
    netbuf c2s = client->take_output();
    server->received(c2s);
    netbuf s2c = server->take_output();
    // The client refuses the server's certificate: the call that fails
    // already reports the closed filter.
    EXPECT_THROW(client->received(s2c), mirn::exception);
    // A failed handshake also counts as done, so a caller cannot take this flag as proof of a
    // usable session; the next send() throws.
    EXPECT_TRUE(client->handshake_done());
    try {
        client->send(bytes("x"));
        ADD_FAILURE() << "no exception";
    } catch (const mirn::exception &e) {
        EXPECT_NE(e.description().find("check_error"), std::string::npos) << e.description();
    }
    EXPECT_FALSE(log.matching("mbedTLS").empty()) << log.all();
}

} // namespace
