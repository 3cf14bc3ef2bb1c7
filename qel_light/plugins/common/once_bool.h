#pragma once
// A one-shot yes or no with continuations: `complete` decides it at most
// once; a continuation given before runs on the completing thread, one
// given after runs at once on the caller's. Safe from any thread.
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace builtin {

class once_bool {
public:
    void then(std::function<void(bool)> f)
    {
        std::unique_lock<std::mutex> l(m_lock);
        if (m_value) {
            const bool v = *m_value;
            l.unlock();
            f(v);
            return;
        }
        m_waiters.push_back(std::move(f));
    }
    // False when it was completed already.
    bool complete(bool v)
    {
        std::vector<std::function<void(bool)>> w;
        {
            std::lock_guard<std::mutex> l(m_lock);
            if (m_value)
                return false;
            m_value = v;
            w.swap(m_waiters);
        }
        for (auto &f : w)
            f(v);
        return true;
    }

private:
    std::mutex m_lock;
    std::optional<bool> m_value;
    std::vector<std::function<void(bool)>> m_waiters;
};

} // namespace builtin
