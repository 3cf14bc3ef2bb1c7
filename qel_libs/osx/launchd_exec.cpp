#include "launchd_exec.h"

#include "launchd.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace osx {

const char launchd_job_label[] = "tevrin.jobsubmit";

namespace {

void put64(std::string &out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t get64(const char *p)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | uint64_t(static_cast<unsigned char>(p[i]));
    return v;
}

// Only this thread's effective uid: the raw call, since glibc's wrapper
// switches every thread of the process.
bool set_thread_euid(uid_t uid)
{
    return ::syscall(SYS_setresuid, uid_t(-1), uid, uid_t(-1)) == 0;
}

class fd_guard {
public:
    explicit fd_guard(int fd) : m_fd(fd) {}
    ~fd_guard()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

ssize_t read_some(int fd, std::string &reply)
{
    char block[8192];
    iovec iov{block, sizeof block};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do
        n = ::recvmsg(fd, &msg, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || (msg.msg_flags & MSG_CTRUNC) != 0) {
        if (n == 0)
            errno = ECONNRESET;
        throw mirn::exception::system_error("send_to_sock", "recvmsg", "while receiving from launchd");
    }
    reply.append(block, size_t(n));
    return n;
}

// The user's own launchd folder: a real directory (no link), theirs and
// closed to everybody else.
bool own_launchd_folder(const std::string &dir, uint32_t uid)
{
    struct stat st{};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 07777) == 0700;
}

} // namespace

std::string launch_data::add(uint64_t type, uint64_t first, uint64_t second)
{
    std::string out;
    put64(out, type);
    put64(out, first);
    put64(out, second);
    return out;
}

std::string launch_data::add_string(const std::string &text)
{
    std::string out = add(string, 0, text.size());
    out += text;
    out.append(8 - text.size() % 8, '\0');
    return out;
}

std::string launch_data::add_vect(const std::vector<std::string> &nodes, uint64_t type)
{
    std::string out = add(type, 0, nodes.size());
    out.append(8 * nodes.size(), '\0');
    for (const std::string &n : nodes)
        out += n;
    return out;
}

std::string launch_data::add_dict(const std::map<std::string, std::string> &entries)
{
    std::vector<std::string> nodes;
    for (const auto &[key, value] : entries) {
        nodes.push_back(add_string(key));
        nodes.push_back(value);
    }
    return add_vect(nodes, dictionary);
}

void launch_data::pop(std::string &buffer)
{
    if (buffer.size() < 24)
        throw mirn::exception::function("pop");
    type = get64(buffer.data());
    first = get64(buffer.data() + 8);
    second = get64(buffer.data() + 16);
    buffer.erase(0, 24);
}

std::string launchd_remove_request()
{
    return launch_data::add_dict({{"RemoveJob", launch_data::add_string(launchd_job_label)}});
}

std::string launchd_submit_request(const std::vector<std::string> &command)
{
    std::vector<std::string> words;
    for (const std::string &w : command)
        words.push_back(launch_data::add_string(w));
    const std::string job = launch_data::add_dict({{"KeepAlive", launch_data::add(launch_data::boolean, 0, 0)},
                                                   {"Label", launch_data::add_string(launchd_job_label)},
                                                   {"OnDemand", launch_data::add(launch_data::boolean, 0, 1)},
                                                   {"ProgramArguments", launch_data::add_vect(words, launch_data::array)},
                                                   {"RunAtLoad", launch_data::add(launch_data::boolean, 0, 1)}});
    return launch_data::add_dict({{"SubmitJob", job}});
}

std::string launchd_message(const std::string &payload)
{
    std::string out;
    put64(out, launchd_magic);
    put64(out, payload.size() + 16);
    return out + payload;
}

