#include "jox_rpc_file_item.h"

#include "jox_control_internal.h"
#include "jox_file_ops.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace qel_jox {

rpc_file_item::rpc_file_item(int fd, const std::string &base, const std::string &path, uint64_t expected)
    : size(expected), m_fd(fd), m_base(base), m_path(path)
{
    if (size > 0)
        missing.insert(0, size - 1);
}

rpc_file_item::~rpc_file_item()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_path.empty() && !complete()) {
        jox_log("file", "deleting temp file: %1%", m_path);
        if (!file_ops::unlink_entry(m_base, m_path) && errno != ENOENT)
            jox_log("file", "err: %1%", std::string(std::strerror(errno)));
    }
}

bool rpc_file_item::write(const std::string &log_name, uint64_t expected, uint64_t offset, bool last,
                          const mirn::netbuf &data)
{
    const uint64_t length = data.size();
    // The largest offset a file may reach; anything beyond is refused
    // before it could wrap.
    constexpr uint64_t k_max_end = uint64_t(std::numeric_limits<off_t>::max());
    if (offset > k_max_end || length > k_max_end - offset) {
        jox_log(log_name, "error writing past end, offset:%1% chunk:%2%", offset, length);
        throw mirn::exception::function("write");
    }
    if (last)
        expected = offset + length;
    if (expected != size) {
        if (closed) {
            jox_log(log_name, "cannot increase size on closed transfer");
        } else if (size < expected) {
            jox_log(log_name, "increasing range to: %1% from: %2%", expected, size);
            missing.insert(size, expected - 1);
            size = expected;
        } else {
            missing.remove(expected, std::numeric_limits<unsigned long long>::max());
            size = expected;
        }
    }
    closed = closed || last;
    if (offset + length > size) {
        jox_log(log_name, "error writing past end, offset:%1% chunk:%2%", offset, length);
        throw mirn::exception::function("write");
    }
    if (length > 0 && !missing.remove(offset, offset + length - 1))
        jox_log(log_name, "already received chunk: %1%(%2%)", offset, length);
    if (offset != next)
        jox_log(log_name, "unexpected next offset: %1% cur: %2%", next, offset);
    if (length > 0) {
        const std::string bytes = data.to_string();
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::pwrite(m_fd, bytes.data() + done, bytes.size() - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                jox_log(log_name, "error seeking");
                throw mirn::exception::function("write");
            }
            done += size_t(n);
        }
    }
    next = offset + length;
    return complete();
}

} // namespace qel_jox
