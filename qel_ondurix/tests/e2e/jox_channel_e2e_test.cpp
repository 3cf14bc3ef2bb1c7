// The control channel against the stand-in relay: a multiplexer over the
// automatic transport in the internal mode pinned to the relay's v1
// certificate, the channel "QEL_JOX" opened secure, and a control protocol
// whose notifications go through the Qt bridge to slots on the main thread.
#include "../qt_app.h"

#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_rpc_con.h>

#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/relay/key_cs.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <QObject>

#include <filesystem>
#include <fstream>

namespace {

using mirn::netbuf;
using mirn::object;

// The control protocol of the test: what the server says reaches the
// bridge as progress lines ("ok <command>", "error <command>", "data
// <source>"), and link loss as broken.
class e2e_rpc : public jox::control_rpc {
public:
    explicit e2e_rpc(mirn::refc_obj<qel_jox::control_rpc_notification> sink) : m_sink(std::move(sink)) {}
    void connected() override { m_sink->connected(); }
    void broken() override { m_sink->broken(); }
    void handler_missing() override {}
    void download_status(const std::string &, const std::string &, const std::string &, uint64_t) override {}
    void status_ok(const std::string &command, netbuf &) override { m_sink->add_progress({"ok", command}); }
    void status_failed(const std::string &command, netbuf &) override { m_sink->add_progress({"error", command}); }
    void message(const std::string &source, bool, netbuf &packet, netbuf &, netbuf &) override
    {
        std::string text;
        mirn_packet<std::string>::pop(packet, text);
        m_sink->add_progress({"data", source, text});
    }
    netbuf rpc_packet(netbuf &) override { return {}; }
    void co_save_jox_event(const std::string &, const std::string &, const std::string &) override {}
    void co_get_icon(const std::string &, const std::string &) override {}
    void co_programs_start(const std::string &, const std::string &, const jox::string_map &, bool) override {}
    void co_programs_stop(const std::string &) override {}
    bool co_action_start(const std::string &, const std::string &) override { return false; }

private:
    mirn::refc_obj<qel_jox::control_rpc_notification> m_sink;
};

// Stands in for the shared relay connection: hands the channel's data to
// the control protocol.
class harness_sink : public relay_e2e::mux_sink {
public:
    void received(long long channel, netbuf &data) override
    {
        mirn::refc_obj<e2e_rpc> r = rpc;
        if (r && channel == r->channel)
            r->received(data);
    }
    void broken() override
    {
        mirn::refc_obj<e2e_rpc> r = rpc;
        if (r)
            r->broken();
        mux_sink::broken();
    }
    mirn::refc_obj<e2e_rpc> rpc;
};

class receiver : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> got;
public Q_SLOTS:
    void on_rpc_add_progress(const std::vector<std::string> &args)
    {
        std::string line;
        for (const std::string &a : args)
            line += (line.empty() ? "" : " ") + a;
        got.push_back(line);
    }
    void on_rpc_broken() { got.push_back("broken"); }
};

class owner : public qel_jox::qt_rpc_connection {
public:
    using qt_rpc_connection::qt_rpc_connection;
};

class JoxChannelE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        ondurix_test::qt_app();
        qel_jox::register_rpc_meta_types();
        root = mirn_test::make_temp_dir("jox-e2e");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        // The relay's certificate is pinned before the first contact.
        mirn::connection_def("", "Grid One", "", xstd::user)
            .set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
    }
    void TearDown() override
    {
        if (mux.raw())
            mux->disconnect();
        mux = {};
        conn.reset();
        ondurix_test::run_until([] { return qel_jox::g_qt_rpc_connection_notify_counter == 0; }, 2000);
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    std::string scenario(const std::string &jox) const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "jox": )" + jox + "}";
    }
    // Connects, opens "QEL_JOX" and binds the receiver.
    void open(const relay_e2e::relay_sim &relay)
    {
        conn = std::make_unique<owner>();
        conn->connect_rpc_signals(&r);
        sink_raw = new harness_sink;
        object<mirn::rptMuxSink> sink(sink_raw);
        mux = object<mirn::rptMux>(new mirn::rptMux(sink, "relay.test", "relay.test", "", "", 1, "Qel Ondurix"));
        mux->pin_policy = [] { return mirn::key_cs_policy(); };
        std::string last;
        mirn::AutoTransport at({{"connect", "127.0.0.1:" + std::to_string(relay.port)}, {"noreadopt", "1"},
                                {"force", "direct"}},
                               last, {}, "jox-e2e");
        object<rptTransport> tr = at.get_next(object<rptTransportSink>(mux), false, 10, nullptr, nullptr, nullptr);
        ASSERT_TRUE(tr.raw());
        mux->start_and_wait(tr, 10, mirn::at_ssl_internal);
        mirn::refc_obj<e2e_rpc> rpc(new e2e_rpc(mirn::refc_obj<qel_jox::control_rpc_notification>(conn->bridge)));
        conn->rpc = rpc;
        mirn::mirn_lock();
        rpc->mux = mux;
        rpc->channel = mux->open_channel(rpc->module_name(), true);
        sink_raw->rpc = rpc;
        mirn::mirn_unlock();
    }
    jox::control_rpc &rpc() { return *conn->rpc.get(); }
    bool wait_log(relay_e2e::relay_sim &relay, const std::string &text, int ms = 10000)
    {
        return net_test::eventually([&] { return relay.logged().find(text) != std::string::npos; }, ms);
    }

    std::string root;
    receiver r;
    std::unique_ptr<owner> conn;
    harness_sink *sink_raw = nullptr;
    object<mirn::rptMux> mux;
};

