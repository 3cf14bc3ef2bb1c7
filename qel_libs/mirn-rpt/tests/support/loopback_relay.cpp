#include "loopback_relay.h"
#include "test_helpers.h"

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/net/ssl_filter.h>

#include <TestPki.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace mirn_test {
namespace {

using mirn::netbuf;
using mirn::object;

constexpr size_t max_header = 65536;
constexpr unsigned long long max_frame = 0x1000000;

void put_varint(std::string &out, unsigned long long v)
{
    do {
        unsigned char b = v & 0x7F;
        v >>= 7;
        out.push_back(char(v ? b | 0x80 : b));
    } while (v);
}

// The value and its byte count at `pos`; 0 bytes while incomplete.
size_t get_varint(const std::string &in, size_t pos, unsigned long long &v)
{
    v = 0;
    for (size_t i = 0; i < 10 && pos + i < in.size(); ++i) {
        v |= static_cast<unsigned long long>(static_cast<unsigned char>(in[pos + i]) & 0x7F) << (7 * i);
        if (!(static_cast<unsigned char>(in[pos + i]) & 0x80))
            return i + 1;
    }
    return 0;
}

// The length and channel that go before a payload of `size` bytes.
std::string frame_head(int64_t channel, size_t size)
{
    std::string ch;
    put_varint(ch, static_cast<unsigned long long>(channel));
    std::string out;
    put_varint(out, ch.size() + size);
    return out + ch;
}

std::string frame(int64_t channel, const std::string &payload) { return frame_head(channel, payload.size()) + payload; }

// Takes one whole frame off the front of `buf`; throws on a bad one.
bool take_frame(std::string &buf, int64_t &channel, std::string &payload)
{
    unsigned long long length = 0;
    const size_t n = get_varint(buf, 0, length);
    if (!n)
        return false;
    if (length >= max_frame)
        throw std::runtime_error("frame too long");
    if (buf.size() < n + length)
        return false;
    std::string body = buf.substr(n, size_t(length));
    buf.erase(0, n + size_t(length));
    unsigned long long ch = 0;
    const size_t m = get_varint(body, 0, ch);
    if (!m)
        throw std::runtime_error("bad channel");
    channel = int64_t(ch);
    payload = body.substr(m);
    return true;
}

std::string control(const std::string &command, const std::function<void(std::string &)> &fill = {})
{
    std::string p;
    if (fill)
        fill(p);
    mirn_packet<std::string>::push(p, command);
    return p;
}

struct cert_pair {
    std::string cert, key;
};

const cert_pair &test_cert()
{
    static const cert_pair pair = [] {
        cert_pair p;
        const char *t = std::getenv("TMPDIR");
        std::string dir = std::string(t && *t ? t : "/tmp") + "/loopback-relay-XXXXXX";
        if (!mkdtemp(dir.data()))
            return p;
        std::string error;
        if (manager_server::makeTestPki(dir, error)) {
            p.cert = read_file(dir + "/selfsigned.pem");
            p.key = read_file(dir + "/selfsigned.key");
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        return p;
    }();
    return pair;
}

} // namespace

class loopback_relay::connection {
public:
    connection(loopback_relay &relay, int fd) : m_relay(relay), m_fd(fd) {}
    ~connection()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_fd);
    }
    void start()
    {
        m_thread = std::thread([this] { run(); });
    }
    void shut() { ::shutdown(m_fd, SHUT_RDWR); }

    void send_frame(int64_t channel, const std::string &payload, bool secure)
    {
        std::lock_guard<std::mutex> l(m_write);
        if (secure && m_tls.raw()) {
            netbuf records = m_tls->send(netbuf::from_string(frame(channel, payload)));
            if (!records.empty())
                write_locked(frame(1, records.to_string()));
            return;
        }
        write_locked(frame_head(channel, payload.size()), payload);
    }

    // The channel of that service opened last; false when none.
    bool newest(const std::string &name, channel &out)
    {
        std::lock_guard<std::mutex> l(m_channels_mutex);
        for (auto it = m_channels.rbegin(); it != m_channels.rend(); ++it)
            if (it->second.ch.name == name) {
                out = it->second.ch;
                return true;
            }
        return false;
    }

