#pragma once
// One file arriving from the relay into a local folder, written so that
// what the relay sends can neither pick the file's name nor reach past it.
//
// Promises:
// - The local name is the caller's and must be a plain name
//   ([A-Za-z0-9_.-]+, not "." or ".."); the relay's names never become
//   paths.
// - Bytes go to a fresh temporary file in that folder (random name,
//   O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), opened relative to the folder
//   itself so a swapped path cannot redirect it; the folder must not be a
//   symbolic link.
// - No byte past the announced size is ever written: a write that would
//   pass it throws and leaves the file as it was.
// - commit() renames the temporary file to the final name only when the
//   announced size arrived whole, and never replaces an existing file.
//   Without commit() (error, cancel, destruction) the temporary file is
//   removed: nothing is left behind.
// Failures throw std::runtime_error with a text for the user.
#include <cstddef>
#include <cstdint>
#include <string>

namespace relay_client {

class safe_download {
public:
    static bool valid_name(const std::string &name);

    safe_download(const std::string &folder, const std::string &name, uint64_t size);
    ~safe_download();
    safe_download(const safe_download &) = delete;
    safe_download &operator=(const safe_download &) = delete;

    void write(const void *data, size_t length);
    void commit();
    // Removes the temporary file; later calls do nothing.
    void discard();

    uint64_t written() const { return m_written; }
    uint64_t size() const { return m_size; }
    const std::string &name() const { return m_name; }

private:
    int m_dir = -1;
    int m_fd = -1;
    std::string m_name;
    std::string m_temp;
    uint64_t m_size;
    uint64_t m_written = 0;
};

} // namespace relay_client
