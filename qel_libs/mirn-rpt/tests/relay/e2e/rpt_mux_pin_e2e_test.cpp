// The multiplexer's internal mode against the stand-in relay: the pinned
// server certificate of the inner TLS session on first contact and later,
// its upgrade by signature, secure and plain ECHO, and the relays that must
// fail. Outer TLS is the permissive client the internal mode runs over.
#include "../../net/ssl_test_support.h"
#include "../../support/temp_dir.h"

#include <mirn-rpt/net/ssl_starters.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/relay/key_cs.h>
#include <mirn-rpt/relay/netmt_2_tr.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include "relay_sim_support.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;
using relay_e2e::mux_sink;
using relay_e2e::relay_sim;

class MuxPinE2E : public net_test::counted {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("mux-pin-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        setenv("HOME", root.c_str(), 1);
        certs = root + "/certs";
        std::filesystem::create_directories(certs);
        // Makes the inner session's certificates, keys and signatures in certs. The outer TLS uses
        // the separate localhost certificate of ssl_test::pki.
        mirn::process maker("/usr/bin/python3", std::vector<std::string>{MIRN_RELAY_CERTS, certs});
        long long code = -1;
        ASSERT_TRUE(maker.wait(60, &code));
        ASSERT_EQ(code, 0);
        ASSERT_TRUE(ssl_test::pki::ec().ok());
        counted::SetUp();
    }
    void TearDown() override
    {
        if (mux.raw())
            mux->disconnect();
        mux = {};
        counted::TearDown();
        unsetenv("QEL_SYSTEM_ROOT");
        setenv("HOME", old_home.c_str(), 1);
        mirn_test::remove_temp_dir(root);
    }
    std::string cert(const std::string &name) { return ssl_test::read_file(certs + "/" + name + ".pem"); }
    // Derived from the certificate with the library's own function, so the names in a scenario
    // match the ids that the multiplexer works out.
    std::string id(const std::string &name) { return mirn::rptMux_get_key_cs_id(cert(name)); }
    // Gives a JSON object with the paths of the certificate and its key: for "v1" these are v1.pem
    // and v1.key in certs.
    std::string tls_spec(const std::string &name)
    {
        return R"({"cert": ")" + certs + "/" + name + R"(.pem", "key": ")" + certs + "/" + name + R"(.key"})";
    }
    // A relay in its own folder, with the outer TLS port.
    std::unique_ptr<relay_sim> relay(const std::string &scenario_fields)
    {
        // relay_sim uses fixed file names for scenario and log, so each relay needs its own
        // folder: relay0, relay1 and so on.
        const std::string dir = root + "/relay" + std::to_string(relays++);
        std::filesystem::create_directories(dir);
        const ssl_test::pki &p = ssl_test::pki::ec();
        // scenario_fields is a list of JSON members without the outer braces or a leading comma.
        // Each relay presents itself as "Grid One" with id G1, which is why they all meet the same
        // saved pin.
        const std::string scenario = R"({"outer_tls": {"cert": ")" + p.dir() + R"(/localhost.pem", "key": ")" +
                                     p.dir() + R"(/localhost.key"}, "connection_data": {"grid_id": "G1",)" +
                                     R"( "grid_name": "Grid One"}, )" + scenario_fields + "}";
        auto r = std::make_unique<relay_sim>(dir, scenario);
        EXPECT_GT(r->tls_port, 0);
        return r;
    }
    // Connects over outer TLS and starts the internal mode; "" or the failure.
    std::string start(const relay_sim &r, const mirn::key_cs_policy &policy)
    {
        // Only the connection is dropped here. The pins and keys saved for the grid stay, and the
        // new multiplexer meets them.
        if (mux.raw())
            mux->disconnect();
        sink_raw = new mux_sink;
        sink = object<mux_sink>(sink_raw);
        mux = object<mirn::rptMux>(new mirn::rptMux(object<mirn::rptMuxSink>(sink), "geo*.relay.test",
                                                    "relay.test", "", "", 1, "Qel Light"));
        // The policy is copied into the callback, so it does not depend on the caller's object. It
        // has to be set before start_and_wait.
        mux->pin_policy = [policy] { return policy; };
        auto cs = mirn::rpt_netmt_connect_sink::create("pin-e2e", mirn::qexecutor(mirn::conn_pool_next_queued()));
        mirn::refc_obj<mirn::i_netmt_connect_sink> outer = cs->make_connect_sink(object<rptTransportSink>(mux));
        // The TLS starter sits between TCP and the adapter, so the transport that comes back
        // already runs over the outer TLS session.
        mirn::tcp_connect(mirn::netmt_fake_ssl_if_available(outer), "127.0.0.1", r.tls_port);
        try {
            object<rptTransport> tr = cs->wait_transport();
            mux->start_and_wait(tr, 10, mirn::at_ssl_internal);
        } catch (const mirn::exception &e) {
            // An empty string means success to the callers, so a failure without a description
            // needs a text of its own.
            return e.description().empty() ? "failed" : e.description();
        }
        return "";
    }
    // Secure and plain ECHO, both ways.
    void echo_both_ways()
    {
        const int64_t secure = mux->open_channel("ECHO", true);
        const int64_t plain = mux->open_channel("ECHO", false);
        // A TLS record holds at most 16384 bytes of data, so 70000 bytes need at least five and
        // have to be put together again on both sides.
        const std::string big(70000, 's');
        mux->send(secure, netbuf::from_string(big), false);
        mux->send(plain, netbuf::from_string("plain data"), false);
        EXPECT_TRUE(sink_raw->wait_for([&] {
            return sink_raw->echoed[secure] == big && sink_raw->echoed[plain] == "plain data";
        }));
    }
    // Built anew for each check, so the tests look the settings up by the grid's name and not
    // through the multiplexer.
    mirn::connection_def grid() { return mirn::connection_def("", "Grid One", "", xstd::user); }

    std::string root, old_home, certs;
    int relays = 0;
    mux_sink *sink_raw = nullptr;
    object<mux_sink> sink;
    object<mirn::rptMux> mux;
};