private:
    struct open_channel {
        channel ch;
        std::shared_ptr<service> handler;
    };

    void write_locked(const std::string &bytes) { write_locked(bytes, std::string()); }

    // One gathered write of both, so a large payload is not copied behind
    // its head first.
    void write_locked(const std::string &head, const std::string &body)
    {
        iovec parts[2] = {{const_cast<char *>(head.data()), head.size()},
                          {const_cast<char *>(body.data()), body.size()}};
        size_t first = 0;
        while (first < 2) {
            if (parts[first].iov_len == 0) {
                ++first;
                continue;
            }
            msghdr m{};
            m.msg_iov = parts + first;
            m.msg_iovlen = 2 - first;
            ssize_t n = ::sendmsg(m_fd, &m, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            for (size_t i = first; i < 2 && n > 0; ++i) {
                const size_t used = std::min(size_t(n), parts[i].iov_len);
                parts[i].iov_base = static_cast<char *>(parts[i].iov_base) + used;
                parts[i].iov_len -= used;
                n -= ssize_t(used);
            }
        }
    }

    bool read_more(std::string &buf)
    {
        char chunk[65536];
        for (;;) {
            const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            buf.append(chunk, size_t(n));
            return true;
        }
    }

    void run()
    {
        try {
            serve();
        } catch (...) {
            // A malformed client ends its own connection only.
        }
        shut();
    }

    void serve()
    {
        std::string buf;
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (buf.size() > max_header || !read_more(buf))
                return;
        }
        const std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        if (head.rfind("MUXV2 / HTTP/1.0\r\n", 0) != 0)
            return;
        const bool internal = head.find("\r\nConnection-Data: 1") != std::string::npos;
        std::string reply = "HTTP/1.0 " + std::to_string(m_relay.status) + " Relay\r\nProtocol: MUXV2\r\n";
        if (internal) {
            const cert_pair &c = test_cert();
            if (c.cert.empty())
                return;
            object<mirn::mbedtls_ctx> ctx(new mirn::mbedtls_ctx);
            ctx->set_verify_peer(false);
            ctx->use_cert(c.cert, c.key, "");
            m_tls = mirn::mbedtls_create_filter(ctx, true, "loopback-relay ");
            std::map<std::string, std::string> data = m_relay.connection_data;
            data["key_cs"] = c.cert;
            std::string packed;
            mirn_packet<std::map<std::string, std::string>>::push(packed, data);
            reply += "Connection-Data: " + xstd::encode_base64(packed.data(), packed.size()).to_string() + "\r\n";
        }
        for (const auto &[name, value] : m_relay.reply_fields)
            reply += name + ": " + value + "\r\n";
        reply += "\r\n";
        {
            std::lock_guard<std::mutex> l(m_write);
            write_locked(reply);
        }
        std::string inner;
        for (;;) {
            int64_t ch = 0;
            std::string payload;
            while (take_frame(buf, ch, payload)) {
                if (ch == 1 && m_tls.raw()) {
                    std::string plain;
                    {
                        std::lock_guard<std::mutex> l(m_write);
                        plain = m_tls->received(netbuf::from_string(payload)).to_string();
                        const netbuf out = m_tls->take_output();
                        if (!out.empty())
                            write_locked(frame(1, out.to_string()));
                    }
                    inner += plain;
                    int64_t ich = 0;
                    std::string ipayload;
                    while (take_frame(inner, ich, ipayload))
                        handle(ich, ipayload, true);
                    continue;
                }
                handle(ch, payload, false);
            }
            if (!read_more(buf))
                return;
        }
    }

    void handle(int64_t ch, std::string &payload, bool inside_tls)
    {
        if (ch != 0) {
            std::shared_ptr<service> handler;
            channel c;
            {
                std::lock_guard<std::mutex> l(m_channels_mutex);
                auto it = m_channels.find(ch);
                if (it == m_channels.end())
                    return;
                handler = it->second.handler;
                c = it->second.ch;
            }
            handler->data(c, payload);
            return;
        }
        std::string command;
        mirn_packet<std::string>::pop(payload, command);
        if (command == "open") {
            int64_t id = 0;
            std::string name;
            bool secure = false;
            mirn_packet<int64_t>::pop(payload, id);
            mirn_packet<std::string>::pop(payload, name);
            mirn_packet<bool>::pop(payload, secure);
            m_control_secure = inside_tls;
            std::unique_ptr<service> made = m_relay.make_service(name);
            if (!made) {
                send_frame(0, control("channel-error", [&](std::string &p) {
                               mirn_packet<int64_t>::push(p, id);
                               mirn_packet<std::string>::push(p, std::string("unknown service"));
                           }),
                           inside_tls);
                return;
            }
            channel c;
            c.conn = this;
            c.id = id;
            c.name = name;
            c.secure = secure && m_tls.raw();
            std::shared_ptr<service> handler(std::move(made));
            {
                std::lock_guard<std::mutex> l(m_channels_mutex);
                m_channels[id] = open_channel{c, handler};
            }
            m_relay.record_open(name);
            handler->opened(c);
        } else if (command == "ping-stealth") {
            send_frame(0, control("pong-stealth"), inside_tls);
        } else if (command == "connection-keys") {
            send_frame(0, control("connection-keys-cached"), inside_tls);
        }
    }

