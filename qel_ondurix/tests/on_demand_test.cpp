// The on-demand listener: the port choice of check, the hold count with its
// notifications on the test's clock, and a connection closed without data
// with the flag on and off.
#include "rpc_test_support.h"

#include <qel_ondurix/connection/control_rpc_notification.h>
#include <qel_ondurix/control/jox_on_demand.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/relay/connection_def.h>

#include <net/net_test_support.h>
#include <support/log_capture.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

using ondurix_test::connect_sink;
using ondurix_test::fake_clock;

// What the listener sends on `fd` until it closes it, or until `ms` pass
// (then `closed` stays false).
std::string read_until_closed(int fd, bool &closed, int ms = 5000)
{
    closed = false;
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) != 1)
            continue;
        char buf[4096];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            closed = true;
            break;
        }
        got.append(buf, size_t(n));
    }
    return got;
}

// Whether `fd` is still open from the listener's side at this moment (no
// end of stream is waiting to be read).
bool still_open_now(int fd)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        return true;
    char c;
    return recv(fd, &c, 1, MSG_PEEK) > 0;
}

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// A port that is free now: bound and closed.
int free_port()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

class OnDemand : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("on-demand");
        ASSERT_FALSE(root.empty());
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        std::filesystem::create_directories(root + "/etc/tevrin");
        fake_clock::cancel_all();
        def = std::make_unique<mirn::connection_def>("G1", "od grid", "", xstd::system);
        def->set_grid_setting("key_cs", "-----BEGIN CERTIFICATE-----\nnot checked before a peer comes\n");
        sink = new connect_sink;
        sink_ref = sink;
    }
    void TearDown() override
    {
        listener = {};
        fake_clock::cancel_all();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    mirn::refc_obj<qel_jox::on_demand_rpc> make(qel_jox::on_demand_limits bounds = {})
    {
        return qel_jox::on_demand_rpc::get(*def, sink_ref, std::make_shared<ondurix_test::fake_delays>(), bounds);
    }
    // Runs the delayed work due by now + ms; work for an executor is posted
    // there, so the test waits for its effect.
    void advance(int64_t ms) { fake_clock::advance(ms); }

    std::string root;
    std::unique_ptr<mirn::connection_def> def;
    connect_sink *sink = nullptr;
    mirn::refc_obj<qel_jox::control_rpc_notification> sink_ref;
    mirn::refc_obj<qel_jox::on_demand_rpc> listener;
};

TEST_F(OnDemand, CheckChoosesAndReportsPorts)
{
    listener = make();
    int p4 = 0, p6 = 0;
    ASSERT_TRUE(listener->check(p4, p6));
    ASSERT_GT(p4, 0);
    EXPECT_EQ(def->get_grid_setting("QelOndurix::on_demand_port"), std::to_string(p4));
    struct row {
        const char *name;
        bool enter_first;
        int in4, in6;
        bool result;
        int out4, out6;
    } rows[] = {
        {"own ports before on-demand mode", false, p4, p6, true, p4, p6},
        {"other ports are corrected", false, 1, 2, true, p4, p6},
        {"own ports in on-demand mode", true, p4, p6, false, p4, p6},
        {"other ports in on-demand mode", false, 0, 0, true, p4, p6},
    };
    for (const row &r : rows) {
        if (r.enter_first)
            listener->enter_on_demand();
        int a = r.in4, b = r.in6;
        EXPECT_EQ(listener->check(a, b), r.result) << r.name;
        EXPECT_EQ(a, r.out4) << r.name;
        EXPECT_EQ(b, r.out6) << r.name;
    }
}

TEST_F(OnDemand, ServerPortIsTakenAndSaved)
{
    const int wanted = free_port();
    {
        mirn::refc_obj<qel_jox::on_demand_rpc> l = make();
        int p4 = wanted, p6 = 0;
        ASSERT_TRUE(l->check(p4, p6));
        EXPECT_EQ(p4, wanted);
    }
    EXPECT_EQ(def->get_grid_setting("QelOndurix::on_demand_port"), std::to_string(wanted));
}

TEST_F(OnDemand, UnusableServerPortFallsBackToTheSavedOne)
{
    const int wanted = free_port();
    def->set_grid_setting("QelOndurix::on_demand_port", std::to_string(wanted));
    listener = make();
    mirn_test::log_capture log;
    int p4 = 70000, p6 = 0;
    ASSERT_TRUE(listener->check(p4, p6));
    EXPECT_EQ(p4, wanted);
    EXPECT_TRUE(log.wait("trying server port: 70000, 0", 5000));
    EXPECT_TRUE(log.wait("failed: ", 5000));
    EXPECT_TRUE(log.wait("trying saved port: " + std::to_string(wanted), 5000));
}

TEST_F(OnDemand, NoServerCertificateOpensNoPort)
{
    def->set_grid_setting("key_cs", "");
    listener = make();
    mirn_test::log_capture log;
    int p4 = 0, p6 = 0;
    EXPECT_NE(mirn_test::what_of([&] { listener->check(p4, p6); }).find("'check'"), std::string::npos);
    EXPECT_TRUE(log.wait("empty server cert", 5000));
    EXPECT_EQ(p4, 0);
    EXPECT_EQ(def->get_grid_setting("QelOndurix::on_demand_port"), "");
}

