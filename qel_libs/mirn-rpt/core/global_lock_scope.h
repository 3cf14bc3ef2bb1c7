#pragma once
// Holds the library's global lock (mirn_lock, recursive) for one scope.
#include <mirn-rpt/core/lock.h>

namespace mirn {

struct global_lock {
    global_lock() { mirn_lock(); }
    ~global_lock() { mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

} // namespace mirn