public:
    bool control_secure() const { return m_control_secure; }

private:
    loopback_relay &m_relay;
    int m_fd;
    std::thread m_thread;
    std::mutex m_write; // orders TLS records and socket writes
    object<mirn::SSLFilter> m_tls;
    std::mutex m_channels_mutex;
    std::map<int64_t, open_channel> m_channels;
    std::atomic<bool> m_control_secure{false}; // read by other threads' close() and fail()
};

void loopback_relay::channel::send(const std::string &payload) const { conn->send_frame(id, payload, secure); }

void loopback_relay::channel::close() const
{
    conn->send_frame(0, control("channel-closed", [&](std::string &p) { mirn_packet<int64_t>::push(p, id); }),
                     conn->control_secure());
}

void loopback_relay::channel::fail(const std::string &text) const
{
    conn->send_frame(0, control("channel-error", [&](std::string &p) {
                         mirn_packet<int64_t>::push(p, id);
                         mirn_packet<std::string>::push(p, text);
                     }),
                     conn->control_secure());
}

namespace {

class echo_service : public loopback_relay::service {
public:
    void data(const loopback_relay::channel &ch, const std::string &payload) override { ch.send(payload); }
};

std::string length_packet(const std::string &message) { return std::to_string(message.size()) + "\n" + message; }

class rpc_service : public loopback_relay::service {
public:
    explicit rpc_service(loopback_relay &relay) : m_relay(relay) {}
    void data(const loopback_relay::channel &ch, const std::string &payload) override
    {
        m_rx += payload;
        for (;;) {
            const size_t nl = m_rx.find('\n');
            if (nl == std::string::npos || nl >= 20) {
                if (m_rx.size() >= 20)
                    throw std::runtime_error("length line without newline");
                return;
            }
            const std::string line = m_rx.substr(0, nl);
            if (line == "OK") {
                m_rx.erase(0, nl + 1);
                continue;
            }
            const long long n = std::atoll(line.c_str());
            if (n < 0)
                throw std::runtime_error("negative length");
            if (m_rx.size() < nl + 1 + size_t(n))
                return;
            const std::string message = m_rx.substr(nl + 1, size_t(n));
            m_rx.erase(0, nl + 1 + size_t(n));
            handle(ch, message);
        }
    }

private:
    void handle(const loopback_relay::channel &ch, const std::string &message)
    {
        const size_t nl = message.find('\n');
        const std::string head = message.substr(0, nl);
        const std::string body = nl == std::string::npos ? std::string() : message.substr(nl + 1);
        const size_t start = head.find_first_not_of(' ');
        const std::string rest = start == std::string::npos ? std::string() : head.substr(start);
        const std::string word = rest.substr(0, rest.find(' '));
        if (word == "result") {
            const std::string id = rest.size() > 7 ? rest.substr(7) : std::string();
            if (id == "0") {
                m_relay.record_keepalive();
                ch.send(length_packet("result 0\n"));
            } else {
                m_relay.record_reply(body);
            }
            return;
        }
        m_relay.record_call();
        std::optional<std::string> answer = m_relay.responder ? m_relay.responder(body) : std::optional(body);
        if (answer)
            ch.send(length_packet("result " + word + "\n" + *answer));
    }

