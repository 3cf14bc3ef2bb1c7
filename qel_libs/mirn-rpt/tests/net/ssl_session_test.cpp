// TLS sessions over a raw transport whose far end is the engine's server,
// the system anchors and the TLS starters.
#include "ssl_test_support.h"
#include "../support/test_helpers.h"

#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/net/ssl_session.h>
#include <mirn-rpt/net/ssl_starters.h>
#include <mirn-rpt/net/syscert.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using mirn::refc_obj;
using ssl_test::memory_link;
using ssl_test::pki;
using ssl_test::recording_sink;
using ssl_test::server_end;

using mirn_test::pattern;

mirn::ssl_configuration_common default_settings()
{
    mirn::ssl_configuration_common s;
    s.min_version = 1;
    s.ciphers = mirn::openssl_ciphers_default;
    // The length leaves out the terminating zero.
    s.ciphers_length = std::strlen(mirn::openssl_ciphers_default);
    return s;
}

// For tests about the session itself: any leaf will do, even the self-signed one.
refc_obj<mirn::i_ssl_context> permissive() { return mirn::create_ssl_context_client_with_no_certificate_checking(default_settings()); }

// The block after the CA cannot be parsed, so each load from this bundle also has to step over a
// bad entry.
std::string bundle_of(const pki &p) { return p.ca() + ssl_test::garbage_block(); }

class SslSession : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        ASSERT_TRUE(pki::ec().ok());
        counted::SetUp();
    }

    // One connection through `connect_sink` to a server presenting `leaf`.
    struct run {
        std::shared_ptr<server_end> server;
        refc_obj<memory_link> link;
        refc_obj<recording_sink> sink;
    };
    run start(const std::string &leaf, const std::function<refc_obj<mirn::i_netmt_connect_sink>(
                                           const refc_obj<mirn::i_netmt_connect_sink> &)> &wrap,
              const std::function<void(server_end &, memory_link &)> &knobs = {})
    {
        run r;
        r.server = std::make_shared<server_end>(pki::ec().cert(leaf), pki::ec().key(leaf));
        r.link = refc_obj<memory_link>(new memory_link(r.server));
        r.sink = refc_obj<recording_sink>(new recording_sink);
        // Applied before connect(), which starts the traffic; a knob turned later could miss the
        // handshake.
        if (knobs)
            knobs(*r.server, *r.link.get());
        // The sink counts its own references, so a second handle can be made from the plain
        // pointer. wrap puts the TLS layer between this sink and the raw link.
        r.link->connect(wrap(refc_obj<mirn::i_netmt_connect_sink>(r.sink.get())));
        return r;
    }
    // Closes a connection that came up and waits for the sink to hear of it. After a failed
    // handshake there is no current transport and nothing to do.
    static void finish(run &r)
    {
        if (auto t = r.sink->current()) {
            t->disconnect();
            r.sink->wait_error();
        }
    }
};

TEST_F(SslSession, ReportsOnceAfterTheHandshakeAndCarriesPlaintext)
{
    run r = start("selfsigned", [](const refc_obj<mirn::i_netmt_connect_sink> &s) {
        return mirn::start_ssl_session(s, permissive(), mirn::ssl_session_options());
    }, [](server_end &server, memory_link &) { server.greeting = "sent with the Finished"; });
    ASSERT_TRUE(r.sink->wait_outcome());
    EXPECT_EQ(r.sink->connects, 1);
    EXPECT_EQ(r.sink->failures, 0);
    refc_obj<mirn::i_netmt_transport> tls = r.sink->current();
    ASSERT_TRUE(tls);
    // The caller is given the session as its transport, not the raw link under it.
    EXPECT_NE(static_cast<void *>(tls.get()), static_cast<void *>(r.link.get()));

    // Records that came with the server's last handshake message arrive
    // right after connected(), with no send of ours.
    EXPECT_EQ(r.sink->data_at_connect, 0u);
    // The greeting is 22 characters long, which is also the offset of all echoed data below.
    ASSERT_TRUE(r.sink->wait_bytes(22));
    EXPECT_EQ(r.sink->received_text(), "sent with the Finished");

    // A TLS record carries at most 16384 bytes, so this text needs at least 19 records each way
    // and tests both splitting and joining.
    const std::string big = pattern(300000);
    mirn::netbuf b = mirn::netbuf::from_string(big);
    tls->send(b);
    ASSERT_TRUE(r.sink->wait_bytes(22 + big.size()));
    EXPECT_EQ(r.sink->received_text(), "sent with the Finished" + big);

    std::string answer;
    // The session does not answer this itself: the raw link's reply, marked with "link:", comes
    // back unchanged.
    tls->ioctl("tcpip::get_dst", answer);
    EXPECT_EQ(answer, "link:tcpip::get_dst");
    // Session and raw link share one executor, so their callbacks run in the same context.
    EXPECT_EQ(tls->get_executor().context, r.link->get_executor().context);
    finish(r);
    EXPECT_EQ(r.sink->connects, 1);
}