TEST_F(MuxPinE2E, FirstContactThenPinned)
{
    const mirn::key_cs_policy off;
    {
        // No pin exists yet. The announced certificate and the one used in the inner session are
        // both v1, so the session succeeds and v1 is saved. Two of the key names contain a slash
        // to test what is written to disk.
        auto r = relay(R"("connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"}, "inner_tls": )" +
                       tls_spec("v1") +
                       R"(, "connection_keys": {"key_hash": "H1", "key_session": "S1", "key_../up": "x",
                          "key_a/b": "y", "plain_name": "p"})");
        ASSERT_EQ(start(*r, off), "");
        echo_both_ways();
        EXPECT_EQ(grid().get_grid_setting("key_cs"), cert("v1"));
        EXPECT_EQ(grid().get_grid_setting("key_hash"), "H1");
        EXPECT_EQ(grid().get_grid_id(), "G1");
        // Saved keys are owner-only; hostile names reach no file.
        struct stat st;
        ASSERT_EQ(::stat(xstd::get_config_dir_ex(xstd::user, "Grid/Grid One/key_session").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(std::filesystem::exists(root + "/.tevrin/Grid/up"));
        EXPECT_EQ(mux->keys().count("key_../up"), 0u);
        const std::string log = r->logged();
        EXPECT_NE(log.find("\"event\": \"inner-tls-done\""), std::string::npos);
        EXPECT_NE(log.find("\"inside_tls\": true"), std::string::npos);
    }
    {
        // Another relay of the grid with another certificate is refused.
        auto r = relay(R"("connection_data_files": {"key_cs": ")" + certs + R"(/wrong.pem"}, "inner_tls": )" +
                       tls_spec("wrong"));
        // This relay is consistent in itself, since it announces and uses the same certificate.
        // Only the pin saved by the first block can refuse it, and the refusal must leave that pin
        // as it was.
        EXPECT_NE(start(*r, off), "");
        EXPECT_EQ(grid().get_grid_setting("key_cs"), cert("v1"));
    }
    {
        // The pinned relay again: the cached key hash is enough.
        auto r = relay(R"("connection_data_files": {"key_cs": ")" + certs + R"(/wrong.pem"}, "inner_tls": )" +
                       tls_spec("v1") + R"(, "cached_hash": "H1")");
        // The reverse case: the relay announces the wrong certificate but uses v1 in the inner
        // session. It is accepted because the saved pin counts, not the announcement.
        ASSERT_EQ(start(*r, off), "");
        echo_both_ways();
        EXPECT_EQ(mux->keys().at("key_cs"), cert("v1"));
        const std::string log = r->logged();
        // 2 is the length of the saved hash "H1". The relay holds the same hash and sends no keys,
        // so key_session below must still be the "S1" saved on first contact.
        EXPECT_NE(log.find("\"hash_size\": 2"), std::string::npos);
        EXPECT_EQ(log.find("keys-sent"), std::string::npos);
        EXPECT_EQ(grid().get_grid_setting("key_session"), "S1");
    }
}

TEST_F(MuxPinE2E, UpgradeFollowsOnlyASignedCertificate)
{
    mirn::key_cs_policy on;
    on.upgrade = true;
    // Sets the pin directly, so this test starts from a known grid without a first contact.
    grid().set_grid_setting("key_cs", cert("v1"));
    const std::string files = R"("connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem", "key_cs_latest": ")";
    {
        // The latest certificate, signed by the pinned one, becomes the pin
        // and the relay is told which one to answer with.
        auto r = relay(files + certs + R"(/latest.pem", "key_cs_latestsig_)" + id("v1") + R"(": ")" + certs +
                       R"(/latest.sig"}, "inner_tls": )" + tls_spec("v1") + R"(, "inner_tls_by_id": {")" +
                       id("latest") + R"(": )" + tls_spec("latest") + "}");
        // The signature's entry name ends in the id of v1, the certificate that signed. The relay
        // starts out with v1 and can switch to the latest one when asked for its id, which the log
        // line below confirms.
        ASSERT_EQ(start(*r, on), "");
        echo_both_ways();
        EXPECT_EQ(grid().get_grid_setting("key_cs_latest"), cert("latest"));
        EXPECT_NE(r->logged().find("\"id\": \"" + id("latest") + "\""), std::string::npos);
    }
    {
        // Unsigned new certificates are refused: the pin stays.
        auto r = relay(R"("connection_data_files": {"key_cs": ")" + certs + R"(/wrong.pem", "key_cs_latest": ")" +
                       certs + R"(/wrong.pem"}, "inner_tls": )" + tls_spec("wrong"));
        // The pin is now the latest certificate from the block above. The new one comes with no
        // signature entry, so even with upgrades on it must not replace the pin.
        EXPECT_NE(start(*r, on), "");
        EXPECT_EQ(grid().get_grid_setting("key_cs_latest"), cert("latest"));
    }
}

TEST_F(MuxPinE2E, InternalModeKnobsFail)
{
    const mirn::key_cs_policy off;
    // Ends with a comma so that each row can add its own members after it.
    const std::string v1 = R"("connection_data_files": {"key_cs": ")" + certs + R"(/v1.pem"}, )";
    struct row {
        const char *what;
        std::string fields;
    };
    // The row without a certificate comes before those that announce one, so the grid has no saved
    // pin at that point and the relay offers none.
    for (const row &r : std::vector<row>{
             {"no certificate to pin", R"("inner_tls": )" + tls_spec("v1")},
             {"keys sent outside the inner session", v1 + R"("inner_tls": )" + tls_spec("v1") +
                                                         R"(, "keys_outside_tls": true)"},
             {"relay without an inner TLS server", v1 + R"("cached_hash": "none")"},
         }) {
        SCOPED_TRACE(r.what);
        auto relay_ = relay(r.fields);
        // Only the fact of failing is checked, as the text may differ between the rows.
        EXPECT_NE(start(*relay_, off), "");
        mux->disconnect();
        // Released while this row's relay still runs. After the last row TearDown finds an empty
        // multiplexer, which it allows for.
        mux = {};
    }
}

} // namespace
