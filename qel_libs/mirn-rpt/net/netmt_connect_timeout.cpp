/*
 * Races a timer against a connector and passes the first outcome to the caller's sink. The
 * contenders increment one atomic counter, and the one that brings it to 1 takes the sink, so it
 * is called once. In the plain form the timer starts at creation. In the staged form a frontend
 * wraps the lower stage's sink, and the timer starts when that stage connects. The lower
 * connection is held under a mutex meanwhile, so that expiry can disconnect it.
 */
#include "netmt_connect_timeout.h"

#include <mirn-rpt/core/library_flags.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/timebase.h>

#include <atomic>
#include <mutex>

namespace mirn {

namespace {

// The flag is tested for null before it is called; null counts as off, and obj_tag() then asks the
// held sink.
bool copy_tag()
{
    return mirn_rpt_flag_2018_11_12_copy_obj_tag_string && mirn_rpt_flag_2018_11_12_copy_obj_tag_string();
}

class c_timeout : public i_netmt_connect_sink {
public:
    explicit c_timeout(const refc_obj<i_netmt_connect_sink> &sink) : m_sink(sink), m_tag(sink->obj_tag()) {}

    void arm(const executor &ex, long long ms)
    {
        // The reference captured by the timer task keeps this object alive until the task has run
        // or been dropped. The caller must already hold a reference of its own.
        refc_obj<c_timeout> self(this);
        int64_t id = -1;
        schedule_task_executor(&id, relative_time() + ms, task_at, ex,
                               runnable::make([self] { self->expire(); }));
        // An outcome that came first missed this id; the timer then loses
        // the race on the counter and does nothing.
        m_task = id;
    }

    // The staged form's lower connection: the later stage runs over it
    // until an outcome comes, and a time-out closes it, so a stage whose peer
    // never answers does not keep its socket.
    void hold_lower(const refc_obj<i_netmt_transport> &lower)
    {
        // The counter is checked under the lock because outcomes increment it before calling
        // take_lower(). An outcome after the check waits for the lock and finds the connection;
        // one before it leaves nothing stored, so no reference cycle remains.
        std::lock_guard<std::mutex> lock(m_lower_mutex);
        if (m_done.load() == 0)
            m_lower = lower;
    }

    // fetch_add returns the old value: the first arrival sees 0 + 1 = 1 and wins, the next sees 1
    // + 1 = 2 and returns. No cancel is needed, as this is the timer itself.
    void expire()
    {
        if (m_done.fetch_add(1) + 1 != 1)
            return;
        refc_obj<i_netmt_transport> lower = take_lower();
        if (lower) {
            // A throwing disconnect must not keep the caller from hearing about the time-out.
            try {
                lower->disconnect();
            } catch (...) {
            }
        }
        report_failed(exception("connection timeout"));
    }

    void failed(const exception &e) override
    {
        if (m_done.fetch_add(1) + 1 != 1)
            return;
        // Only drops the reference; the disconnect of the lower connection belongs to expiry.
        take_lower();
        cancel();
        report_failed(e);
    }

    void report_failed(const exception &e)
    {
        // Moving the sink to a local releases it on return, even when its failed() throws. Only
        // the winner of the counter may call this, since m_sink is empty afterwards.
        refc_obj<i_netmt_connect_sink> sink = std::move(m_sink);
        try {
            sink->failed(e);
        } catch (...) {
        }
    }

    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &out) override
    {
        if (m_done.fetch_add(1) + 1 != 1) {
            try {
                transport->disconnect(); // arrived too late: nobody uses it
            } catch (...) {
            }
            return;
        }
        // The held reference is dropped without disconnecting, because the connection being
        // delivered may run over it.
        take_lower();
        cancel();
        refc_obj<i_netmt_connect_sink> sink = std::move(m_sink);
        try {
            sink->connected(transport, out);
        } catch (...) {
        }
    }

    const std::string &obj_tag() override { return copy_tag() ? m_tag : m_sink->obj_tag(); }

private:
    // Drops the held lower connection (it and the stage above it hold this
    // sink: the first outcome breaks that cycle).
    refc_obj<i_netmt_transport> take_lower()
    {
        std::lock_guard<std::mutex> lock(m_lower_mutex);
        return std::move(m_lower);
    }