TEST_F(SslSession, StrictAndPermissiveContextsAgainstEveryLeaf)
{
    // Set up before anything asks for the anchors, since they are read at the first use and not
    // when the holder is made.
    ssl_test::system_root root(bundle_of(pki::ec()));
    mirn::syscert_ctx anchors;
    struct leaf_case {
        const char *leaf;
        bool strict;
        const char *failure; // null: connects
    };
    const leaf_case cases[] = {
        {"localhost", true, nullptr},
        {"expired", true, "The certificate validity has expired"},
        {"selfsigned", true, "The certificate is not correctly signed by the trusted CA"},
        {"wronghost", true, "The certificate Common Name (CN) does not match with the expected CN"},
        {"localhost", false, nullptr},
        {"expired", false, nullptr},
        {"selfsigned", false, nullptr},
        {"wronghost", false, nullptr},
    };
    for (const leaf_case &c : cases) {
        SCOPED_TRACE(std::string(c.leaf) + (c.strict ? " strict" : " permissive"));
        run r = start(c.leaf, [&](const refc_obj<mirn::i_netmt_connect_sink> &s) {
            // The name to check is "localhost" for all the leaves, so "wronghost" has a good
            // signature and fails on the name alone. The permissive starter takes neither anchors
            // nor a name and accepts all four.
            return c.strict ? mirn::netmt_strict_ssl(s, anchors, "localhost") : mirn::netmt_fake_ssl_if_available(s);
        }, [](server_end &server, memory_link &) { server.greeting = "early bytes"; });
        ASSERT_TRUE(r.sink->wait_outcome());
        if (!c.failure) {
            EXPECT_EQ(r.sink->connects, 1);
            finish(r);
            continue;
        }
        EXPECT_EQ(r.sink->connects, 0);
        EXPECT_EQ(r.sink->failures, 1);
        EXPECT_NE(r.sink->failure.find("error from 'mbedtls_ssl_handshake_step': X509 - Certificate verification failed"),
                  std::string::npos) << r.sink->failure;
        EXPECT_NE(r.sink->failure.find(std::string("; hostname=localhost; ") + c.failure), std::string::npos)
            << r.sink->failure;
        // Nothing of the server's reached the caller, and the raw link closed.
        EXPECT_EQ(r.sink->received_text(), "");
        // The raw link may close a little after the failure was reported, hence the repeated
        // check.
        EXPECT_TRUE(net_test::eventually([&] { return r.link->disconnects.load() == 1; }));
    }
}

TEST_F(SslSession, AnchorsWithoutTheIssuerFailEveryVerifiedHandshake)
{
    // The bundle holds another CA only, then nothing at all.
    for (const std::string &bundle : {pki::rsa().ca(), std::string()}) {
        // Made anew for each bundle, together with the holder: a holder keeps the anchors of its
        // first load.
        ssl_test::system_root root(bundle);
        mirn::syscert_ctx anchors;
        run r = start("localhost", [&](const refc_obj<mirn::i_netmt_connect_sink> &s) {
            return mirn::netmt_strict_ssl(s, anchors, "localhost");
        });
        ASSERT_TRUE(r.sink->wait_outcome());
        EXPECT_EQ(r.sink->failures, 1);
        EXPECT_NE(r.sink->failure.find("; hostname=localhost"), std::string::npos) << r.sink->failure;
    }
}

