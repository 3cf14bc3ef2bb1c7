#include "errlog.h"
#include "errlog_stderr.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "file_access.h"
#include "host_hooks.h"
#include "init_hooks.h"
#include "lock.h"
#include "semaphore.h"
#include "thread.h"
#include "timebase.h"

#include <mirn-rpt/data/files.h>

namespace mirn {

int g_run_report_level = 0;

namespace {

struct settings {
    rec_mutex mutex;
    std::string path;
    long long cut_size = 0;
    bool echo = true;
    bool echo_stamp = true;
};

// Read on every logging call, so kept out of the settings lock.
std::atomic<int> g_level{0};
std::atomic<int (*)(const char *, size_t)> g_filter{nullptr};

settings &config()
{
    static settings *s = new settings;
    return *s;
}

struct log_queue_entry {
    std::string *owned;
    const char *line;
    size_t length;
    size_t prefix;
    void (*done)(void *);
};

void escape_into(std::string &out, const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x60) {
            out += '`';
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += ch;
        }
    }
}

bool write_all(int fd, const char *data, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, data, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += w;
        n -= size_t(w);
    }
    return true;
}

// Repeat state, used by the writer thread only.
class repeat_collapser {
public:
    repeat_collapser() { m_last.reserve(65536); }

    void forget()
    {
        m_has_last = false;
        m_counter = 0;
    }

    // The bytes to write for `line` and how far to step back before them.
    size_t collapse(const char *line, size_t length, size_t prefix, std::string &out)
    {
        if (m_has_last && prefix == m_prefix && length == m_last.size() && length >= prefix + 17 &&
            std::memcmp(line + prefix, m_last.data() + prefix, length - prefix) == 0) {
            ++m_counter;
            char count[32];
            std::snprintf(count, sizeof count, " - %10u - ", m_counter);
            out.assign(line, prefix);
            out += count;
            out += '\n';
            size_t back = m_counter == 1 ? 0 : m_counter_line_size;
            m_counter_line_size = out.size();
            return back;
        }
        if (m_last.capacity() < length || (m_last.capacity() > 65536 && length <= 65536)) {
            std::string fresh;
            fresh.reserve(length > 65536 ? length : 65536);
            m_last.swap(fresh);
        }
        m_last.assign(line, length);
        m_prefix = prefix;
        m_has_last = true;
        m_counter = 0;
        out.assign(line, length);
        return 0;
    }

private:
    std::string m_last;
    size_t m_prefix = 0;
    bool m_has_last = false;
    uint32_t m_counter = 0;
    size_t m_counter_line_size = 0;
};

