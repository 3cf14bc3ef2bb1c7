#include <mirn-rpt/app/rpcfilezip.h>

#include <mirn-rpt/app/netbuff_offload.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/thread.h>

#include <minizip/zip.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace mirn {

namespace {

constexpr uint64_t pause_above = 10485760;
constexpr int block_size = 262144;

// The archive's window: the offload buffer plus the offset up to which
// bytes are final (mark) and the offset the zip writer writes at (pos).
class sliding_buff : public netbuff_offload {
public:
    sliding_buff() : netbuff_offload(1048576) {}

    uint64_t end() const { return total(); }
    uint64_t start() const { return total() - buffered(); }

    bool write(const char *data, uint64_t length)
    {
        if (pos == end()) {
            append(data, static_cast<unsigned long>(length));
            offload();
            pos += length;
            return true;
        }
        if (pos < start() || pos + length > end())
            return false;
        const uint64_t in_memory = end() - static_cast<uint64_t>(m_memory.size());
        const uint64_t step = static_cast<uint64_t>(m_interval);
        while (length > 0) {
            if (pos >= in_memory) {
                if (!m_memory.write(pos - in_memory, data, static_cast<int>(length)))
                    return false;
                pos += length;
                return true;
            }
            const uint64_t first = pos - pos % step;
            auto it = m_files.find(first);
            if (it == m_files.end())
                return false;
            const interval_file &file = *it->second.raw();
            const uint64_t file_end = first + static_cast<uint64_t>(file.base()) + file.end();
            if (pos >= file_end)
                return false;
            const uint64_t n = length < file_end - pos ? length : file_end - pos;
            if (!file.write(pos - first, data, static_cast<int>(n)))
                return false;
            pos += n;
            data += n;
            length -= n;
        }
        return true;
    }

    uint64_t mark = 0;
    uint64_t pos = 0;
};

} // namespace

class rpc_zip_files : public thread {
public:
    rpc_zip_files(rpcfilezip *owner, rpcfile &selection, bool utf8_names, const std::string *base)
        : thread(false, "", 0), m_owner(owner), m_utf8_names(utf8_names)
    {
        if (base)
            m_base = *base;
        m_root.path = selection.path;
        m_root.children.swap(selection.children);
        m_funcs.zopen64_file = &open_f;
        m_funcs.zread_file = &read_f;
        m_funcs.zwrite_file = &write_f;
        m_funcs.ztell64_file = &tell_f;
        m_funcs.zseek64_file = &seek_f;
        m_funcs.zclose_file = &close_f;
        m_funcs.zerror_file = &error_f;
        m_funcs.opaque = this;
        m_zip = zipOpen2_64("tmp.zip", APPEND_STATUS_CREATE, nullptr, &m_funcs);
        if (!m_zip)
            throw exception::function("rpc_zip_files");
    }

    ~rpc_zip_files() override
    {
        if (m_zip)
            zipClose(m_zip, nullptr);
    }

    // Everything below runs under the owner's mutex unless it says not.

    void fill(const fut<netbuf> &f)
    {
        const uint64_t before = m_buffer.start();
        const uint64_t ready = before < m_buffer.mark ? m_buffer.mark - before : 0;
        const int n = ready < static_cast<uint64_t>(m_chunk_size) ? static_cast<int>(ready) : m_chunk_size;
        netbuf chunk = m_buffer.pop(n > 0 ? n : 0);
        const uint64_t remaining = m_finished ? m_buffer.end() - before : 0;
        const bool last = m_finished && chunk.empty();
        try {
            f.set(m_owner->prepare(chunk, remaining, last));
        } catch (const exception &e) {
            f.set_exception(e);
        } catch (...) {
            f.set_exception(exception::function("prepare"));
        }
    }

    void serve_oldest()
    {
        if (m_pending.empty() || !m_running)
            return;
        fut<netbuf> f = m_pending.front();
        m_pending.pop_front();
        fill(f);
    }

    fut<netbuf> next(int max)
    {
        fut<netbuf> f;
        m_chunk_size = max;
        if (m_waiting)
            m_wake.post();
        if (m_stopping) {
            f.set_exception(exception::function("stopped"));
        } else if (m_finished || m_buffer.start() < m_buffer.mark) {
            fill(f);
        } else {
            m_pending.push_back(f);
        }
        return f;
    }

    // Under the owner's mutex: the worker stops at its next check, and the
    // requests that wait for bytes fail now rather than hang.
    void request_stop()
    {
        m_stopping = true;
        m_running = false;
        m_wake.post();
        while (!m_pending.empty()) {
            fut<netbuf> f = m_pending.front();
            m_pending.pop_front();
            try {
                f.set_exception(exception::function("stopped"));
            } catch (...) {
            }
        }
        set_state(rpcfilezip::stopped);
    }

    void set_state(rpcfilezip::worker_state s)
    {
        std::lock_guard<std::mutex> l(m_state_mutex);
        if (m_state != rpcfilezip::stopped)
            m_state = s;
        m_state_changed.notify_all();
    }