// A set-up failure inside connected() still reaches the caller, once, and
// closes the raw link.
TEST_F(SslSession, SetupFailureReachesTheCallerOnce)
{
    ssl_test::system_root root(bundle_of(pki::ec()));
    mirn::syscert_ctx anchors;
    const std::string too_long(300, 'h'); // Mbed TLS takes host names up to 255 bytes
    run r = start("localhost", [&](const refc_obj<mirn::i_netmt_connect_sink> &s) {
        // The starter takes the long name without complaint; it is refused only once the raw link
        // has connected and the session is being set up.
        return mirn::netmt_strict_ssl(s, anchors, too_long);
    });
    ASSERT_TRUE(r.sink->wait_outcome());
    EXPECT_TRUE(net_test::eventually([&] { return r.link->disconnects.load() == 1; }));
    // Lets go of the test's handle on the link, so the session has no one left to keep it. A count
    // of 1 on the sink then means that only the test holds it and no later callback can come,
    // which makes the numbers below final.
    r.link.reset();
    EXPECT_TRUE(net_test::eventually([&] { return r.sink.raw()->reference_count() == 1; }));
    EXPECT_EQ(r.sink->connects, 0);
    EXPECT_EQ(r.sink->failures, 1);
    // rfind with position 0 tests for a prefix: the text must start with this error.
    EXPECT_EQ(r.sink->failure.rfind("error from 'mbedtls_ssl_set_hostname': ", 0), 0u) << r.sink->failure;
}

TEST_F(SslSession, PeerClosingMidHandshakeFailsOnce)
{
    run r = start("localhost", [](const refc_obj<mirn::i_netmt_connect_sink> &s) {
        // The link closes as soon as the first handshake records arrive, so the session has to
        // pass on the link's own reason.
        return mirn::start_ssl_session(s, permissive(), mirn::ssl_session_options());
    }, [](server_end &, memory_link &link) { link.close_on_first_records = true; });
    ASSERT_TRUE(r.sink->wait_outcome());
    // Wait until the session is gone: no second outcome can come after that.
    r.link.reset();
    EXPECT_TRUE(net_test::eventually([&] { return r.sink.raw()->reference_count() == 1; }));
    EXPECT_EQ(r.sink->failures, 1);
    EXPECT_EQ(r.sink->connects, 0);
    EXPECT_EQ(r.sink->failure, "remote closed");
}

TEST_F(SslSession, DisconnectSendsNoCloseNotifyAndPeerCloseEndsTheSession)
{
    {
        run r = start("localhost", [](const refc_obj<mirn::i_netmt_connect_sink> &s) {
            return mirn::start_ssl_session(s, permissive(), mirn::ssl_session_options());
        });
        ASSERT_TRUE(r.sink->wait_outcome());
        mirn::netbuf b = mirn::netbuf::from_string("ping");
        r.sink->current()->send(b);
        ASSERT_TRUE(r.sink->wait_bytes(4));
        // Taken after the echo came back, so it covers the records of "ping". The check above 0
        // proves that the counter works; an equal value after disconnect() proves that no closing
        // alert was sent.
        const size_t sent = r.link->sent_after_handshake.load();
        EXPECT_GT(sent, 0u);
        r.sink->current()->disconnect();
        ASSERT_TRUE(r.sink->wait_error());
        EXPECT_EQ(r.sink->error_text, "disconnect");
        EXPECT_EQ(r.link->sent_after_handshake.load(), sent);
    }
    {
        run r = start("localhost", [](const refc_obj<mirn::i_netmt_connect_sink> &s) {
            // Here the server echoes the text and then sends its closing alert. The data must be
            // delivered before the end is reported, and the end only once.
            return mirn::start_ssl_session(s, permissive(), mirn::ssl_session_options());
        }, [](server_end &server, memory_link &) { server.close_notify_after_data = true; });
        ASSERT_TRUE(r.sink->wait_outcome());
        mirn::netbuf b = mirn::netbuf::from_string("last words");
        r.sink->current()->send(b);
        ASSERT_TRUE(r.sink->wait_error());
        EXPECT_EQ(r.sink->received_text(), "last words");
        EXPECT_EQ(r.sink->error_text, "SSL connection closed");
        EXPECT_EQ(r.sink->errors, 1);
    }
}

