#include "client_sinks.h"

#include <mirn-rpt/core/packet.h>

#include <chrono>
#include <vector>

namespace relay_client {

using mirn::netbuf;

bool waitable::wait_for(const std::function<bool()> &ready, int ms)
{
    // `ready` reads the sink through its locking accessors, so it runs
    // unlocked; a change made meanwhile is caught by the counter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> l(m_mutex);
    for (;;) {
        const uint64_t seen = m_changes;
        l.unlock();
        if (ready())
            return true;
        l.lock();
        if (!m_cv.wait_until(l, deadline, [&] { return m_changes != seen; })) {
            l.unlock();
            return ready();
        }
    }
}

void waitable::changed()
{
    ++m_changes;
    m_cv.notify_all();
}

rpc_sink::rpc_sink(printer print, std::string answer) : m_print(std::move(print)), m_answer(std::move(answer)) {}

void rpc_sink::func(const netbuf &request, mirn::object<reply> answer)
{
    m_print("relay asked: " + request.to_string());
    answer->send(netbuf::from_string(m_answer));
}

void rpc_sink::rpc_broken()
{
    m_print("rpc broken");
    std::lock_guard<std::mutex> l(m_mutex);
    m_broken = true;
    changed();
}

void rpc_sink::rpc_keepalive() { m_print("keep-alive from the relay"); }

bool rpc_sink::broken()
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_broken;
}

msg_sink::msg_sink(printer print) : m_print(std::move(print)) {}

void msg_sink::stopped() {}

void msg_sink::message(mirn::object<mirn::rptMsg>, std::string name, netbuf &payload)
{
    // The values are the sender's; strings are shown when they read as such.
    std::vector<std::string> values;
    netbuf rest(payload);
    try {
        while (!rest.empty()) {
            std::string v;
            mirn_packet<std::string>::pop(rest, v);
            values.insert(values.begin(), v);
        }
    } catch (const std::exception &) {
        values.assign(1, "(" + std::to_string(payload.size()) + " bytes)");
    }
    std::string line = "message received: " + name;
    for (const std::string &v : values)
        line += " [" + v + "]";
    m_print(line);
    std::lock_guard<std::mutex> l(m_mutex);
    ++m_received;
    changed();
}

int msg_sink::received()
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_received;
}

} // namespace relay_client
