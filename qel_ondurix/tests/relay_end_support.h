#pragma once
// Control channel ends for the tests of the shared relay connection: each
// end writes what it hears into one journal, in the order it heard it, and
// a test waits for a line with a bounded time-out.
#include <qel_ondurix/control/jox_rpc_con.h>

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <support/global_lock.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace relay_end_test {

class journal {
public:
    void add(const std::string &line)
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_lines.push_back(line);
        }
        m_changed.notify_all();
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_lines;
    }
    void clear()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_lines.clear();
    }
    size_t count(const std::string &line)
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return size_t(std::count(m_lines.begin(), m_lines.end(), line));
    }
    // Waits at most `ms` until `line` was added `times` times.
    bool wait(const std::string &line, int ms, size_t times = 1)
    {
        std::unique_lock<std::mutex> l(m_mutex);
        return m_changed.wait_for(l, std::chrono::milliseconds(ms), [&] {
            return size_t(std::count(m_lines.begin(), m_lines.end(), line)) >= times;
        });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// Journal lines: "<name> connected", "<name> broken", "<name> data <bytes>",
// "<name> <id> <status> <text> <number>". Data may come in pieces; `bytes`
// holds all of it.
class recording_end : public jox::mux_transport_sink {
public:
    recording_end(std::string name, journal &j) : m_name(std::move(name)), m_journal(j) {}

    const std::string &module_name() override
    {
        static const std::string name = "QEL_JOX";
        return name;
    }
    void connected() override { m_journal.add(m_name + " connected"); }
    void broken() override { m_journal.add(m_name + " broken"); }
    void handler_missing() override {}
    void received(const mirn::netbuf &data) override
    {
        std::string text = data.to_string();
        {
            std::lock_guard<std::mutex> l(m_mutex);
            m_bytes += text;
        }
        m_journal.add(m_name + " data " + text);
    }
    void download_status(const std::string &id, const std::string &status, const std::string &text,
                         uint64_t number) override
    {
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (status == "done")
                m_done = text;
        }
        // Whole files are not written into the journal, only their length.
        const std::string shown = status == "done" ? std::to_string(text.size()) : text;
        m_journal.add(m_name + " " + id + " " + status + " " + shown + " " + std::to_string(number));
    }
    std::string bytes()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_bytes;
    }
    std::string done_text()
    {
        std::lock_guard<std::mutex> l(m_mutex);
        return m_done;
    }

private:
    std::string m_name;
    journal &m_journal;
    std::mutex m_mutex;
    std::string m_bytes;
    std::string m_done;
};

inline mirn::refc_obj<jox::mux_transport_sink> make_end(const std::string &name, journal &j)
{
    return mirn::refc_obj<jox::mux_transport_sink>(new recording_end(name, j));
}

} // namespace relay_end_test