// The handshake on a pool thread: records that arrive in many small pieces
// during the hand-back are neither lost nor reordered.
TEST_F(SslSession, HandshakeExecutorLosesAndReordersNothing)
{
    const std::string greeting = pattern(200000);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        mirn::ssl_session_options options;
        // The handshake runs on the pool and the session then returns to the link's executor;
        // records keep coming during that change.
        options.handshake_executor = mirn::scheduler_pool();
        run r = start("localhost", [&](const refc_obj<mirn::i_netmt_connect_sink> &s) {
            return mirn::start_ssl_session(s, permissive(), options);
        }, [&](server_end &server, memory_link &link) {
            server.greeting = greeting;
            // Gives pieces of 97, 398, 699, 1000 and 1301 bytes over the five rounds, so the
            // record borders fall in different places each time.
            link.delivery_chunk = 97 + round * 301;
        });
        ASSERT_TRUE(r.sink->wait_outcome());
        ASSERT_EQ(r.sink->connects, 1);
        ASSERT_TRUE(r.sink->wait_bytes(greeting.size()));
        // Compared inside EXPECT_TRUE so that a failure does not print 200000 characters twice.
        EXPECT_TRUE(r.sink->received_text() == greeting);
        mirn::netbuf b = mirn::netbuf::from_string("after");
        r.sink->current()->send(b);
        // The 5 bytes are the echo of "after", which must follow the whole greeting.
        ASSERT_TRUE(r.sink->wait_bytes(greeting.size() + 5));
        EXPECT_TRUE(r.sink->received_text() == greeting + "after");
        finish(r);
    }
}

TEST_F(SslSession, ObjTagFollowsTheCopyFlag)
{
    // The flag is a function pointer for the whole process, so it is put back at the end.
    auto *saved = mirn_rpt_flag_2018_11_12_copy_obj_tag_string;
    for (bool copy : {false, true}) {
        SCOPED_TRACE(copy);
        // The plus sign turns each lambda into a plain function pointer, which gives both branches
        // the same type.
        mirn_rpt_flag_2018_11_12_copy_obj_tag_string = copy ? +[] { return true; } : +[] { return false; };
        refc_obj<recording_sink> user(new recording_sink("USER "));
        refc_obj<mirn::i_netmt_connect_sink> connect =
            mirn::start_ssl_session(refc_obj<mirn::i_netmt_connect_sink>(user.get()), permissive(), {});
        // Renamed after the connect sink was made: with the copy it still shows the old tag,
        // without it the sink's present one.
        user->set_tag("RENAMED ");
        EXPECT_EQ(connect->obj_tag(), copy ? "USER " : "RENAMED ");

        auto server = std::make_shared<server_end>(pki::ec().cert("localhost"), pki::ec().key("localhost"));
        refc_obj<memory_link> link(new memory_link(server));
        link->connect(connect);
        ASSERT_TRUE(user->wait_outcome());
        // The session is both the caller's transport and the sink of the raw link, and the tag is
        // read from the sink side.
        auto *session = dynamic_cast<mirn::i_netmt_sink *>(user->current().get());
        ASSERT_NE(session, nullptr);
        if (copy) {
            EXPECT_EQ(session->obj_tag().rfind("USER.MBEDSSL.", 0), 0u) << session->obj_tag();
        } else {
            // The user's sink is installed when the caller's connected() returns.
            EXPECT_TRUE(net_test::eventually([&] { return session->obj_tag() == "RENAMED "; }));
        }
        // Once it passed the connection on, the connect sink holds no caller.
        EXPECT_EQ(connect->obj_tag(), copy ? "USER " : "");
        user->current()->disconnect();
        ASSERT_TRUE(user->wait_error());
    }
    mirn_rpt_flag_2018_11_12_copy_obj_tag_string = saved;
}

TEST_F(SslSession, StartersLogTheirModeAndTheStagedTimeOutBoundsTheHandshake)
{
    ssl_test::system_root root(bundle_of(pki::ec()));
    mirn::syscert_ctx anchors;
    ssl_test::log_capture log;
    const mirn::executor timer = mirn::scheduler_pool();
    using wrapper = std::function<refc_obj<mirn::i_netmt_connect_sink>(const refc_obj<mirn::i_netmt_connect_sink> &)>;
    struct starter_case {
        const char *name;
        // Given a time-out in milliseconds, returns the wrapper for start(). The inner lambda
        // takes ms by value because the parameter is gone by the time it runs; timer and anchors
        // are locals of the test and outlive it.
        std::function<wrapper(long long)> starter;
        const char *log_line;
    };
    const starter_case cases[] = {
        {"permissive",
         [&](long long ms) -> wrapper {
             return [&, ms](const auto &s) { return mirn::netmt_fake_ssl_if_available_timeout_wrapped(timer, ms, s); };
         },
         "mbedTLS: permissive SSL"},
        {"strict",
         [&](long long ms) -> wrapper {
             return [&, ms](const auto &s) {
                 return mirn::netmt_strict_ssl_timeout_wrapped(timer, ms, s, anchors, "localhost");
             };
         },
         "mbedTLS: strict SSL for [localhost]"},
    };
    for (const starter_case &c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Ten seconds leave the handshake ample time, so the time-out must stay silent here.
            run r = start("localhost", c.starter(10000));
            ASSERT_TRUE(r.sink->wait_outcome());
            EXPECT_EQ(r.sink->connects, 1) << r.sink->failure;
            finish(r);
        }
        {
            // A server that never answers: the time-out, armed when the raw
            // link connected, ends the handshake.
            run r = start("localhost", c.starter(300), [](server_end &, memory_link &link) { link.swallow = true; });
            ASSERT_TRUE(r.sink->wait_outcome());
            EXPECT_EQ(r.sink->failures, 1);
            EXPECT_EQ(r.sink->failure, "connection timeout");
            // The time-out cuts the raw link under the handshake itself, once;
            // the session has nobody left to tell.
            EXPECT_TRUE(net_test::eventually([&] { return r.link->disconnects.load() == 1; }));
            EXPECT_EQ(r.link->disconnects.load(), 1);
            EXPECT_EQ(r.sink->failures, 1);
        }
        mirn::errlog::wait_for_flush();
        // Each starter ran twice, once connecting and once timing out, and has to log its mode for
        // both.
        EXPECT_EQ(log.matching(c.log_line).size(), 2u) << log.all();
    }
}

