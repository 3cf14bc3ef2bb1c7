#pragma once
// mirn::netbuff_offload: a first-in, first-out byte buffer whose older bytes
// move to temporary files when the owner asks, so that memory stays bounded
// while a producer runs ahead of its consumer.
//
// Guarantees:
// - Bytes come out of pop in the order they were appended, each once. The
//   spilled (older) part always precedes the part in memory.
// - offload() keeps the newest `limit` bytes in memory and spills the rest;
//   appending never spills by itself.
// - The stream is cut into intervals of limit * 256 bytes starting at
//   offset 0; each file holds bytes of one interval only and is filed under
//   that interval's start.
// - Files are made as "tmp_qel_if_<n>" (n from 0 to 999) in the process's
//   own 0700 folder inside the temporary folder (made under a fresh name,
//   made again when it is gone, removed at exit when empty), created new
//   (O_CREAT|O_EXCL|O_NOFOLLOW) with mode 0600, so no two buffers share a
//   file and no other user can take a name first or plant a file or link.
//   When no file can be made, the failure is logged and the bytes stay in
//   memory; the next offload tries again.
// - A fully read file is kept (emptied) for reuse instead of deleted;
//   the destructor deletes every file.
// - A limit of 0 or less, or of 8,388,608 or more (its interval would not
//   fit 32 bits), throws mirn::exception "netbuff_offload".
// - One thread at a time; file read and write errors throw.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <map>
#include <string>

namespace mirn {

class netbuff_offload {
public:
    // One temporary file holding bytes of one interval.
    class interval_file : public refc_obj_class {
    public:
        // Creates and opens a new temporary file; valid() tells whether it
        // could. base is the position in its interval of the first byte.
        explicit interval_file(int base);
        ~interval_file() override;
        interval_file(const interval_file &) = delete;
        interval_file &operator=(const interval_file &) = delete;

        bool valid() const { return m_fd >= 0; }
        // Appends the bytes at the file's end.
        void push(const netbuf &bytes);
        // Reads up to `want` bytes from the read position to the back of
        // `out`, lowers `want` by their number; true when fully read.
        bool pop(netbuf &out, int &want);
        // Overwrites bytes already in the file, at `offset` within the
        // interval; false (nothing written) when the range is not all held.
        bool write(uint64_t offset, const char *data, int length) const;
        // Empties the file for reuse with a new base.
        void recycle(int base);

        uint64_t end() const { return m_end; }
        uint64_t read_position() const { return m_read; }
        int base() const { return m_base; }
        const std::string &path() const { return m_path; }

    private:
        int m_fd = -1;
        std::string m_path;
        uint64_t m_end = 0;
        uint64_t m_read = 0;
        int m_base;
    };

    explicit netbuff_offload(int limit);
    virtual ~netbuff_offload();
    netbuff_offload(const netbuff_offload &) = delete;
    netbuff_offload &operator=(const netbuff_offload &) = delete;

    void append(const netbuf &bytes);
    void append(const char *data, unsigned long length);
    // Moves all but the newest `limit` bytes of memory to files.
    void offload();
    // Removes and returns up to `max` bytes from the front.
    netbuf pop(int max);

    uint64_t total() const { return m_total; }
    uint64_t buffered() const { return m_buffered; }
    uint64_t disk_end() const { return m_disk_end; }
    int64_t interval() const { return m_interval; }
    int limit() const { return m_limit; }
    const netbuf &memory() const { return m_memory; }
    const std::map<uint64_t, refc_obj<interval_file>> &files() const { return m_files; }
    const refc_obj<interval_file> &spare() const { return m_spare; }

protected:
    netbuf m_memory;
    std::map<uint64_t, refc_obj<interval_file>> m_files;
    refc_obj<interval_file> m_spare;
    uint64_t m_disk_end = 0;
    int m_limit;
    int64_t m_interval;
    uint64_t m_total = 0;
    uint64_t m_buffered = 0;
};

} // namespace mirn