TEST_F(JoxChannelE2E, EveryRequestArrivesAsSent)
{
    relay_e2e::relay_sim relay(root, scenario("{}"));
    ASSERT_GT(relay.port, 0);
    ASSERT_NO_FATAL_FAILURE(open(relay));
    rpc().co_login_plaintext("relay.test", "anna", "s3cret");
    rpc().co_send_protocol("4.4.1823");
    rpc().co_get_list(5);
    rpc().co_grant_computer("G", {{"x", "1"}});
    netbuf ports;
    mirn_packet<int>::push(ports, 0);
    mirn_packet<int>::push(ports, 40000);
    rpc().co_on_demand("check", ports);
    rpc().co_invitation_email({});
    const std::vector<std::string> want = {
        R"("command": "login", "event": "jox-request", "fields": {"password": {"length": 6}, "server": "relay.test", "user": "anna"})",
        R"("command": "protocol", "event": "jox-request", "fields": {"platform": "mac", "protocols": "5-9,12-26,28", "version": "4.4.1823", "versions": "1-9"})",
        R"("command": "get_list", "event": "jox-request", "fields": {"lists": ["cli_list", "token_list"]})",
        R"("command": "grant", "event": "jox-request", "fields": {"grantee": "G", "options": {"no_notify": "true", "x": "1"}})",
        R"("command": "on_demand", "event": "jox-request", "fields": {"ipv4_port": 40000, "ipv6_port": 0, "subcommand": "check"})",
        R"("command": "invitation_email", "event": "jox-request", "fields": {})",
    };
    for (const std::string &line : want)
        EXPECT_TRUE(wait_log(relay, line)) << line << "\n" << relay.logged();
    EXPECT_EQ(relay.logged().find("s3cret"), std::string::npos);
}

TEST_F(JoxChannelE2E, ScriptedRepliesReachTheSlotsInOrder)
{
    relay_e2e::relay_sim relay(root, scenario(R"({"replies": {"ping": "ok", "login": "error"},
        "on_open": [{"kind": "notify", "command": "notify_change", "split": true},
                    {"kind": "data", "flag": true, "source": "c7", "message": [["string", "hello"]], "three": true}]})"));
    ASSERT_GT(relay.port, 0);
    ASSERT_NO_FATAL_FAILURE(open(relay));
    ASSERT_TRUE(wait_log(relay, R"("event": "jox-sent")"));
    rpc().co_ping();
    rpc().co_login_plaintext("relay.test", "anna", "pw");
    ASSERT_TRUE(ondurix_test::run_until([&] { return r.got.size() >= 6; }, 15000)) << ::testing::PrintToString(r.got);
    const std::vector<std::string> want = {"ok notify_change", "data c7 hello", "data c7 hello", "data c7 hello",
                                           "ok ping", "error login"};
    EXPECT_EQ(r.got, want);
}

TEST_F(JoxChannelE2E, UnknownKindOrOversizedLengthEndsWithStopConnection)
{
    int round = 0;
    for (const char *step : {R"({"kind": "bogus"})", R"({"kind": "ok", "command": "x", "length": 2147483647})"}) {
        // A folder per relay: each has a log of its own.
        const std::string dir = root + "/relay" + std::to_string(round++);
        std::filesystem::create_directories(dir);
        relay_e2e::relay_sim relay(dir, scenario("{}"));
        ASSERT_GT(relay.port, 0);
        ASSERT_NO_FATAL_FAILURE(open(relay));
        ASSERT_TRUE(wait_log(relay, R"("service": "QEL_JOX")"));
        ASSERT_TRUE(relay.say(std::string("jox ") + step));
        EXPECT_TRUE(wait_log(relay, R"("command": "stop_connection", "event": "jox-request")")) << step;
        // The flag is cleared right after the send, under the global lock.
        EXPECT_TRUE(net_test::eventually([&] {
            mirn::mirn_lock();
            const bool active = rpc().active;
            mirn::mirn_unlock();
            return !active;
        })) << step;
        mux->disconnect();
        mux = {};
        conn.reset();
    }
}

} // namespace

#include "jox_channel_e2e_test.moc"