std::string send_to_sock(uint32_t uid, const std::string &socket_path, const std::string &payload)
{
    const mirn::fmt_dbg log("send_to_sock");
    log.fmt_verbose("rpc to %1%", socket_path);
    sockaddr_un addr{};
    if (socket_path.size() > launchd_path_limit)
        throw mirn::exception("socket path too long: " + socket_path);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);

    const uid_t was = ::geteuid();
    if (!set_thread_euid(uid))
        throw mirn::exception::function("send_to_sock");
    const fd_guard sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        set_thread_euid(was);
        throw mirn::exception::function("send_to_sock");
    }
    if (::connect(sock.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        const int e = errno;
        set_thread_euid(was);
        errno = e;
        throw mirn::exception::system_error("send_to_sock", "connect", "cannot connect");
    }
    if (!set_thread_euid(was))
        throw mirn::exception::function("send_to_sock");

    // One deadline for the whole exchange, not a time per read: a peer
    // that trickles its reply a byte at a time holds root no longer than a
    // silent one.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const timeval limit{10, 0};
    ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto read_more = [&](std::string &into) {
        const auto left =
            std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            errno = ETIMEDOUT;
            throw mirn::exception::system_error("send_to_sock", "recvmsg", "while receiving from launchd");
        }
        const timeval rest{time_t(left / 1000000), suseconds_t(left % 1000000)};
        ::setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &rest, sizeof rest);
        return read_some(sock.get(), into);
    };

    std::string header;
    put64(header, launchd_magic);
    put64(header, payload.size() + 16);
    iovec iov[2] = {{header.data(), header.size()}, {const_cast<char *>(payload.data()), payload.size()}};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = 2;
    ssize_t sent;
    do
        sent = ::sendmsg(sock.get(), &msg, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != ssize_t(header.size() + payload.size())) {
        if (sent >= 0)
            errno = EMSGSIZE;
        throw mirn::exception::system_error("send_to_sock", "sendmsg", "while sending to launchd");
    }

    std::string reply;
    ssize_t last = read_more(reply);
    while (reply.size() < 16) {
        log.fmt_verbose("got %1% - retrying", static_cast<long long>(last));
        last = read_more(reply);
    }
    const uint64_t length = get64(reply.data() + 8);
    if (get64(reply.data()) != launchd_magic || length <= 16 || length > launchd_reply_limit)
        throw mirn::exception::function("send_to_sock");
    while (reply.size() < length) {
        log.fmt_verbose("got %1% - retrying", static_cast<long long>(last));
        last = read_more(reply);
    }
    // Bytes past the claimed length belong to no request of ours.
    return reply.substr(16, size_t(length) - 16);
}

void launchd_call(uint32_t uid, const std::string &socket_path, const std::string &payload)
{
    std::string reply = send_to_sock(uid, socket_path, payload);
    launch_data head;
    head.pop(reply);
    mirn::fmt_dbg("launchd_call")
        .fmt_verbose("received %1%-%2%-%3%", static_cast<unsigned long long>(head.type),
                     static_cast<unsigned long long>(head.first), static_cast<unsigned long long>(head.second));
    if (head.type != launch_data::error)
        throw mirn::exception::function("launchd_call");
    pause_ms(100);
}

void launchd_exec(uint64_t uid64, const std::vector<std::string> &command)
{
    const mirn::fmt_dbg log("launchd_exec");
    const uint32_t uid = uint32_t(uid64);
    const std::map<uint32_t, std::string> sessions = get_launchd_folders();
    const auto found = sessions.find(uid);
    if (found == sessions.end() || !own_launchd_folder(found->second, uid)) {
        log.fmt_verbose("session not found");
        return;
    }
    const std::string sock = found->second + "/sock";
    log.fmt_verbose("preparing ...");
    try {
        launchd_call(uid, sock, launchd_remove_request());
    } catch (...) {
    }
    log.fmt_verbose("submiting ...");
    try {
        launchd_call(uid, sock, launchd_submit_request(command));
    } catch (const mirn::exception &e) {
        log.fmt_verbose("err %1%", e.description());
    }
    log.fmt_verbose("cleaning ...");
    try {
        launchd_call(uid, sock, launchd_remove_request());
    } catch (...) {
    }
}

} // namespace osx