    loopback_relay &m_relay;
    std::string m_rx;
};

class msg_service : public loopback_relay::service {
public:
    explicit msg_service(loopback_relay &relay) : m_relay(relay) {}
    void data(const loopback_relay::channel &ch, const std::string &payload) override
    {
        std::string rest = payload;
        int trailer = 0;
        loopback_relay::message m;
        mirn_packet<int>::pop(rest, trailer);
        mirn_packet<std::string>::pop(rest, m.name);
        m.payload = rest;
        m_relay.record_message(m);
        if (m_relay.echo_messages)
            ch.send(payload);
    }

private:
    loopback_relay &m_relay;
};

class plugins_service : public loopback_relay::service {
public:
    explicit plugins_service(loopback_relay &relay) : m_relay(relay) {}
    void data(const loopback_relay::channel &ch, const std::string &payload) override
    {
        std::string p = payload;
        std::string kind, name;
        mirn_packet<std::string>::pop(p, kind);
        if (kind != "download")
            return; // "cancel": every download is served whole at once
        uint64_t offset = 0;
        mirn_packet<std::string>::pop(p, name);
        mirn_packet<uint64_t>::pop(p, offset);
        const std::shared_ptr<const std::string> file = m_relay.file(name);
        if (!file || offset > file->size()) {
            std::string e;
            mirn_packet<std::string>::push(e, std::string("no such file"));
            mirn_packet<std::string>::push(e, name);
            mirn_packet<std::string>::push(e, std::string("error"));
            ch.send(e);
            return;
        }
        const std::string &bytes = *file;
        const size_t piece = m_relay.piece ? m_relay.piece : 1;
        std::string pkt;
        for (size_t at = size_t(offset); at < bytes.size(); at += piece) {
            // The fields of a piece pushed as a netbuf, built in place: the
            // piece is copied once, into the packet.
            const size_t n = std::min(piece, bytes.size() - at);
            pkt.clear();
            pkt.reserve(n + name.size() + 32);
            mirn::packet_push_bytes(pkt, bytes.data() + at, n);
            mirn::packet_push_signed(pkt, int64_t(n));
            mirn_packet<std::string>::push(pkt, name);
            mirn_packet<std::string>::push(pkt, std::string("pkt"));
            ch.send(pkt);
        }
        std::string done;
        mirn_packet<std::string>::push(done, name);
        mirn_packet<std::string>::push(done, std::string("complete"));
        ch.send(done);
    }

private:
    loopback_relay &m_relay;
};

class l2_service : public loopback_relay::service {
public:
    explicit l2_service(loopback_relay &relay) : m_relay(relay) {}
    void opened(const loopback_relay::channel &ch) override { m_relay.pair_l2(ch); }
    void data(const loopback_relay::channel &ch, const std::string &payload) override
    {
        m_relay.forward_l2(ch, payload);
    }

private:
    loopback_relay &m_relay;
};

} // namespace

void loopback_relay::pair_l2(const channel &ch)
{
    std::vector<std::string> held;
    channel partner;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        l2_end end;
        end.ch = ch;
        const int self = int(m_l2.size());
        if (self % 2 == 1) {
            end.partner = self - 1;
            m_l2[size_t(self - 1)].partner = self;
            held.swap(m_l2[size_t(self - 1)].held);
            partner = ch;
        }
        m_l2.push_back(std::move(end));
    }
    for (const std::string &p : held)
        partner.send(p);
}

void loopback_relay::forward_l2(const channel &from, const std::string &payload)
{
    channel to;
    std::shared_ptr<connection> keep; // the partner lives until the send is done
    {
        std::lock_guard<std::mutex> l(m_mutex);
        if (m_stopping)
            return;
        for (l2_end &end : m_l2) {
            if (end.ch.conn != from.conn || end.ch.id != from.id)
                continue;
            if (end.partner < 0) {
                end.held.push_back(payload);
                return;
            }
            to = m_l2[size_t(end.partner)].ch;
            break;
        }
        for (const auto &c : m_connections)
            if (c.get() == to.conn)
                keep = c;
    }
    if (keep)
        to.send(payload);
}

loopback_relay::loopback_relay()
{
    m_services["ECHO"] = [] { return std::make_unique<echo_service>(); };
    m_services["QELRPC"] = [this] { return std::make_unique<rpc_service>(*this); };
    m_services["QELMSG"] = [this] { return std::make_unique<msg_service>(*this); };
    m_services["PLUGINS"] = [this] { return std::make_unique<plugins_service>(*this); };
    m_services["QELL2"] = [this] { return std::make_unique<l2_service>(*this); };

    m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen < 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(m_listen, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(m_listen, 16) != 0 ||
        ::getsockname(m_listen, reinterpret_cast<sockaddr *>(&a), &len) != 0)
        return;
    m_port = ntohs(a.sin_port);
    m_accept = std::thread([this] { accept_loop(); });
}