    rpcfilezip::worker_state state() const
    {
        std::lock_guard<std::mutex> l(m_state_mutex);
        return m_state;
    }

    bool wait_for_state(rpcfilezip::worker_state s, int timeout_ms) const
    {
        std::unique_lock<std::mutex> l(m_state_mutex);
        return m_state_changed.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return m_state == s; });
    }

    rpcfilezip::buffer_stats stats() const
    {
        return {m_buffer.end(), m_buffer.start(), m_buffer.mark, m_buffer.memory().size()};
    }

protected:
    void run() override
    {
        const errlog log("run");
        log.log(0, "compressing ...");
        bool checked = false;
        try {
            checked = check_item(m_root, true);
        } catch (const exception &e) {
            log.log(0, e.description());
        } catch (...) {
        }
        if (checked) {
            try {
                write_file(m_root);
            } catch (...) {
            }
        }
        log.log(0, "closing ...");
        if (m_entry_open)
            zipCloseFileInZip(m_zip);
        m_entry_open = false;
        zipClose(m_zip, nullptr);
        m_zip = nullptr;
        rec_lock l(m_owner->m_mutex);
        m_buffer.mark = m_buffer.end();
        m_finished = true;
        serve_oldest();
        m_running = false;
        set_state(rpcfilezip::complete);
    }

