#include "conn_pool.h"

#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/data/unixtime.h>

#include <mutex>

namespace mirn {

connection_pool::connection_pool(int count, const executor &underlying)
{
    // Connection callbacks never wait for other work, so a drain that one
    // of them schedules (a packet transport's delivery) may run next on the
    // same thread instead of waking another worker.
    for (int i = 0; i < count; ++i) {
        m_executors.push_back(new queued_executor(underlying));
        m_executors.back()->set_successor_inline(true);
    }
}

connection_pool::~connection_pool()
{
    for (queued_executor *e : m_executors)
        delete e;
}

executor connection_pool::next()
{
    if (m_executors.empty())
        throw exception::function("conn_pool_next_queued");
    const uint32_t turn = m_next.fetch_add(1);
    return m_executors[turn % m_executors.size()]->as_executor();
}

namespace {

std::mutex g_pool_mutex;
std::atomic<connection_pool *> g_pool{nullptr}; // made once, never freed

} // namespace

void init_netmt_connections()
{
    std::lock_guard<std::mutex> l(g_pool_mutex);
    if (!g_pool.load())
        g_pool.store(new connection_pool(hardware_threads(), scheduler_pool()));
}

executor conn_pool_next_queued()
{
    connection_pool *pool = g_pool.load();
    if (!pool)
        throw exception::function("conn_pool_next_queued");
    return pool->next();
}

void init_conn_at_()
{
    init_netmt_connections();
}

void init_conn_w3proxy_() {}

void init_conn()
{
    init_conn_at_();
    init_conn_w3proxy_();
}

} // namespace mirn