loopback_relay::~loopback_relay()
{
    std::vector<std::shared_ptr<connection>> all;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_stopping = true;
        all = m_connections;
    }
    if (m_listen >= 0)
        ::shutdown(m_listen, SHUT_RDWR);
    if (m_accept.joinable())
        m_accept.join();
    if (m_listen >= 0)
        ::close(m_listen);
    for (auto &c : all)
        c->shut();
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_connections.clear();
    }
    all.clear(); // joins the reader threads
}

void loopback_relay::accept_loop()
{
    for (;;) {
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return;
        }
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<connection>(*this, fd);
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (m_stopping) {
                ::close(fd);
                return;
            }
            m_connections.push_back(c);
            ++m_changes;
            m_cv.notify_all();
        }
        c->start();
    }
}

void loopback_relay::add_service(const std::string &name, service_factory factory)
{
    std::lock_guard<std::mutex> l(m_mutex);
    m_services[name] = std::move(factory);
}

std::unique_ptr<loopback_relay::service> loopback_relay::make_service(const std::string &name)
{
    service_factory f;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        auto it = m_services.find(name);
        if (it == m_services.end())
            return nullptr;
        f = it->second;
    }
    return f();
}

void loopback_relay::add_file(const std::string &name, std::string bytes)
{
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    std::lock_guard<std::mutex> l(m_mutex);
    m_files[name] = std::move(shared);
}

std::shared_ptr<const std::string> loopback_relay::file(const std::string &name) const
{
    std::lock_guard<std::mutex> l(m_mutex);
    auto it = m_files.find(name);
    return it != m_files.end() ? it->second : nullptr;
}

void loopback_relay::record(const std::function<void()> &change)
{
    std::lock_guard<std::mutex> l(m_mutex);
    change();
    ++m_changes;
    m_cv.notify_all();
}

void loopback_relay::record_message(const message &m) { record([&] { m_messages.push_back(m); }); }
void loopback_relay::record_reply(const std::string &payload) { record([&] { m_rpc_replies.push_back(payload); }); }
void loopback_relay::record_keepalive() { record([&] { ++m_keepalives; }); }
void loopback_relay::record_call() { record([&] { ++m_rpc_calls; }); }
void loopback_relay::record_open(const std::string &name) { record([&] { m_opened.push_back(name); }); }

int loopback_relay::connections() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return int(m_connections.size());
}

std::vector<loopback_relay::message> loopback_relay::messages() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_messages;
}

std::vector<std::string> loopback_relay::rpc_replies() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_rpc_replies;
}

std::vector<std::string> loopback_relay::opened_services() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_opened;
}

int loopback_relay::keepalives() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_keepalives;
}

int loopback_relay::rpc_calls() const
{
    std::lock_guard<std::mutex> l(m_mutex);
    return m_rpc_calls;
}

bool loopback_relay::wait_for(const std::function<bool()> &ready, int ms) const
{
    // `ready` reads the observations, which take the mutex: it runs
    // unlocked, and a change made meanwhile is caught by the counter.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock<std::mutex> l(m_mutex);
    for (;;) {
        const uint64_t seen = m_changes;
        l.unlock();
        if (ready())
            return true;
        l.lock();
        if (!m_cv.wait_until(l, deadline, [&] { return m_changes != seen; })) {
            l.unlock();
            return ready();
        }
    }
}

bool loopback_relay::call_client(const std::string &payload)
{
    std::vector<std::shared_ptr<connection>> all;
    int n;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        all = m_connections;
        n = ++m_own_calls;
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        channel ch;
        if ((*it)->newest("QELRPC", ch)) {
            ch.send(length_packet("r" + std::to_string(n) + "\n" + payload));
            return true;
        }
    }
    return false;
}

bool loopback_relay::send_message(const std::string &name, const std::string &packed_values)
{
    std::vector<std::shared_ptr<connection>> all;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        all = m_connections;
    }
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        channel ch;
        if ((*it)->newest("QELMSG", ch)) {
            std::string m = packed_values;
            mirn_packet<std::string>::push(m, name);
            mirn_packet<int>::push(m, 0);
            ch.send(m);
            return true;
        }
    }
    return false;
}

void loopback_relay::drop_connections()
{
    std::vector<std::shared_ptr<connection>> all;
    {
        std::lock_guard<std::mutex> l(m_mutex);
        all = m_connections;
    }
    for (auto &c : all)
        c->shut();
}

const std::string &loopback_relay::certificate() { return test_cert().cert; }

} // namespace mirn_test
