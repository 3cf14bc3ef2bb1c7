#pragma once
// Shared pieces of the network tests: a fixture that checks the live-object
// counters come back, and small waiting helpers.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/net/netmt_transport.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace net_test {

// The library, started once per test process (with the TCP engine).
inline mirn::init &library()
{
    static mirn::init *start = new mirn::init(nullptr); // kept for the life of the process
    return *start;
}

// A TCP port that refuses every connect for the object's life: a socket
// bound to it on every address but not listening. A port that was only
// closed could be taken meanwhile by another test's server, which would then
// answer the connect.
struct refusing_port {
    int fd = -1;
    int port = 0;
    refusing_port()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t n = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~refusing_port()
    {
        if (fd >= 0)
            close(fd);
    }
    refusing_port(const refusing_port &) = delete;
    refusing_port &operator=(const refusing_port &) = delete;
};

// Checks the condition until it holds or the time is up; for states that
// no event announces (a thread count going down).
inline bool eventually(const std::function<bool()> &condition, int timeout_ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Every test leaves the transport, sink and accept counters as it found them.
class counted : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_transports = __atomic_load_n(&mirn::g_netmt_transport_counter, __ATOMIC_SEQ_CST);
        m_sinks = __atomic_load_n(&mirn::g_netmt_sink_counter, __ATOMIC_SEQ_CST);
        m_accepts = __atomic_load_n(&mirn::g_netmt_accept_connection_counter, __ATOMIC_SEQ_CST);
    }
    void TearDown() override
    {
        // Handles are let go on other threads just after an outcome is told.
        eventually([&] {
            return __atomic_load_n(&mirn::g_netmt_transport_counter, __ATOMIC_SEQ_CST) == m_transports &&
                   __atomic_load_n(&mirn::g_netmt_sink_counter, __ATOMIC_SEQ_CST) == m_sinks &&
                   __atomic_load_n(&mirn::g_netmt_accept_connection_counter, __ATOMIC_SEQ_CST) == m_accepts;
        });
        EXPECT_EQ(__atomic_load_n(&mirn::g_netmt_transport_counter, __ATOMIC_SEQ_CST), m_transports);
        EXPECT_EQ(__atomic_load_n(&mirn::g_netmt_sink_counter, __ATOMIC_SEQ_CST), m_sinks);
        EXPECT_EQ(__atomic_load_n(&mirn::g_netmt_accept_connection_counter, __ATOMIC_SEQ_CST), m_accepts);
    }

private:
    int32_t m_transports = 0, m_sinks = 0, m_accepts = 0;
};


// The library's thread count once threads of earlier tests (pool workers
// with short idle times, ending listeners) are gone: the count that stayed
// unchanged for 300 ms.
inline int32_t settled_thread_count()
{
    int32_t count = mirn::running_threads();
    auto since = std::chrono::steady_clock::now();
    const auto end = since + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const int32_t now = mirn::running_threads();
        if (now != count) {
            count = now;
            since = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(300)) {
            break;
        }
    }
    return count;
}

// A packet-handled token that counts one up in *counter when the last
// holder lets it go.
inline mirn::netmt_packet_handled released_flag(std::atomic<int> *counter)
{
    struct probe : mirn::refc_obj_class {
        std::atomic<int> *c;
        ~probe() override { ++*c; }
    };
    mirn::refc_obj<probe> p(new probe);
    p->c = counter;
    return mirn::refc_voidp::from(p);
}

} // namespace net_test
