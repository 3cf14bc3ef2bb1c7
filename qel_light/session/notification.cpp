#include "notification.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/strings.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace qel_light {

namespace {

const mirn::errlog g_log("notifications");

int64_t steady_ms()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Opens a path the launcher named for writing without following a link
// planted there. A file that is not there is made 0600 by us; one that is
// there must be our own regular file (then emptied, as "w" would) or, when
// `fifo_wait_ms` is not negative, a FIFO, whose reader is waited for that
// long at most. The descriptor stays non-blocking. -1 with errno on failure.
int open_output(const std::string &path, int fifo_wait_ms)
{
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    const int64_t deadline = steady_ms() + (fifo_wait_ms > 0 ? fifo_wait_ms : 0);
    for (;;) {
        fd = ::open(path.c_str(), flags);
        // ENXIO: a FIFO nobody reads yet.
        if (fd >= 0 || errno != ENXIO || fifo_wait_ms < 0 || steady_ms() >= deadline)
            break;
        ::poll(nullptr, 0, 20);
    }
    if (fd < 0)
        return -1;
    struct stat st{};
    int refused = 0;
    if (::fstat(fd, &st) != 0)
        refused = errno;
    else if (S_ISREG(st.st_mode)) {
        if (st.st_uid != ::geteuid())
            refused = EPERM;
        else if (::ftruncate(fd, 0) != 0)
            refused = errno;
    } else if (!S_ISFIFO(st.st_mode) || fifo_wait_ms < 0) {
        refused = EPERM;
    }
    if (refused) {
        ::close(fd);
        errno = refused;
        return -1;
    }
    return fd;
}

// Writes all of `text`; a full pipe is waited on for a bounded time, so a
// reader that stopped reading never holds the session for good.
bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 2000) > 0)
                continue;
            errno = EAGAIN;
        }
        return false;
    }
    return true;
}

class notification_impl : public notification_i {
public:
    explicit notification_impl(notification_env env) : m_env(std::move(env)) {}

    ~notification_impl() override
    {
        notify(0, 0);
        write_status({{"status", "quit"}});
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_slot >= 0)
            ::close(m_slot);
        if (m_fifo >= 0)
            ::close(m_fifo);
    }

    void notify(uint64_t a, uint64_t b) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fifo < 0)
            return;
        char line[48];
        const int n = std::snprintf(line, sizeof line, "%lu %lu\n", (unsigned long)a, (unsigned long)b);
        if (!write_all(m_fifo, std::string(line, size_t(n))))
            report(m_fifo_failed, "file");
    }

    bool has_slot() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slot >= 0;
    }

    void write_status(const string_map &entries) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_slot < 0)
            return;
        const std::string line = notification_record(m_slot_params, m_env.now(), entries);
        // The path again, as checked as at creation: what is there now may
        // have been put there by someone else.
        const int out = open_output(m_slot_path, -1);
        bool ok = out >= 0 && write_all(out, line);
        const int e = errno;
        if (out >= 0 && ::close(out) != 0 && ok)
            ok = false;
        else
            errno = e;
        if (!ok)
            report(m_slot_failed, "slot file");
    }

    // Creation, before the notifier is shared: no lock needed.
    void open_fifo(const std::string &path)
    {
        g_log.log(1, mirn::format("using file %1%", path));
        if (m_fifo >= 0)
            ::close(m_fifo);
        m_fifo = open_output(path, m_env.fifo_wait_ms);
        m_fifo_failed = false;
        if (m_fifo < 0)
            g_log.log(0, "failed to open file");
    }

    // False when the walk must stop here.
    bool open_slot(const std::string &value)
    {
        g_log.log(1, mirn::format("checking slot %1%", value));
        m_slot_params = cgi_parse_param(value, '&', '=');
        auto name = m_slot_params.find("name");
        if (name == m_slot_params.end() || name->second.empty()) {
            g_log.log(0, "missing name");
            m_slot_params.clear();
            return false;
        }
        m_slot_params["pid"] = std::to_string(m_env.pid());
        g_log.log(1, mirn::format("using slot file %1%", name->second));
        if (m_slot >= 0)
            ::close(m_slot);
        m_slot = open_output(name->second, -1);
        m_slot_failed = false;
        if (m_slot < 0) {
            g_log.log(0, "failed to open file");
            m_slot_params.clear();
            return false;
        }
        m_slot_path = name->second;
        m_slot_params.erase(name);
        return true;
    }

private:
    // Under the lock: the first failure of an output is logged, later ones
    // of the same output are not.
    void report(bool &failed, const char *what)
    {
        const int e = errno;
        if (failed)
            return;
        failed = true;
        g_log.log(0, mirn::format("cannot write to the %1%: %2%", what, mirn::safe_strerror(e)));
    }

    notification_env m_env;
    std::mutex m_mutex;
    string_map m_slot_params;
    int m_fifo = -1;
    int m_slot = -1;
    bool m_fifo_failed = false;
    bool m_slot_failed = false;
    std::string m_slot_path;
};

} // namespace

std::string notification_record(const notification_i::string_map &slot_params, std::time_t now,
                                const notification_i::string_map &entries)
{
    notification_i::string_map record = slot_params;
    record["time"] = std::to_string((long long)now);
    for (const auto &[key, value] : entries)
        record.emplace(key, value);
    record.erase(std::string());
    return cgi_get_param(record, urlencode_strict) + "\n";
}

notification_ref create_notification(const std::vector<std::string> &app_args)
{
    return create_notification(app_args, {[] { return long(::getpid()); }, [] { return std::time(nullptr); }});
}

notification_ref create_notification(const std::vector<std::string> &app_args, const notification_env &env)
{
    auto *impl = new notification_impl(env);
    notification_ref out(impl);
    for (std::size_t i = 1; i < app_args.size(); ++i) {
        const std::string &option = app_args[i - 1];
        if (option == "--notification-file") {
            impl->open_fifo(app_args[i]);
        } else if (option == "--notification-slot") {
            if (!impl->open_slot(app_args[i]))
                return out;
        }
    }
    impl->write_status({{"status", "start"}});
    return out;
}

} // namespace qel_light
