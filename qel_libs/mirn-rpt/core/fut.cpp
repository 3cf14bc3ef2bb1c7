#include "fut.h"

#include "netbuf.h"
#include "packet.h"
#include "scheduler.h"
#include "timebase.h"

#include <exception>

namespace mirn {

void ptask_void::dec()
{
    if (m_pending.fetch_sub(1, std::memory_order_acq_rel) == 1)
        m_executor.post(runnable{&run_posted, &delete_posted, this});
}

void ptask_void::run_posted(void *task)
{
    try {
        static_cast<ptask_void *>(task)->run();
    } catch (...) {
    }
}

void ptask_void::delete_posted(void *task)
{
    delete static_cast<ptask_void *>(task);
}

void cancel_task_id(int64_t id)
{
    cancel_task(id);
}

int64_t relative_time_now()
{
    return relative_time();
}

namespace {

// The timer's run completes the future; its delete (after the run, or alone
// when cancelled) fails a future that is still pending.
void timer_run(void *d)
{
    try {
        static_cast<fut<int> *>(d)->set(1);
    } catch (...) {
    }
}

void timer_free(void *d)
{
    auto *f = static_cast<fut<int> *>(d);
    try {
        if (f->pending())
            f->set_exception(exception());
    } catch (...) {
    }
    delete f;
}

} // namespace

fut<int> ptimer(int64_t time, int64_t *id)
{
    fut<int> f;
    int64_t local = 0;
    schedule_task(id ? id : &local, time, task_at, false, runnable{&timer_run, &timer_free, new fut<int>(f)});
    return f;
}

// --- rpc_call ---

rpc_call::~rpc_call()
{
    try {
        clean("clearing");
    } catch (...) {
        std::terminate();
    }
}

fut<netbuf> rpc_call::add(netbuf &request)
{
    fut<netbuf> f;
    unsigned long long id = 0;
    {
        rec_lock l(*m_lock);
        id = m_next_id++;
        m_calls.emplace(id, f);
    }
    mirn_packet<unsigned long long>::push(request, id);
    return f;
}

void rpc_call::pop(netbuf &buffer, unsigned long long &id)
{
    mirn_packet<unsigned long long>::pop(buffer, id);
}

void rpc_call::received(netbuf &reply)
{
    unsigned long long id = 0;
    pop(reply, id);
    fut<netbuf> f;
    {
        rec_lock l(*m_lock);
        auto it = m_calls.find(id);
        if (it == m_calls.end())
            return;
        f = it->second;
        m_calls.erase(it);
    }
    try {
        if (reply.empty())
            f.set_exception(exception());
        else
            f.set(reply);
    } catch (...) {
    }
}

void rpc_call::clean(const std::string &reason)
{
    std::map<unsigned long long, fut<netbuf>> taken;
    {
        rec_lock l(*m_lock);
        taken.swap(m_calls);
    }
    for (auto &c : taken) {
        try {
            c.second.set_exception(exception(reason));
        } catch (...) {
        }
    }
}

size_t rpc_call::pending_count() const
{
    rec_lock l(*m_lock);
    return m_calls.size();
}

} // namespace mirn
