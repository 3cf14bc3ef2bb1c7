#include <mirn-rpt/app/netbuff_offload.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/data/files.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace mirn {

namespace {

[[noreturn]] void file_error(const char *operation, const char *call)
{
    throw exception::system_error(operation, call);
}

// The process's own folder for its spill files in the temporary folder:
// made 0700 under a fresh name, so no other user can take or plant a name in
// it; made again when the temporary folder changes or the folder is gone,
// and removed at exit when empty.
class private_folder {
public:
    ~private_folder()
    {
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
    }
    // Empty when none can be made now.
    std::string get()
    {
        std::string temp;
        try {
            temp = get_temp_path();
        } catch (...) {
            temp = "/tmp";
        }
        std::lock_guard<std::mutex> l(m_lock);
        if (temp == m_temp && usable(m_dir))
            return m_dir;
        if (!m_dir.empty())
            ::rmdir(m_dir.c_str());
        m_dir.clear();
        ::mkdir(temp.c_str(), 0700);
        std::string name = temp + "/qel_if_XXXXXX";
        if (::mkdtemp(name.data()) == nullptr)
            return std::string();
        m_temp = temp;
        m_dir = name;
        return m_dir;
    }

private:
    static bool usable(const std::string &dir)
    {
        struct stat st;
        return !dir.empty() && ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
               (st.st_mode & 077) == 0;
    }

    std::mutex m_lock;
    std::string m_temp;
    std::string m_dir;
};

private_folder &spill_folder()
{
    static private_folder folder;
    return folder;
}

} // namespace

netbuff_offload::interval_file::interval_file(int base) : m_base(base)
{
    const std::string dir = spill_folder().get();
    for (int n = 0; !dir.empty() && n < 1000; ++n) {
        const std::string path = dir + "/tmp_qel_if_" + std::to_string(n);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            m_fd = fd;
            m_path = path;
            return;
        }
        // Only a name this process holds already is worth skipping.
        if (errno != EEXIST)
            break;
    }
    errlog("interval_file").log(0, "failed to create interval file");
}

netbuff_offload::interval_file::~interval_file()
{
    if (m_fd < 0)
        return;
    ::close(m_fd);
    ::unlink(m_path.c_str());
    errlog("~interval_file").log(0, format("deleted %1%", basename(m_path)));
}

void netbuff_offload::interval_file::push(const netbuf &bytes)
{
    if (m_fd < 0)
        throw exception::function("push");
    for (netbuf::iterator it(bytes); it.valid(); it.next()) {
        const char *data;
        int length;
        it.get(data, length);
        while (length > 0) {
            const ssize_t n = ::pwrite(m_fd, data, static_cast<size_t>(length), static_cast<off_t>(m_end));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                file_error("push", "pwrite");
            data += n;
            length -= static_cast<int>(n);
            m_end += static_cast<uint64_t>(n);
        }
    }
}

bool netbuff_offload::interval_file::pop(netbuf &out, int &want)
{
    const uint64_t left = m_end - m_read;
    const int n = static_cast<int>(static_cast<uint64_t>(want) < left ? static_cast<uint64_t>(want) : left);
    if (n > 0) {
        char *data = nullptr;
        int room = 0;
        out.wish_allocate_back(n, data, room);
        ssize_t got = -1;
        if (room > 0 && m_fd >= 0) {
            do
                got = ::pread(m_fd, data, static_cast<size_t>(room), static_cast<off_t>(m_read));
            while (got < 0 && errno == EINTR);
        }
        if (room > 0)
            out.erase_back(room - static_cast<int>(got > 0 ? got : 0));
        if (got <= 0)
            throw exception::fileline(__FILE__, __LINE__, "pop");
        m_read += static_cast<uint64_t>(got);
        want -= static_cast<int>(got);
    }
    return m_read >= m_end;
}

bool netbuff_offload::interval_file::write(uint64_t offset, const char *data, int length) const
{
    if (m_fd < 0 || length < 0 || offset < static_cast<uint64_t>(m_base))
        return false;
    const uint64_t at = offset - static_cast<uint64_t>(m_base);
    if (at + static_cast<uint64_t>(length) > m_end)
        return false;
    uint64_t done = 0;
    while (done < static_cast<uint64_t>(length)) {
        const ssize_t n = ::pwrite(m_fd, data + done, static_cast<size_t>(length) - done,
                                   static_cast<off_t>(at + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            file_error("write", "pwrite");
        done += static_cast<uint64_t>(n);
    }
    return true;
}

void netbuff_offload::interval_file::recycle(int base)
{
    if (m_end > 0 && m_fd >= 0 && ::ftruncate(m_fd, 0) != 0)
        file_error("recycle", "ftruncate");
    m_end = m_read = 0;
    m_base = base;
}

netbuff_offload::netbuff_offload(int limit) : m_limit(limit), m_interval(0)
{
    if (limit <= 0 || limit >= 8388608)
        throw exception::function("netbuff_offload");
    m_interval = static_cast<int64_t>(limit) * 256;
}

netbuff_offload::~netbuff_offload() = default;

void netbuff_offload::append(const netbuf &bytes)
{
    const int n = bytes.size();
    m_memory.append(bytes);
    m_total += static_cast<uint64_t>(n);
    m_buffered += static_cast<uint64_t>(n);
}

void netbuff_offload::append(const char *data, unsigned long length)
{
    append(netbuf::from_buffer(data, static_cast<int>(length)));
}

void netbuff_offload::offload()
{
    const int size = m_memory.size();
    if (size <= m_limit)
        return;
    netbuf view(m_memory, 0, size - m_limit);
    const uint64_t interval = static_cast<uint64_t>(m_interval);
    int spilled = 0;
    while (!view.empty()) {
        interval_file *last = m_files.empty() ? nullptr : m_files.rbegin()->second.raw();
        if (!last || static_cast<uint64_t>(last->base()) + last->end() >= interval) {
            if (m_files.empty())
                m_disk_end = m_total - m_buffered;
            const uint64_t start = m_disk_end;
            const int r = static_cast<int>(start % interval);
            refc_obj<interval_file> file;
            if (m_spare) {
                file = std::move(m_spare);
                file->recycle(r);
            } else {
                file = new interval_file(r);
            }
            if (!file->valid()) {
                // Nowhere to spill now (the file logged why): the bytes stay in
                // memory until a later call can spill them.
                break;
            }
            last = file.raw();
            m_files[start - static_cast<uint64_t>(r)] = std::move(file);
        }
        const uint64_t room = interval - last->end() - static_cast<uint64_t>(last->base());
        const int n = static_cast<int>(room < static_cast<uint64_t>(view.size()) ? room : view.size());
        last->push(netbuf(view, 0, n));
        view.erase_front(n);
        m_disk_end += static_cast<uint64_t>(n);
        spilled += n;
    }
    m_memory.erase_front(spilled);
}

netbuf netbuff_offload::pop(int max)
{
    netbuf out;
    int want = max;
    while (want > 0 && !m_files.empty()) {
        auto first = m_files.begin();
        if (first->second->pop(out, want)) {
            m_spare = std::move(first->second);
            m_spare->recycle(0);
            m_files.erase(first);
        }
    }
    if (want > 0 && !m_memory.empty()) {
        const int n = want < m_memory.size() ? want : m_memory.size();
        out.append(netbuf(m_memory, 0, n));
        m_memory.erase_front(n);
    }
    m_buffered -= static_cast<uint64_t>(out.size());
    return out;
}

} // namespace mirn
