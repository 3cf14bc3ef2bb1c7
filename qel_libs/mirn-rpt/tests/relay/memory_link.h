#pragma once
// Two relay transports joined in memory: what one end sends reaches the
// other end's sink, in order, on a serial executor of a shared pool, the way
// a network adapter delivers on its connection executor. disconnect() on
// either end tells both sinks broken() once.
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace relay_test {

inline mirn::thread_pool &link_pool()
{
    // Lives for the whole program: its workers may still finish a task
    // while static destructors run.
    static auto *pool = new mirn::thread_pool(8, 1000);
    return *pool;
}

class memory_link {
public:
    class end : public rptTransport {
    public:
        end(std::shared_ptr<memory_link> link, int side) : m_link(std::move(link)), m_side(side) {}
        ~end() override = default;
        void send(const mirn::netbuf &data) override { m_link->deliver(1 - m_side, data); }
        void disconnect() override { m_link->close(); }
        void set_sink(mirn::object<rptTransportSink> sink) override { m_link->set_sink(m_side, std::move(sink)); }
        void no_delay() override {}
        int64_t last_received() override { return 0; }
        void ioctl(const std::string &, std::string &) override { throw mirn::exception::function("ioctl"); }

    private:
        std::shared_ptr<memory_link> m_link;
        int m_side;
    };

    // The two ends; each holds the link.
    static std::pair<mirn::object<rptTransport>, mirn::object<rptTransport>> make()
    {
        auto link = std::make_shared<memory_link>();
        return {mirn::object<rptTransport>(new end(link, 0)), mirn::object<rptTransport>(new end(link, 1))};
    }

    memory_link() : m_delivery(link_pool().as_executor()) {}

    void set_sink(int side, mirn::object<rptTransportSink> sink)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_sinks[side] = std::move(sink);
    }

    void deliver(int side, const mirn::netbuf &data)
    {
        mirn::object<rptTransportSink> sink;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_closed)
                throw mirn::exception::function("send");
            sink = m_sinks[side];
        }
        mirn::netbuf copy(data);
        m_delivery.post([sink, copy] {
            if (!sink)
                return;
            // Like the network adapter: the sink runs under the global lock.
            mirn::mirn_lock();
            try {
                sink->received(copy);
            } catch (...) {
            }
            mirn::mirn_unlock();
        });
    }

    void close()
    {
        mirn::object<rptTransportSink> sinks[2];
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_closed)
                return;
            m_closed = true;
            sinks[0] = std::move(m_sinks[0]);
            sinks[1] = std::move(m_sinks[1]);
        }
        for (auto &sink : sinks) {
            if (!sink)
                continue;
            m_delivery.post([sink] {
                try {
                    sink->broken();
                } catch (...) {
                }
            });
        }
    }

private:
    std::mutex m_mutex;
    mirn::object<rptTransportSink> m_sinks[2];
    bool m_closed = false;
    mirn::queued_executor m_delivery;
};

} // namespace relay_test
