#pragma once
// qel_jox::connection_slots: the bound on how many connections a listener
// holds at once.
//
// try_take succeeds only while fewer than the bound are held; the check and
// the taking are one atomic step, so connections accepted at the same moment
// on different threads never pass the bound together. A refused take leaves
// the count as it was, so it never makes another thread's take fail. Every
// successful take is matched by one give_back, from any thread.
#include <atomic>

namespace qel_jox {

class connection_slots {
public:
    explicit connection_slots(int bound) : m_bound(bound) {}

    bool try_take()
    {
        int now = m_held.load();
        do {
            if (now >= m_bound)
                return false;
        } while (!m_held.compare_exchange_weak(now, now + 1));
        return true;
    }
    void give_back() { --m_held; }
    int held() const { return m_held.load(); }

private:
    const int m_bound;
    std::atomic<int> m_held{0};
};

} // namespace qel_jox