TEST(SystemAnchors, LoadOncePerHolderEvenFromTwoThreads)
{
    net_test::library();
    ASSERT_TRUE(pki::ec().ok() && pki::rsa().ok());
    // Two good certificates around a bad block: one load logs "loaded 2" and one parse error, and
    // the bad entry must not stop the second CA from being read.
    ssl_test::system_root root(pki::ec().ca() + ssl_test::garbage_block() + pki::rsa().ca());
    ssl_test::log_capture log;
    mirn::syscert_ctx anchors;
    // A copy shares the holder's store, so the two threads below race for the same single load.
    mirn::syscert_ctx copy = anchors;
    refc_obj<mirn::i_ssl_system_certificates> a, b;
    std::thread t1([&] { a = anchors.get(); });
    std::thread t2([&] { b = copy.get(); });
    t1.join();
    t2.join();
    ASSERT_TRUE(a);
    EXPECT_TRUE(a == b);
    EXPECT_TRUE(anchors.get() == a);
    // Another holder loads again.
    mirn::syscert_ctx other;
    // A holder made on its own has its own store and reads the bundle again. That makes two loads
    // in all, hence two of each log line below.
    EXPECT_FALSE(other.get() == a);
    mirn::errlog::wait_for_flush();
    EXPECT_EQ(log.matching("loaded 2 system SSL certificates").size(), 2u) << log.all();
    EXPECT_EQ(log.matching("mbedTLS: error loading certificate: error from 'mbedtls_x509_crt_parse_der'").size(), 2u)
        << log.all();
}

TEST(SystemAnchors, UnreadableBundleThrowsAndCachesNothing)
{
    net_test::library();
    // Leaves the bundle file out altogether, so reading it fails.
    ssl_test::system_root root("", false);
    mirn::syscert_ctx anchors;
    try {
        anchors.get();
        FAIL() << "no bundle, yet anchors";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "SecTrustCopyAnchorCertificates: 2");
    }
    // The same holder is asked again once the file exists. Had it remembered the failure, this
    // second get() would throw too.
    std::filesystem::create_directories(root.dir() + "/etc/ssl/certs");
    std::ofstream(root.dir() + "/etc/ssl/certs/ca-certificates.crt") << pki::ec().ca();
    EXPECT_TRUE(anchors.get());
}

TEST(SystemAnchors, EmptyHostNameIsRefused)
{
    net_test::library();
    ssl_test::system_root root(pki::ec().ca());
    mirn::syscert_ctx anchors;
    try {
        // Refused while the context is being made, before there is any connection.
        anchors.get()->create_context("", 0, default_settings());
        FAIL() << "an empty host name was taken";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "Cannot use empty hostname for X509 check");
    }
    try {
        std::string host;
        // The starter throws straight to its caller for this name, unlike the overlong one above,
        // which is reported to the sink after connecting. No link is needed here.
        mirn::netmt_strict_ssl(refc_obj<mirn::i_netmt_connect_sink>(new recording_sink), anchors, host);
        FAIL() << "the strict starter took an empty host name";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "Cannot use empty hostname for X509 check");
    }
}

} // namespace
