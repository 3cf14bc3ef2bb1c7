#pragma once
// jox_utils::file_locker: a use-counted exclusive lock on one file, shared
// by the threads of a process and excluding other processes. The first
// user takes the lock (mirn::lock_file), the last one lets it go; users in
// between only count.
//
// Guarantees:
// - inc() and dec() may be called from any thread; the count changes
//   atomically and the first inc / last dec are serialised with each other.
// - A first inc() that cannot take the lock (another process holds it)
//   logs "failed to lock file <path>", throws mirn::exception ("inc") and
//   leaves the locker as it found it: count 0 and no lock object, so the
//   next inc() tries again.
// - The destructor releases a lock still held.
#include <mirn-rpt/data/lock_file.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace jox_utils {

class file_locker {
public:
    explicit file_locker(const std::string &path);
    virtual ~file_locker();
    file_locker(const file_locker &) = delete;
    file_locker &operator=(const file_locker &) = delete;

    void inc();
    void dec();

    int users() const { return m_users.load(); }
    bool holds_lock() const;

private:
    std::atomic<int> m_users{0};
    mutable std::mutex m_transition;
    std::unique_ptr<mirn::lock_file> m_lock;
    std::string m_path;
};

} // namespace jox_utils
