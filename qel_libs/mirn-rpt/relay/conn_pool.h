#pragma once
// The connection executors: one serial executor per hardware thread over the
// shared scheduler pool, made once at start-up and never freed, handed out
// round-robin so that the number of connections adds no threads. Every
// callback of a relay connection runs on the one it was given.
#include <mirn-rpt/core/executor.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace mirn {

// A fixed set of serial executors over one executor, handed out in turn.
// Any thread may call next(); the executors live as long as the pool.
class connection_pool {
public:
    connection_pool(int count, const executor &underlying);
    ~connection_pool();
    connection_pool(const connection_pool &) = delete;
    connection_pool &operator=(const connection_pool &) = delete;

    // The next executor in turn, the first call giving executor 0. An empty
    // pool has none to give: throws "conn_pool_next_queued".
    executor next();
    executor at(int index) const { return m_executors.at(static_cast<size_t>(index))->as_executor(); }
    int size() const { return static_cast<int>(m_executors.size()); }

private:
    std::vector<queued_executor *> m_executors;
    std::atomic<uint32_t> m_next{0};
};

// Start-up (through init_conn): the process's pool, one executor per
// hardware thread; later calls add nothing.
void init_netmt_connections();
// The process pool's next executor; throws "conn_pool_next_queued" before
// the pool exists.
executor conn_pool_next_queued();

// The start-up hook's two parts: the connection pool, and the web-proxy
// part, which has nothing to prepare.
void init_conn_at_();
void init_conn_w3proxy_();

} // namespace mirn
