#pragma once
// Lock files through which programs coordinate with each other and with
// other copies of themselves.
//
// lock_file: an exclusive, non-blocking POSIX record lock over a whole file,
//   which tells who holds it when it cannot be taken. Record locks belong to
//   a process, so a process-wide registry (under the global lock) keeps a
//   second object of the same process from "taking" a path it already holds.
//   The system frees the lock when the holder ends, however it ends. Lock
//   files are opened without following a link and never truncated.
// lock_directory: the use of a directory, claimed through "writeacc.dat"
//   inside it, moving to D_1, D_2, ... when D is taken. The search is always
//   bounded (5 names when the "limit lock directory retries" flag is on,
//   1000 otherwise); callers test `lock` to learn whether they got one.
// lock_instance: the first free numbered directory root/1 ... root/1000,
//   marked with "remove.dir"; a marked directory without a live holder is
//   emptied while its lock is still held and taken again. A numbered
//   directory that another user owns (or that is no directory) is skipped:
//   it is neither claimed nor emptied.
//
// Objects belong to one thread; failures to take a lock are ordinary
// outcomes, not exceptions.
#include <memory>
#include <string>

namespace mirn {

class lock_file {
public:
    explicit lock_file(const std::string &path);
    virtual ~lock_file();
    lock_file(const lock_file &) = delete;
    lock_file &operator=(const lock_file &) = delete;

    bool locked() const { return m_fd >= 0; }
    // The holder's pid in decimal, or "" when nobody holds it or the holder
    // cannot be learned.
    std::string locked_by() const;
    const std::string &path() const { return m_path; }

private:
    friend class lock_instance;
    // Empties the locked file's directory, this file last (stale instance).
    void empty_directory_and_release();

    int m_fd = -1;
    std::string m_path;
};

class lock_directory {
public:
    // An empty path means the current directory.
    explicit lock_directory(const std::string &directory);
    virtual ~lock_directory();
    lock_directory(const lock_directory &) = delete;
    lock_directory &operator=(const lock_directory &) = delete;

    std::unique_ptr<lock_file> lock;
    std::string path;

protected:
    lock_directory() = default;
    bool m_remove_on_release = false;
};

class lock_instance : public lock_directory {
public:
    explicit lock_instance(const std::string &root);
    ~lock_instance() override = default;

    int instance() const { return m_instance; }

private:
    int m_instance = 0;
};

} // namespace mirn
