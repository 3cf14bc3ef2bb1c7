#pragma once
// Paths and system helpers of the application shell: the installation
// directory, where the files that ship beside the executable live
// ("customization.txt", "sessions.xml", ...), and the cross-process grant
// lock.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace mirn {
class lock_file;
}

namespace jox_utils {

// The directory of the running executable, unless set_path_install chose
// another (tests; a program started from elsewhere). No trailing "/".
std::string get_path_install();
// That directory + "/" + name.
std::string get_path_install(const std::string &name);
// An empty path restores the executable's directory. Set it at start-up,
// before other threads read it.
void set_path_install(const std::string &directory);

// The grant lock file "grant_in_progress" in the program's runtime directory
// (/var/run/QelOndurix under the system root).
std::string grant_lock_name();

// A counted cross-process lock over one lock file: the first inc() of the
// process takes the file's lock (without waiting), the last dec() lets it
// go. Any thread may call; the count's 0 -> 1 and 1 -> 0 steps are
// serialised, so the file is locked exactly while the count is positive.
class file_locker {
public:
    explicit file_locker(std::string lock_file_path);
    ~file_locker();
    file_locker(const file_locker &) = delete;
    file_locker &operator=(const file_locker &) = delete;

    // Throws mirn::exception "inc", the count unchanged, when the file
    // cannot be locked (another process holds it, or it cannot be made).
    void inc();
    void dec();
    int32_t count() const { return m_count.load(); }

    // inc() for the scope's life.
    class file_locker_lock {
    public:
        explicit file_locker_lock(file_locker &locker);
        ~file_locker_lock();
        file_locker_lock(const file_locker_lock &) = delete;
        file_locker_lock &operator=(const file_locker_lock &) = delete;

    private:
        file_locker &m_locker;
    };

private:
    std::string m_path;
    std::atomic<int32_t> m_count{0};
    std::mutex m_mutex;
    std::unique_ptr<mirn::lock_file> m_lock;
};

} // namespace jox_utils