    void cancel()
    {
        // The id is still -1 if the outcome came before arm() stored it. Exceptions end here so
        // that the outcome is still reported.
        try {
            cancel_task(m_task.load());
        } catch (...) {
        }
    }

    // The sink is taken by the one outcome that wins the counter.
    refc_obj<i_netmt_connect_sink> m_sink;
    // Number of outcomes seen so far; only the step from 0 to 1 has an effect on the caller's
    // sink.
    std::atomic<int32_t> m_done{0};
    std::atomic<int64_t> m_task{-1};
    std::string m_tag;
    // Guards m_lower alone; it is released before any call into a transport or sink.
    std::mutex m_lower_mutex;
    refc_obj<i_netmt_transport> m_lower;
};

// The sink given to the lower connector. A failure passes straight to the later stage without
// starting the timer. Each outcome moves m_stage out, so an instance serves a single outcome.
class c_timeout_stage : public i_netmt_connect_sink {
public:
    c_timeout_stage(const refc_obj<c_timeout> &timeout, const refc_obj<i_netmt_connect_sink> &stage,
                    const executor &ex, long long ms)
        : m_timeout(timeout), m_stage(stage), m_executor(ex), m_ms(ms), m_tag(stage->obj_tag())
    {
    }

    void failed(const exception &e) override
    {
        refc_obj<i_netmt_connect_sink> stage = std::move(m_stage);
        try {
            stage->failed(e);
        } catch (...) {
        }
    }

    void connected(const refc_obj<i_netmt_transport> &transport, refc_obj<i_netmt_sink> &out) override
    {
        refc_obj<i_netmt_connect_sink> stage = std::move(m_stage);
        refc_obj<c_timeout> timeout = std::move(m_timeout);
        // The connection is stored before the timer starts, so even an immediate expiry finds it.
        // Both come before the stage runs, because the stage may finish within the call and must
        // then find a timer to cancel.
        timeout->hold_lower(transport);
        timeout->arm(m_executor, m_ms);
        // If the stage throws, the exception stops here and the armed timer still reports a
        // time-out.
        try {
            stage->connected(transport, out);
        } catch (...) {
        }
    }

    const std::string &obj_tag() override { return copy_tag() ? m_tag : m_stage->obj_tag(); }

private:
    refc_obj<c_timeout> m_timeout;
    refc_obj<i_netmt_connect_sink> m_stage;
    executor m_executor;
    long long m_ms;
    std::string m_tag;
};

class c_timeout_frontend : public i_netmt_connect_sink_frontend {
public:
    c_timeout_frontend(const refc_obj<c_timeout> &timeout, const executor &ex, long long ms)
        : m_timeout(timeout), m_executor(ex), m_ms(ms)
    {
    }
    // Moves the time-out reference into the new stage sink, so the frontend is good for one wrap()
    // and afterwards no longer keeps the time-out alive.
    refc_obj<i_netmt_connect_sink> wrap(const refc_obj<i_netmt_connect_sink> &stage) override
    {
        refc_obj<c_timeout> timeout = std::move(m_timeout);
        return refc_obj<i_netmt_connect_sink>(new c_timeout_stage(timeout, stage, m_executor, m_ms));
    }

private:
    refc_obj<c_timeout> m_timeout;
    executor m_executor;
    long long m_ms;
};

} // namespace

refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout(const executor &timer_executor,
                                                            const refc_obj<i_netmt_connect_sink> &sink,
                                                            long long milliseconds)
{
    // This local reference keeps the object alive while arm() makes and releases its own.
    refc_obj<c_timeout> t(new c_timeout(sink));
    t->arm(timer_executor, milliseconds);
    return t;
}

refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout_wrapped(refc_obj<i_netmt_connect_sink_frontend> &frontend,
                                                                    const executor &timer_executor,
                                                                    const refc_obj<i_netmt_connect_sink> &sink,
                                                                    long long milliseconds)
{
    refc_obj<c_timeout> t(new c_timeout(sink));
    // Nothing is armed yet. With 5000 ms and a lower stage that connects after 3 seconds, expiry
    // falls 8 seconds after the start.
    frontend = refc_obj<i_netmt_connect_sink_frontend>(new c_timeout_frontend(t, timer_executor, milliseconds));
    return t;
}

} // namespace mirn
