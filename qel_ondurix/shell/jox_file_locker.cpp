#include "jox_file_locker.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/fmt_dbg.h>

namespace jox_utils {

file_locker::file_locker(const std::string &path) : m_path(path) {}

file_locker::~file_locker() = default;

void file_locker::inc()
{
    // The transition mutex makes a second user wait until the first one has
    // the lock (or has failed), so nobody counts on a lock not yet taken.
    // The global lock comes first, as for every caller that already holds
    // it (a reply handler releasing the lock): making or dropping the lock
    // file takes it inside the transition otherwise, the opposite order.
    const mirn::global_lock g;
    std::lock_guard<std::mutex> l(m_transition);
    if (m_users.fetch_add(1) + 1 != 1)
        return;
    auto lock = std::make_unique<mirn::lock_file>(m_path);
    if (!lock->locked()) {
        m_users.fetch_sub(1);
        mirn::fmt_dbg("jox_utils::file_locker::inc").fmt_verbose("failed to lock file %1%", m_path);
        throw mirn::exception::function("inc");
    }
    m_lock = std::move(lock);
}

void file_locker::dec()
{
    const mirn::global_lock g;
    std::lock_guard<std::mutex> l(m_transition);
    if (m_users.load() == 0)
        return; // more dec than inc: nothing is held
    if (m_users.fetch_sub(1) - 1 == 0)
        m_lock.reset();
}

bool file_locker::holds_lock() const
{
    std::lock_guard<std::mutex> l(m_transition);
    return m_lock != nullptr;
}

} // namespace jox_utils