// Opens the log file for reading and writing without truncation. It never
// follows a link and uses only a file of the effective user (a log in the
// shared temporary directory may have been planted by someone else, and the
// cut rewrites it). The file is its owner's alone (0600). As root it also
// refuses a directory that others can write unless it is sticky.
int open_log_file(const std::string &path)
{
    record_file_access(path, access_log);
    const bool root = geteuid() == 0;
    if (root) {
        std::string dir = path.substr(0, path.find_last_of('/') + 1);
        struct stat ds;
        if (dir.empty())
            dir = ".";
        if (stat(dir.c_str(), &ds) != 0)
            return -1;
        bool others_write = (ds.st_mode & (S_IWGRP | S_IWOTH)) != 0 || ds.st_uid != 0;
        if (others_write && !(ds.st_mode & S_ISVTX))
            return -1;
    }
    // Logs hold what a user did and typed: only their owner reads them,
    // whatever the umask, also a file an older run left readable.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return -1;
    struct stat fs;
    if (fstat(fd, &fs) != 0 || !S_ISREG(fs.st_mode) || fs.st_uid != geteuid() ||
        ((fs.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class log_name { free, held, unsafe_folder };

// Whether the file at `path` is there but is no file of ours to log into
// (a link, something else than a plain file, another user's), or, as root,
// lies in a folder others may write without the sticky bit, where no name
// of ours would be safe either.
log_name log_name_state(const std::string &path)
{
    if (geteuid() == 0) {
        const size_t slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
        struct stat ds;
        if (stat(dir.c_str(), &ds) == 0 && ((ds.st_mode & (S_IWGRP | S_IWOTH)) != 0 || ds.st_uid != 0) &&
            !(ds.st_mode & S_ISVTX))
            return log_name::unsafe_folder;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return log_name::free;
    return !S_ISREG(st.st_mode) || st.st_uid != geteuid() ? log_name::held : log_name::free;
}

// The user's own "<dir>/<stem>.<uid><extension>" when it is a plain file
// of the user's or can be made so, so that every run of the user's logs to
// one file; else "<dir>/<stem>.<16 random hex digits><extension>", made
// here (never through a link, never one that is there already), 0600; ""
// when neither can be made.
std::string make_private_log(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    const size_t dot = path.find_last_of('.');
    const size_t cut = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? path.size() : dot;
    const std::string own = path.substr(0, cut) + "." + std::to_string(geteuid()) + path.substr(cut);
    if (const int fd = open_log_file(own); fd >= 0) {
        ::close(fd);
        return own;
    }
    for (int attempt = 0; attempt < 4; ++attempt) {
        unsigned char random[8];
        if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random))
            return std::string();
        char hex[17];
        for (size_t i = 0; i < sizeof random; ++i)
            std::snprintf(hex + 2 * i, 3, "%02x", random[i]);
        const std::string name = path.substr(0, cut) + "." + hex + path.substr(cut);
        const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return name;
        }
        if (errno != EEXIST)
            return std::string();
    }
    return std::string();
}

// Said on standard error whatever the echo setting: the log file is where
// one would look, and it is not there.
void say_on_stderr(const std::string &text)
{
    const std::string line = std::string(program_invocation_short_name) + ": " + text + "\n";
    write_all(2, line.data(), line.size());
}

class log_dumper : public thread {
public:
    explicit log_dumper(semaphore *start) : thread(true, "", 0), m_wake(0x7fffffff, 0), m_start(start) {}

    void enqueue(const log_queue_entry &e)
    {
        bool idle;
        {
            rec_lock l(m_mutex);
            idle = m_queue.empty() && m_waiters.empty();
            m_queue.push_back(e);
        }
        if (idle)
            m_wake.post();
    }

    void flush()
    {
        semaphore own(0x7fffffff, 0);
        bool idle;
        {
            rec_lock l(m_mutex);
            idle = m_queue.empty() && m_waiters.empty();
            m_waiters.push_back(&own);
        }
        if (idle)
            m_wake.post();
        own.wait();
        rec_lock l(m_mutex);
    }

protected:
    void run() override
    {
        m_start->post();
        for (;;) {
            std::vector<log_queue_entry> queue;
            std::vector<semaphore *> waiters;
            {
                rec_lock l(m_mutex);
                queue.swap(m_queue);
                waiters.swap(m_waiters);
            }
            try {
                write_batch(queue);
            } catch (...) {
            }
            {
                rec_lock l(m_mutex);
                for (semaphore *w : waiters)
                    w->post();
            }
            m_wake.wait();
        }
    }

private:
    void write_batch(std::vector<log_queue_entry> &queue)
    {
        std::string path;
        bool echo, echo_stamp;
        {
            rec_lock l(config().mutex);
            path = config().path;
            echo = config().echo;
            echo_stamp = config().echo_stamp;
        }
        int fd = -1;
        if (!path.empty()) {
            try {
                fd = open_log(path);
            } catch (...) {
                fd = -1;
            }
        }
        if (fd >= 0)
            check_identity(fd);
        std::string escaped, file_line, bytes;
        for (log_queue_entry &e : queue) {
            try {
                if (e.owned) {
                    escaped.clear();
                    escape_into(escaped, *e.owned);
                }
                if (fd >= 0) {
                    const char *line;
                    size_t length, prefix;
                    if (e.owned) {
                        std::string stamp = current_timestamp();
                        file_line = stamp + " " + escaped + "\n";
                        line = file_line.data();
                        length = file_line.size();
                        prefix = stamp.size();
                    } else {
                        line = e.line;
                        length = e.length;
                        prefix = e.prefix;
                    }
                    size_t back = m_repeat.collapse(line, length, prefix, bytes);
                    off_t end = lseek(fd, 0, SEEK_END);
                    if (end >= 0 && off_t(back) <= end) {
                        lseek(fd, end - off_t(back), SEEK_SET);
                        if (write_all(fd, bytes.data(), bytes.size()))
                            m_end = end - off_t(back) + off_t(bytes.size());
                    }
                }
                if (echo) {
                    if (e.owned) {
                        std::string out = (echo_stamp ? current_timestamp() + " " : std::string()) + escaped + "\n";
                        write_all(2, out.data(), out.size());
                    } else if (echo_stamp || e.prefix == 0 || e.prefix >= e.length) {
                        write_all(2, e.line, e.length);
                    } else {
                        // The caller's stamp and its separator stay out.
                        write_all(2, e.line + e.prefix + 1, e.length - e.prefix - 1);
                    }
                }
            } catch (...) {
            }
            if (e.owned)
                delete e.owned;
            else if (e.done)
                e.done(const_cast<char *>(e.line));
        }
        if (fd >= 0) {
            long long cut;
            {
                rec_lock l(config().mutex);
                cut = config().cut_size;
            }
            if (cut > 0)
                check_log_cut(fd, cut);
            struct stat fs;
            if (fstat(fd, &fs) == 0) {
                m_dev = fs.st_dev;
                m_ino = fs.st_ino;
                m_known = true;
            }
            ::close(fd);
        }
    }

    // The log file, or, while someone else holds its name, a file of ours
    // beside it under a private name, said once on standard error.
    int open_log(const std::string &path)
    {
        int fd = open_log_file(path);
        if (fd >= 0) {
            // Free again: a later squatter is said anew.
            m_refused.clear();
            m_private.clear();
            return fd;
        }
        const log_name state = log_name_state(path);
        if (state == log_name::free)
            return fd;
        if (path == m_refused && !m_private.empty() && (fd = open_log_file(m_private)) >= 0)
            return fd;
        const bool first = path != m_refused;
        m_refused = path;
        m_private = state == log_name::held ? make_private_log(path) : std::string();
        if (m_private.empty()) {
            if (first)
                say_on_stderr(state == log_name::held
                                  ? "the log file " + path + " is held by someone else and no private one can be made: "
                                                              "not logging to a file"
                                  : "the log file " + path + " lies in a folder others may write: not logging to a file");
            return -1;
        }
        if (first)
            say_on_stderr("the log file " + path + " is held by someone else: logging to " + m_private);
        return open_log_file(m_private);
    }

    // The collapsed line may be stepped back over only in the file we left
    // behind, at the length we left it; a renamed, replaced or changed file
    // starts afresh.
    void check_identity(int fd)
    {
        struct stat fs;
        if (!m_known || fstat(fd, &fs) != 0 || fs.st_dev != m_dev || fs.st_ino != m_ino || fs.st_size != m_end)
            m_repeat.forget();
    }

    void check_log_cut(int fd, long long cut)
    {
        off_t p = lseek(fd, 0, SEEK_END);
        if (p < 0 || p <= off_t(cut))
            return;
        // The newest half is read through the descriptor already open, so the
        // copy cannot come from another file put in place since.
        off_t keep = off_t(cut / 2);
        std::vector<char> block(65536);
        off_t from = p - keep;
        off_t to = 0;
        while (to < keep) {
            size_t n = size_t(std::min<off_t>(off_t(block.size()), keep - to));
            ssize_t r = pread(fd, block.data(), n, from + to);
            if (r <= 0)
                return;
            if (pwrite(fd, block.data(), size_t(r), to) != r)
                return;
            to += r;
        }
        if (ftruncate(fd, keep) == 0)
            m_end = keep;
    }

    rec_mutex m_mutex;
    std::vector<log_queue_entry> m_queue;
    std::vector<semaphore *> m_waiters;
    semaphore m_wake;
    semaphore *m_start;
    repeat_collapser m_repeat;
    // The log path last found held by someone else, and the file used instead.
    std::string m_refused;
    std::string m_private;
    off_t m_end = 0;
    bool m_known = false;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

log_dumper *g_writer = nullptr;
thread_local bool t_creating_writer = false;

rec_mutex &creation_mutex()
{
    static rec_mutex *m = new rec_mutex;
    return *m;
}

log_dumper *writer_if_any()
{
    return __atomic_load_n(&g_writer, __ATOMIC_ACQUIRE);
}

// The writer, made on first use; null while this thread is making it (a
// failing thread start logs, and that line is dropped).
log_dumper *log_writer_get()
{
    if (log_dumper *w = writer_if_any())
        return w;
    if (t_creating_writer)
        return nullptr;
    rec_lock l(creation_mutex());
    if (log_dumper *w = writer_if_any())
        return w;
    t_creating_writer = true;
    try {
        auto *start = new semaphore(0x7fffffff, 0);
        auto *w = new log_dumper(start);
        __atomic_store_n(&g_writer, w, __ATOMIC_RELEASE);
        w->detach(thread::normal);
        start->wait();
    } catch (...) {
        t_creating_writer = false;
        return nullptr;
    }
    t_creating_writer = false;
    return writer_if_any();
}

} // namespace

void errlog::log(int level, const char *text, size_t length) const
{
    if (level > g_level.load(std::memory_order_relaxed))
        return;
    int (*filter)(const char *, size_t) = g_filter.load();
    std::string line;
    if (!m_tag || !*m_tag) {
        line.assign(text, length);
    } else {
        if (m_prefix)
            line = *m_prefix;
        line += m_tag;
        line += ": ";
        line.append(text, length);
    }
    if (filter && filter(line.data(), line.size()) == 0)
        return;
    try {
        log_dumper *w = log_writer_get();
        if (!w)
            return;
        auto *owned = new std::string;
        if (g_run_report_level == 1 || g_run_report_level == 2) {
            char head[64];
            if (g_run_report_level == 1)
                std::snprintf(head, sizeof head, "[%llu] ", (unsigned long long)getpid());
            else
                std::snprintf(head, sizeof head, "[%llu:%llu] ", (unsigned long long)getpid(),
                              (unsigned long long)gettid());
            *owned = head;
        }
        *owned += line;
        w->enqueue({owned, nullptr, 0, 0, nullptr});
    } catch (...) {
        // Logging never fails its caller.
    }
}

void errlog::set_vlevel(int level)
{
    g_level.store(level);
}

void errlog::set_log_file(const std::string &path)
{
    // Made absolute through its folder only: a link in the file's own place
    // is someone else's name, never a way to the file it points at.
    std::string absolute;
    try {
        const size_t slash = path.find_last_of('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        absolute = expand_filename(dir);
        if (absolute.empty() || absolute.back() != '/')
            absolute += '/';
        absolute += slash == std::string::npos ? path : path.substr(slash + 1);
    } catch (...) {
        return; // the old path stays
    }
    rec_lock l(config().mutex);
    config().path = absolute;
}

std::string errlog::get_log_file()
{
    rec_lock l(config().mutex);
    return config().path;
}

void errlog::set_cut_size(long bytes)
{
    rec_lock l(config().mutex);
    config().cut_size = bytes;
}

void errlog::enable_errlog_stderr(bool on)
{
    rec_lock l(config().mutex);
    config().echo = on;
}

void enable_errlog_stderr_timestamp(bool on)
{
    rec_lock l(config().mutex);
    config().echo_stamp = on;
}

void errlog::set_log_filter(int (*filter)(const char *, size_t))
{
    g_filter.store(filter);
}

void errlog::log_line_direct(const char *line, size_t length, size_t prefix, void (*done)(void *))
{
    if (x_errlog_log_line_direct) {
        x_errlog_log_line_direct(line, length, prefix, done);
        return;
    }
    log_dumper *w = log_writer_get();
    if (!w) {
        if (done)
            done(const_cast<char *>(line));
        return;
    }
    w->enqueue({nullptr, line, length, prefix, done});
}

void errlog::wait_for_flush()
{
    if (x_errlog_wait_for_flush) {
        x_errlog_wait_for_flush();
        return;
    }
    if (log_dumper *w = writer_if_any())
        w->flush();
}

std::string current_timestamp()
{
    try {
        time_t seconds = to_time_t(absolute_time());
        struct tm t;
        if (!gmtime_r(&seconds, &t))
            return "N";
        char text[64];
        int n = std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900, t.tm_mon + 1,
                              t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        if (n != 20)
            return "N";
        return text;
    } catch (...) {
        return "N";
    }
}

void init_errlog() {}

// The start-up's view of the log (declared in init_hooks.h).
void log_tagged(const char *tag, const std::string &line) { errlog(tag).log(0, line); }
void log_untagged(const char *text, size_t length) { errlog(nullptr).log(0, text, length); }
void errlog_enable_stderr(bool on) { errlog::enable_errlog_stderr(on); }
void errlog_wait_for_flush_slot() { errlog::wait_for_flush(); }
void errlog_log_line_direct_slot(const char *line, size_t length, size_t prefix, void (*done)(void *))
{
    errlog::log_line_direct(line, length, prefix, done);
}

} // namespace mirn
