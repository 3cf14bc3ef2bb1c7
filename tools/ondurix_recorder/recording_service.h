#pragma once
// A recording stand-in of the service's endpoint "qel_ondurix": it takes
// every packet, answers nothing (the monitor reads no reply) and keeps it
// with the sender's uid. Every local user may connect, as with the
// service, which runs as root while the monitors run as their users.
//
// Packets arrive on the endpoint's accept thread; wait_for and packets()
// may be called from any thread.
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace ondurix_recorder {

struct received {
    unsigned uid = 0;
    std::string bytes;
};

// One line of text for a packet: "monitor SESSION PID THREAD [TRAY]",
// "stopped SESSION NAME CODE MESSAGE" (tab-separated), or "? <size>".
inline std::string describe(std::string p)
{
    try {
        std::string word;
        mirn_packet<std::string>::pop(p, word);
        int session = 0;
        mirn_packet<int>::pop(p, session);
        std::string line = word + "\t" + std::to_string(session);
        if (word == "monitor") {
            int pid = 0, thread = 0;
            mirn_packet<int>::pop(p, pid);
            mirn_packet<int>::pop(p, thread);
            line += "\t" + std::to_string(pid) + "\t" + std::to_string(thread);
            if (!p.empty()) {
                int tray = 0;
                mirn_packet<int>::pop(p, tray);
                line += "\t" + std::to_string(tray);
            }
        } else if (word == "stopped") {
            std::string name, message;
            int code = 0;
            mirn_packet<std::string>::pop(p, name);
            mirn_packet<int>::pop(p, code);
            mirn_packet<std::string>::pop(p, message);
            line += "\t" + name + "\t" + std::to_string(code) + "\t" + message;
        }
        return p.empty() ? line : line + "\t+" + std::to_string(p.size());
    } catch (const std::exception &) {
        return "?\t" + std::to_string(p.size());
    }
}

class recording_service : public mirn::ipc {
public:
    explicit recording_service(const std::string &name = "qel_ondurix")
        : mirn::ipc(mirn::ipc::flags_t(mirn::ipc::throw_on_error | mirn::ipc::any_local_user), name)
    {}

    std::string commandReceivedFrom(int socket, const std::string &request) override
    {
        pid_t pid = 0;
        uid_t uid = 0;
        peer_credentials(socket, pid, uid);
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_packets.push_back({unsigned(uid), request});
        }
        m_changed.notify_all();
        on_packet(unsigned(uid), request);
        return std::string();
    }
    std::string commandReceived(const std::string &) override { return std::string(); }

    // Waits until `count` packets have arrived; false at the time-out.
    bool wait_for(std::size_t count, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return m_packets.size() >= count; });
    }
    std::vector<received> packets()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_packets;
    }

protected:
    virtual void on_packet(unsigned, const std::string &) {}

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<received> m_packets;
};

} // namespace ondurix_recorder
