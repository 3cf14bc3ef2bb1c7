/*
 * Carries length-prefixed messages over one socket descriptor: send() writes frames on the
 * caller's thread, while read_loop() runs on the receiver's executor and delivers what arrives.
 * Both sides share m_fd, guarded by m_life, and m_shut, which turns later sends away. A connection
 * ends in two steps, shutdown to wake whoever is blocked and then close to free the number; while
 * m_reading is set, the second step is left to the reading task.
 */
#include "connection.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace mirn::ipc2 {

namespace {

std::atomic<int> g_send_timeout_ms{30000};

constexpr int read_piece = 8192;
// Chunks handed to one sendmsg call beside the length.
constexpr int max_iov = 16;

std::string error_text()
{
    const int e = errno;
    return std::to_string(e) + ", " + safe_strerror(e);
}

// Reads exactly n bytes unless the stream ends or fails first.
bool read_exact(int fd, char *p, size_t n)
{
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

} // namespace

void set_send_timeout_ms(int ms)
{
    g_send_timeout_ms = ms;
}

void set_blocking(int fd, bool blocking)
{
    const int fl = fcntl(fd, F_GETFL);
    if (fl >= 0)
        fcntl(fd, F_SETFL, blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

bool peer_credentials(int fd, pid_t &pid, uid_t &uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred)
        return false;
    pid = cred.pid;
    uid = cred.uid;
    return true;
}

bool uid_admitted(uid_t uid, long also)
{
    // The sign test has to come before the cast: -1 would turn into the largest uid_t and match a
    // peer with that value.
    return uid == 0 || uid == geteuid() || (also >= 0 && uid == static_cast<uid_t>(also));
}

void set_channel_timeouts(int fd)
{
    const int ms = g_send_timeout_ms.load();
    timeval none{0, 0};
    // 1500 ms becomes 1 s and 500000 us, as tv_usec has to stay below a million. The zero time-out
    // above lets recv wait without limit, so an idle channel stays open.
    timeval send{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

connection::connection(int fd) : m_fd(fd)
{
    if (fd < 0)
        return;
    uid_t uid = 0;
    if (peer_credentials(fd, m_pid, uid))
        m_uid = static_cast<long>(uid);
    else
        m_pid = -1;
}

connection::~connection()
{
    release_descriptor();
}

bool connection::send(const netbuf &message)
{
    bool ok = false;
    bool partial = false;
    std::string why = "closed";
    {
        std::shared_lock life(m_life);
        if (m_fd >= 0 && !m_shut.load()) {
            std::lock_guard frame(m_send);
            // The payload's own chunks follow the length; nothing is
            // gathered into one block first.
            netbuf rest(message, 0, static_cast<int>(max_message));
            const int64_t length = rest.size();
            char head[8];
            for (int i = 0; i < 8; ++i)
                head[i] = static_cast<char>(static_cast<uint64_t>(length) >> (8 * i));
            size_t head_left = sizeof head;
            ok = true;
            while (head_left > 0 || !rest.empty()) {
                iovec iov[max_iov];
                int n = 0;
                if (head_left > 0)
                    iov[n++] = {head + (sizeof head - head_left), head_left};
                // Chunk views of a copy, so the caller's buffer is never
                // merged; front() of a multi-chunk buffer with a small
                // maximum returns its first chunk as it is.
                netbuf view(rest);
                // n counts the length's slot too: while any of it is unsent, at most 15 chunks
                // join it. Chunks left over go out on a later pass.
                while (n < max_iov && !view.empty()) {
                    const char *data = nullptr;
                    int len = 0;
                    view.front(data, len, 1);
                    if (len <= 0)
                        break;
                    iov[n++] = {const_cast<char *>(data), static_cast<size_t>(len)};
                    view.erase_front(len);
                }
                msghdr mh{};
                mh.msg_iov = iov;
                mh.msg_iovlen = static_cast<size_t>(n);
                // A peer that has gone gives EPIPE here, not a SIGPIPE. The send time-out covers
                // each call by itself, so a slow peer that keeps reading does not use it up.
                const ssize_t w = ::sendmsg(m_fd, &mh, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    why = w < 0 ? error_text() : "no progress";
                    ok = false;
                    // With all 8 length bytes unsent the stream still stands between frames and
                    // the connection stays usable; anything less means that part of a frame is
                    // out.
                    partial = head_left < sizeof head;
                    break;
                }
                size_t done = static_cast<size_t>(w);
                // A call may stop anywhere. With 8 length bytes and 100 of payload, a return of 50
                // covers the length and 42 of the payload; a return of 5 leaves 3 length bytes for
                // the next pass.
                const size_t from_head = std::min(done, head_left);
                head_left -= from_head;
                done -= from_head;
                if (done > 0)
                    rest.erase_front(static_cast<int>(done));
            }
        }
    }
    if (!ok) {
        fmt_dbg("ipc_link").fmt_verbose("failed to send command: %1%", why);
        if (partial) {
            // The peer would read the rest of our stream out of frame.
            std::shared_lock life(m_life);
            if (m_fd >= 0 && !m_shut.exchange(true))
                ::shutdown(m_fd, SHUT_RDWR);
        }
    }
    return ok;
}

void connection::close()
{
    {
        // Shared is enough, since shutdown leaves the descriptor number in place, and a unique
        // lock would wait behind the very send this call has to interrupt.
        std::shared_lock life(m_life);
        if (m_fd >= 0 && !m_shut.exchange(true))
            ::shutdown(m_fd, SHUT_RDWR);
    }
    // With a reader running, the reader closes the descriptor when it sees
    // the end of the stream.
    if (!m_reading.load())
        release_descriptor();
}

void connection::release_descriptor()
{
    {
        std::shared_lock life(m_life);
        if (m_fd >= 0 && !m_shut.exchange(true))
            ::shutdown(m_fd, SHUT_RDWR);
    }
    // Shutdown came first so that a blocked send fails and lets go of its shared lock, which this
    // one waits for. With m_fd at -1 a second call, such as the destructor's, does nothing.
    std::unique_lock life(m_life);
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void connection::attach(const refc_obj<connection> &c, const refc_obj<receiver> &r)
{
    if (!r || c->m_fd < 0)
        return;
    // Before on_connected, so a close() from it leaves the descriptor to
    // the reader.
    c->m_reading = true;
    try {
        r->on_connected(refc_obj<transport>(c.raw()));
    } catch (...) {
    }
    mirn::executor e;
    try {
        e = r->executor();
    } catch (...) {
    }
    // A throwing executor() and an empty one end alike: the receiver has already seen
    // on_connected, and no reading task will call on_disconnected for it.
    if (!e) {
        fmt_dbg("socket accept loop").fmt_verbose("error: %1%", "no executor");
        c->m_reading = false;
        c->release_descriptor();
        try {
            r->on_disconnected();
        } catch (...) {
        }
        return;
    }
    e.post([c, r] { read_loop(c, r); });
}

void connection::read_loop(refc_obj<connection> c, refc_obj<receiver> r)
{
    const fmt_dbg log("socket accept loop");
    const int fd = c->m_fd;
    try {
        // read_exact takes EAGAIN for the end, so a non-blocking descriptor would end the loop at
        // the first pause.
        set_blocking(fd, true);
        netbuf message;
        std::vector<char> piece(read_piece);
        for (;;) {
            char head[8];
            if (!read_exact(fd, head, sizeof head))
                break;
            uint64_t raw = 0;
            // The unsigned char step stops a byte such as 0x80 from spreading its sign over the
            // higher bits. 2C 01 and six zeros give 300; eight FF bytes give -1, refused below.
            for (int i = 0; i < 8; ++i)
                raw |= static_cast<uint64_t>(static_cast<unsigned char>(head[i])) << (8 * i);
            const int64_t length = static_cast<int64_t>(raw);
            if (length < 0 || length > max_message) {
                log.fmt_verbose("read over msg length");
                throw exception("message length " + std::to_string(length) + " out of range");
            }
            int64_t have = 0;
            bool whole = true;
            while (have < length) {
                // Never asks past the frame, so the next length stays in the socket: the last
                // request for 20000 bytes is 3616 if the two before it came back full. The message
                // grows with the bytes that arrive, not with the length announced.
                const size_t want = static_cast<size_t>(std::min<int64_t>(length - have, read_piece));
                ssize_t n;
                do
                    n = ::recv(fd, piece.data(), want, 0);
                while (n < 0 && errno == EINTR);
                if (n <= 0) {
                    whole = false;
                    break;
                }
                message.append(piece.data(), static_cast<int>(n));
                have += n;
            }
            if (!whole)
                break;
            try {
                r->on_received(message);
            } catch (...) {
            }
            message.clear();
        }
    } catch (const exception &e) {
        log.fmt_verbose("error: %1%", e.description());
    } catch (...) {
        log.fmt_verbose("error: NA");
    }
    log.fmt_verbose("pipe broken");
    c->m_reading = false;
    // The descriptor is gone before the last call, so a send() made from on_disconnected returns
    // false.
    c->release_descriptor();
    try {
        r->on_disconnected();
    } catch (...) {
    }
}

} // namespace mirn::ipc2