TEST_F(OnDemand, HoldsCountAndNotifyOnTheClock)
{
    listener = make();
    EXPECT_TRUE(listener->active());
    EXPECT_EQ(listener->hold_count(), 1);
    // Before on-demand mode a hold only counts.
    {
        auto h = listener->hold(0);
        EXPECT_EQ(listener->hold_count(), 2);
    }
    EXPECT_EQ(listener->hold_count(), 1);
    listener->enable_on_demand();
    listener->enable_on_demand();
    EXPECT_EQ(listener->hold_count(), 0);
    EXPECT_FALSE(listener->active());
    EXPECT_EQ(sink->seen(), std::vector<bool>{false});
    {
        auto h = listener->hold(3);
        EXPECT_EQ(sink->seen(), (std::vector<bool>{false, true}));
    }
    advance(2999);
    EXPECT_EQ(listener->hold_count(), 1);
    advance(1);
    ASSERT_TRUE(sink->wait_count(3));
    EXPECT_EQ(listener->hold_count(), 0);
    EXPECT_EQ(sink->seen(), (std::vector<bool>{false, true, false}));
}

TEST_F(OnDemand, ConnectionClosedWithoutDataHoldsWhenTheFlagIsOn)
{
    flag::item_api *gate = mirn_flag_init_system()->find("2018-03-19 connect in on_demand mode when no ssl packets are sent");
    ASSERT_NE(gate, nullptr);
    for (bool on : {true, false}) {
        gate->set(false, on);
        // The last round's port may still be closing.
        def->set_grid_setting("QelOndurix::on_demand_port", "");
        sink = new connect_sink;
        sink_ref = sink;
        listener = make();
        int p4 = 0, p6 = 0;
        ASSERT_TRUE(listener->check(p4, p6));
        listener->enable_on_demand();
        mirn_test::log_capture log;
        const int fd = mirn_test::dial_loopback(p4);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(log.wait("accepted connection from 127.0.0.1", 5000)) << on;
        close(fd);
        ASSERT_TRUE(log.wait("broken: ", 5000)) << on;
        if (on) {
            // Entering on-demand mode said false; the empty connection
            // wants the control connection for 180 s.
            ASSERT_TRUE(sink->wait_count(2));
            EXPECT_EQ(listener->hold_count(), 1) << ::testing::PrintToString(sink->seen());
            // The release is scheduled right after the hold; beside it the
            // idle time-out waits.
            ASSERT_TRUE(net_test::eventually([&] { return fake_clock::pending() == 2; }));
            advance(180000);
            ASSERT_TRUE(sink->wait_count(3));
            EXPECT_EQ(sink->seen(), (std::vector<bool>{false, true, false}));
        } else {
            // The connection's end is its last step; the idle time-out that
            // it scheduled is the only thing left.
            ASSERT_TRUE(net_test::eventually([&] { return fake_clock::pending() == 1; }));
            advance(180000);
            EXPECT_EQ(listener->hold_count(), 0);
            EXPECT_EQ(sink->seen(), std::vector<bool>{false});
        }
        listener = {};
        fake_clock::cancel_all();
    }
    gate->set(true, false);
}

// The bounds on peers: connections past the cap are closed at accept
// without a byte; a peer that sends nothing is closed when the idle time-out
// comes on the clock, never before; the cap counts live connections only.
TEST_F(OnDemand, SilentPeersTimeOutAndConnectionsPastTheCapAreClosedAtAccept)
{
    flag::item_api *gate = mirn_flag_init_system()->find("2018-03-19 connect in on_demand mode when no ssl packets are sent");
    ASSERT_NE(gate, nullptr);
    gate->set(false, true);
    qel_jox::on_demand_limits bounds;
    bounds.idle_timeout_ms = 30000;
    bounds.max_connections = 2;
    listener = make(bounds);
    int p4 = 0, p6 = 0;
    ASSERT_TRUE(listener->check(p4, p6));
    listener->enable_on_demand();
    ASSERT_EQ(listener->hold_count(), 0);
    mirn_test::log_capture log;
    const auto accepted = [&](size_t n) {
        return net_test::eventually([&] { return count_of(log.all(), "accepted connection from 127.0.0.1") == n; });
    };
    std::vector<int> served;
    for (size_t n = 1; n <= 2; ++n) {
        served.push_back(mirn_test::dial_loopback(p4));
        ASSERT_GE(served.back(), 0);
        ASSERT_TRUE(accepted(n));
        // A served connection starts its TLS client at once; the grid's
        // certificate here is no certificate, so it stops there and waits.
        EXPECT_TRUE(net_test::eventually([&] { return count_of(log.all(), "tls start: ") == n; })) << log.all();
    }
    const int third = mirn_test::dial_loopback(p4);
    ASSERT_GE(third, 0);
    bool closed = false;
    EXPECT_EQ(read_until_closed(third, closed), "");
    EXPECT_TRUE(closed);
    EXPECT_TRUE(log.has("accept failed: ")) << log.all();
    close(third);

    advance(bounds.idle_timeout_ms - 1);
    EXPECT_FALSE(log.has("closing silent connection"));
    EXPECT_TRUE(still_open_now(served[0]));
    EXPECT_TRUE(still_open_now(served[1]));
    advance(1);
    for (int fd : served) {
        read_until_closed(fd, closed);
        EXPECT_TRUE(closed);
        close(fd);
    }
    EXPECT_EQ(count_of(log.all(), "closing silent connection"), 2u) << log.all();
    // Each silent peer ended before any byte came, so each holds (the flag
    // is on); both are gone, and a new peer is served again.
    ASSERT_TRUE(net_test::eventually([&] { return listener->hold_count() == 2; }));
    const int fourth = mirn_test::dial_loopback(p4);
    ASSERT_GE(fourth, 0);
    EXPECT_TRUE(net_test::eventually([&] { return count_of(log.all(), "tls start: ") == 3; })) << log.all();
    EXPECT_EQ(count_of(log.all(), "accept failed: "), 1u);
    close(fourth);
    // Its end holds as well; nothing of it is left to touch the clock later.
    EXPECT_TRUE(net_test::eventually([&] { return listener->hold_count() == 3; }));
    gate->set(true, false);
}

} // namespace
