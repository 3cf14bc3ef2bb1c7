#pragma once
// Pieces the control protocol's tests share: a control RPC whose
// multiplexer is the test (frames and disconnects recorded, handlers
// recording what they got), a clock the test turns for delayed work, and
// hex text.
#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/control/jox_rpc_con.h>

#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace ondurix_test {

using mirn::netbuf;

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline netbuf nb(const std::string &s) { return netbuf::from_string(s); }

inline netbuf ports(int p4, int p6)
{
    netbuf p;
    mirn_packet<int>::push(p, p6);
    mirn_packet<int>::push(p, p4);
    return p;
}

// A clock the test turns: delayed work waits until advance() passes its
// due time and then runs on the advancing thread (work for an executor is
// posted there). Any thread may schedule.
struct fake_clock {
    struct task {
        int64_t id;
        int64_t due;
        mirn::runnable run;
    };
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<task> &tasks()
    {
        static std::vector<task> t;
        return t;
    }
    static int64_t &now()
    {
        static int64_t n = 0;
        return n;
    }
    static size_t pending()
    {
        std::lock_guard<std::mutex> l(mutex());
        return tasks().size();
    }
    static int64_t schedule(int64_t ms, const mirn::runnable &r)
    {
        static int64_t next = 0;
        std::lock_guard<std::mutex> l(mutex());
        tasks().push_back({++next, now() + ms, r});
        return next;
    }
    static void cancel(int64_t id)
    {
        mirn::runnable gone;
        {
            std::lock_guard<std::mutex> l(mutex());
            for (auto it = tasks().begin(); it != tasks().end(); ++it)
                if (it->id == id) {
                    gone = it->run;
                    tasks().erase(it);
                    break;
                }
        }
        if (gone)
            gone.delete_only();
    }
    static void cancel_all()
    {
        std::vector<task> all;
        {
            std::lock_guard<std::mutex> l(mutex());
            all.swap(tasks());
        }
        for (task &t : all)
            t.run.delete_only();
    }
    static void advance(int64_t ms)
    {
        std::vector<task> due;
        {
            std::lock_guard<std::mutex> l(mutex());
            now() += ms;
            for (size_t i = 0; i < tasks().size();) {
                if (tasks()[i].due <= now()) {
                    due.push_back(tasks()[i]);
                    tasks().erase(tasks().begin() + long(i));
                } else {
                    ++i;
                }
            }
        }
        for (task &t : due)
            t.run.run_and_delete();
    }
};

// The on-demand listener's delays on the fake clock.
struct fake_delays : qel_jox::on_demand_rpc::clock {
    void schedule(int64_t ms, const mirn::executor &where, std::function<void()> task) override
    {
        fake_clock::schedule(ms, mirn::runnable::make([where, task] { where.post(task); }));
    }
};

// A control protocol whose multiplexer is the test: frames and disconnects
// are recorded, handlers record what they got.
class wire_rpc : public jox::control_rpc {
public:
    std::vector<std::string> frames;
    std::vector<std::string> calls;
    int disconnects = 0;
    std::function<void(const std::string &)> on_status;
    netbuf rpc_reply;

    int cleared = 0;
    void clear_notifications() override { ++cleared; }
    void mux_send(int64_t, const netbuf &frame) override { frames.push_back(frame.to_string()); }
    void mux_disconnect() override { ++disconnects; }
    void connected() override {}
    void broken() override {}
    void handler_missing() override {}
    void download_status(const std::string &, const std::string &, const std::string &, uint64_t) override {}
    void status_ok(const std::string &command, netbuf &rest) override
    {
        calls.push_back("ok " + command + " " + hex(rest.to_string()));
        if (on_status)
            on_status(command);
    }
    void status_failed(const std::string &command, netbuf &rest) override
    {
        calls.push_back("failed " + command + " " + hex(rest.to_string()));
    }
    void message(const std::string &source, bool flag, netbuf &packet, netbuf &extra, netbuf &third) override
    {
        calls.push_back("message " + source + " " + (flag ? "T" : "F") + " " + packet.to_string() + "|" +
                        extra.to_string() + "|" + third.to_string());
    }
    netbuf rpc_packet(netbuf &rest) override
    {
        calls.push_back("rpc2 " + rest.to_string());
        return rpc_reply;
    }
    void co_save_jox_event(const std::string &, const std::string &, const std::string &) override {}
    void co_get_icon(const std::string &, const std::string &) override {}
    void co_programs_start(const std::string &, const std::string &, const jox::string_map &, bool) override {}
    void co_programs_stop(const std::string &) override {}
    bool co_action_start(const std::string &, const std::string &) override { return false; }
};

} // namespace ondurix_test