private:
    bool check_item(rpcfile &item, bool root)
    {
        const errlog log("check_item");
        if (root && item.path.size() > 1 && item.path.back() == '/')
            item.path.pop_back();
        if (item.path.size() > 1 && item.path.find("..") != std::string::npos) {
            log.log(0, "down characters");
            throw exception::function("check_item");
        }
        if (item.type == rpcfile::entry_dir_all) {
            item.type = rpcfile::entry_dir;
            item.children.clear();
            log.log(0, format("expanding folder %1%", item.path));
            item.list_children_inner(item.path, INT_MAX, m_base ? &*m_base : nullptr);
            return true;
        }
        for (auto &child : item.children)
            check_item(child.second, false);
        return true;
    }

    // Throws when the producer stops; waits while too many final bytes are
    // not taken yet.
    void checkpoint(bool may_pause)
    {
        rec_mutex &mutex = m_owner->m_mutex;
        mutex.lock();
        while (may_pause && m_running && m_buffer.mark - m_buffer.start() > pause_above) {
            m_waiting = true;
            mutex.unlock();
            set_state(rpcfilezip::throttled);
            m_wake.wait();
            mutex.lock();
            m_waiting = false;
            set_state(rpcfilezip::compressing);
        }
        const bool running = m_running;
        mutex.unlock();
        if (!running)
            throw exception::function("write_file");
    }

    void rethrow_callback_failure()
    {
        if (m_callback_error) {
            exception e = *m_callback_error;
            m_callback_error.reset();
            throw e;
        }
    }

    void openff(const rpcfile &item)
    {
        if (m_entry_open) {
            m_entry_open = false;
            zipCloseFileInZip(m_zip);
            rethrow_callback_failure();
        }
        const size_t cut = m_root.path.size() < item.path.size() ? m_root.path.size() : item.path.size();
        std::string name = item.path.substr(cut);
        if (!name.empty() && name[0] == '/')
            name.erase(0, 1);
        if (item.type == rpcfile::entry_dir)
            name += '/';
        const int r = zipOpenNewFileInZip4_64(m_zip, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                              Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0,
                                              20, m_utf8_names ? 2048 : 0, 0);
        rethrow_callback_failure();
        if (r != ZIP_OK)
            throw exception::function("openff");
        m_entry_open = true;
    }

    int open_file(const std::string &path)
    {
        record_file_access(path, access_read);
        const int fd = m_base ? open_beneath(*m_base, path, O_RDONLY | O_NONBLOCK)
                              : ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            throw exception::system_error("write_file", "open");
        struct stat st;
        // Devices and pipes are never read: they need not end.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            throw exception::function("write_file");
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        return fd;
    }

    void add_file(const rpcfile &item)
    {
        const int fd = open_file(item.path);
        struct closer {
            int fd;
            ~closer() { ::close(fd); }
        } guard{fd};
        errlog("write_file").log(0, format("adding %1%", item.path));
        openff(item);
        std::unique_ptr<char[]> block(new char[block_size]);
        for (;;) {
            checkpoint(false);
            ssize_t n;
            do
                n = ::read(fd, block.get(), block_size);
            while (n < 0 && errno == EINTR);
            if (n < 0)
                throw exception::system_error("write_file", "read");
            if (n == 0)
                break;
            const int r = zipWriteInFileInZip(m_zip, block.get(), static_cast<unsigned>(n));
            rethrow_callback_failure();
            if (r != ZIP_OK)
                throw exception::function("zipWriteInFileInZip");
        }
        m_entry_open = false;
        const int r = zipCloseFileInZip(m_zip);
        rethrow_callback_failure();
        if (r != ZIP_OK)
            throw exception::function("zipCloseFileInZip");
    }

    void write_file(const rpcfile &item)
    {
        checkpoint(true);
        if (item.type == rpcfile::entry_file) {
            try {
                add_file(item);
            } catch (const exception &e) {
                errlog("write_file").log(0, format("failed %1%", e.description()));
            } catch (...) {
                errlog("write_file").log(0, "failed");
            }
            return;
        }
        if (item.type == rpcfile::entry_dir)
            openff(item);
        if (item.type == rpcfile::entry_dir_closed)
            return;
        for (const auto &child : item.children)
            write_file(child.second);
    }

    // The zip writer's file, on the worker thread. Callbacks never throw
    // through the C library: a failure is kept and rethrown after the call.
    static rpc_zip_files *self(voidpf opaque) { return static_cast<rpc_zip_files *>(opaque); }

    static voidpf ZCALLBACK open_f(voidpf opaque, const void *, int) { return opaque; }

    static uLong ZCALLBACK read_f(voidpf opaque, voidpf, void *, uLong)
    {
        self(opaque)->m_callback_error = exception::function("mem_read_file_func");
        return 0;
    }

    static uLong ZCALLBACK write_f(voidpf opaque, voidpf, const void *data, uLong length)
    {
        rpc_zip_files *w = self(opaque);
        rec_lock l(w->m_owner->m_mutex);
        try {
            if (w->m_buffer.write(static_cast<const char *>(data), length))
                return length;
        } catch (const exception &e) {
            w->m_callback_error = e;
        }
        return static_cast<uLong>(-1);
    }

    static ZPOS64_T ZCALLBACK tell_f(voidpf opaque, voidpf)
    {
        rpc_zip_files *w = self(opaque);
        rec_lock l(w->m_owner->m_mutex);
        return w->m_buffer.pos;
    }

    static long ZCALLBACK seek_f(voidpf opaque, voidpf, ZPOS64_T offset, int origin)
    {
        rpc_zip_files *w = self(opaque);
        rec_lock l(w->m_owner->m_mutex);
        sliding_buff &b = w->m_buffer;
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET:
            if (offset < b.start()) {
                w->m_callback_error = exception::function("mem_seek_file_func64");
                return -1;
            }
            if (offset == b.end() && b.pos < b.end()) {
                // Back from patching a local header: what lies before the
                // patched bytes is final now.
                const uint64_t old_mark = b.mark;
                b.mark = b.pos;
                b.pos = b.end();
                if (b.start() >= old_mark)
                    w->serve_oldest();
            } else {
                b.pos = offset;
            }
            return 0;
        case ZLIB_FILEFUNC_SEEK_CUR:
        case ZLIB_FILEFUNC_SEEK_END:
            if (offset == 0)
                return 0;
            w->m_callback_error = exception::function("mem_seek_file_func64");
            return -1;
        default:
            return -1;
        }
    }

    static int ZCALLBACK close_f(voidpf, voidpf) { return 0; }
    static int ZCALLBACK error_f(voidpf, voidpf) { return 0; }

    rpcfilezip *m_owner;
    std::deque<fut<netbuf>> m_pending;
    zlib_filefunc64_def m_funcs{};
    semaphore m_wake{2147483647u, 0};
    rpcfile m_root;
    std::optional<std::string> m_base;
    zipFile m_zip = nullptr;
    bool m_entry_open = false;
    bool m_running = true;
    bool m_finished = false;
    bool m_utf8_names;
    bool m_waiting = false;
    bool m_stopping = false;
    int m_chunk_size = 0;
    sliding_buff m_buffer;
    std::optional<exception> m_callback_error;

    mutable std::mutex m_state_mutex;
    mutable std::condition_variable m_state_changed;
    rpcfilezip::worker_state m_state = rpcfilezip::compressing;
};

rpcfilezip::rpcfilezip(rpcfile &selection, bool utf8_names, const std::string *base)
    : m_worker(new rpc_zip_files(this, selection, utf8_names, base))
{
    m_worker->detach();
}

rpcfilezip::~rpcfilezip() { stop(); }

bool rpcfilezip::release_hook()
{
    // The worker may call prepare() of a derived class: stop it while the
    // whole object still exists.
    stop();
    return false;
}

fut<netbuf> rpcfilezip::next(int max)
{
    rec_lock l(m_mutex);
    return m_worker->next(max);
}

netbuf rpcfilezip::prepare(const netbuf &chunk, uint64_t, bool) { return chunk; }

void rpcfilezip::stop()
{
    {
        rec_lock l(m_mutex);
        if (!m_worker)
            return;
        m_worker->request_stop();
    }
    m_worker->synchronize();
}

rpcfilezip::worker_state rpcfilezip::state() const { return m_worker->state(); }

bool rpcfilezip::wait_for_state(worker_state s, int timeout_ms) const
{
    return m_worker->wait_for_state(s, timeout_ms);
}

rpcfilezip::buffer_stats rpcfilezip::stats()
{
    rec_lock l(m_mutex);
    return m_worker->stats();
}

} // namespace mirn
