#include "agent_channel.h"

#include <mirn-rpt/core/packet.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace daemon_impl::agent_channel {

namespace {

bool read_all(int fd, char *data, size_t length)
{
    int interrupted = 0;
    while (length > 0) {
        const ssize_t n = ::read(fd, data, length);
        if (n < 0 && errno == EINTR && ++interrupted < 100)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool write_all(int fd, const char *data, size_t length)
{
    int interrupted = 0;
    while (length > 0) {
        const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR && ++interrupted < 100)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

template <class... F>
std::string message(const F &...fields)
{
    std::string out;
    (mirn_packet<F>::push(out, fields), ...);
    return out;
}

} // namespace

std::string frame(const std::string &m)
{
    const uint32_t n = uint32_t(m.size());
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[size_t(i)] = char((n >> (8 * i)) & 0xff);
    return out + m;
}

bool read_frame(int fd, std::string &m)
{
    unsigned char head[4];
    if (!read_all(fd, reinterpret_cast<char *>(head), 4))
        return false;
    const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
    if (n > max_frame)
        return false;
    m.assign(n, '\0');
    return read_all(fd, m.data(), n);
}

bool write_frame(int fd, const std::string &m)
{
    const std::string f = frame(m);
    return write_all(fd, f.data(), f.size());
}

std::string run_message(const run_request &r)
{
    return message(r.session_bound, r.args, r.program, r.key);
}

run_request parse_run(const std::string &m)
{
    std::string p = m;
    run_request r;
    mirn_packet<std::string>::pop(p, r.key);
    mirn_packet<std::string>::pop(p, r.program);
    mirn_packet<std::vector<std::string>>::pop(p, r.args);
    mirn_packet<bool>::pop(p, r.session_bound);
    return r;
}

std::string console_message(bool on_console)
{
    return message(on_console, std::string("console"));
}

std::string pid_message(const std::string &key, int pid)
{
    return message(pid, std::string("pid"), key);
}

std::string output_message(const std::string &key, const std::string &chunk)
{
    return message(chunk, std::string("cout"), key);
}

std::string exit_message(const std::string &key, int code)
{
    return message(code, std::string("exit"), key);
}

} // namespace daemon_impl::agent_channel
