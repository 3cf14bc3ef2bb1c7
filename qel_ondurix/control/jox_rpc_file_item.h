#pragma once
// qel_jox::rpc_file_item: one resumable upload in progress. It owns the
// temporary file that receives the chunks, knows the expected total size,
// keeps the byte ranges still missing and tells the caller when the file is
// complete. Chunks may come in any order and more than once.
//
// Guarantees:
// - A chunk ending past the expected size, or whose offset plus length
//   would pass 2^64 or the largest file offset, throws mirn::exception
//   "write" and writes nothing.
// - The file is written at the chunk's offset (pwrite), never through a
//   shared position.
// - Released incomplete (something missing, or no last chunk yet), the
//   item deletes its temporary file, beneath the share's base without
//   following a link; released complete, it leaves the file for the caller.
// - Used by one file command at a time; only the count is shared (atomic).
#include <mirn-rpt/core/integer_range_map.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <map>
#include <string>

namespace qel_jox {

class rpc_file_item : public mirn::refc_obj_class {
public:
    // Takes the open descriptor of `path` (beneath `base`).
    rpc_file_item(int fd, const std::string &base, const std::string &path, uint64_t size);
    ~rpc_file_item() override;
    rpc_file_item(const rpc_file_item &) = delete;
    rpc_file_item &operator=(const rpc_file_item &) = delete;

    // Stores one chunk; true once the upload is complete.
    bool write(const std::string &log_name, uint64_t expected, uint64_t offset, bool last, const mirn::netbuf &data);

    bool complete() const { return closed && missing.empty(); }
    int fd() const { return m_fd; }
    const std::string &path() const { return m_path; }

    uint64_t size;
    uint64_t next = 0;
    bool closed = false;
    mirn::integer_range_map<unsigned long long> missing;

private:
    int m_fd;
    std::string m_base;
    std::string m_path;
};

// Temporary path -> upload in progress, one map per client stream.
using upload_items = std::map<std::string, mirn::refc_obj<rpc_file_item>>;

} // namespace qel_jox
