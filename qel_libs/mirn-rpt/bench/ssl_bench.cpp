// TLS over Mbed TLS beside OpenSSL libssl doing the same work against the same
// tls_peer: handshake time and a 16 MiB echo through start_ssl_session; the
// same two beside bare Mbed TLS (a bare client handshaking with tls_peer, and
// a bare client and server echoing over a loopback socket pair with the suite
// and record size the library used); the engine's in-memory pair beside bare
// mbedtls_ssl_read/write; cipher-string parsing time and allocations per call.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/ssl_ciphers.h>
#include <mirn-rpt/net/ssl_session.h>
#include <mirn-rpt/net/ssl_starters.h>
#include <mirn-rpt/net/syscert.h>
#include <mirn-rpt/net/tcp_connect.h>

#include "../tests/support/temp_dir.h"

#include <TestPki.h>

#include <benchmark/benchmark.h>

#include <mbedtls/net_sockets.h>
#include <mbedtls/pk.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

// Allocation counter for the parser's "nothing allocated" promise: every
// malloc (operator new included) of the process passes here.
static std::atomic<long long> g_allocations{0};
extern "C" void *__libc_malloc(size_t);
extern "C" void *malloc(size_t n)
{
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(n);
}

namespace {

const size_t echo_bytes = 16u << 20;

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The PKI, a system root trusting its CA ("localhost" resolves through the
// root's hosts file) and one tls_peer serving the good leaf.
struct setup {
    std::string pki, root;
    std::unique_ptr<mirn::process> peer;
    int port = 0;
    mirn::syscert_ctx anchors;

    setup()
    {
        static mirn::init *start = new mirn::init(nullptr);
        (void)start;
        pki = mirn_test::make_temp_dir("ssl-bench-pki");
        root = mirn_test::make_temp_dir("ssl-bench-root");
        std::string error;
        manager_server::makeTestPki(pki, error);
        std::filesystem::create_directories(root + "/etc/ssl/certs");
        std::ofstream(root + "/etc/ssl/certs/ca-certificates.crt") << read_file(pki + "/ca.pem");
        std::ofstream(root + "/etc/hosts") << "127.0.0.1 localhost\n";
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        peer = std::make_unique<mirn::process>(
            MIRN_TLS_PEER, std::vector<std::string>{"127.0.0.1", "0", pki + "/localhost.pem", pki + "/localhost.key"});
        std::string out;
        while (out.find('\n') == std::string::npos && peer->read(&mirn::process::string_reader, &out, 10)) {
        }
        port = out.rfind("port=", 0) == 0 ? std::atoi(out.c_str() + 5) : 0;
        // tls_peer prints lines for every connection: they are read all the
        // time, or a full pipe would stall the peer after a few hundred
        // handshakes.
        std::thread([this] {
            for (;;) {
                std::string more;
                if (!peer->read(&mirn::process::string_reader, &more, 3600))
                    return;
                std::lock_guard<std::mutex> l(lines_mutex);
                lines += more;
                if (lines.size() > (1u << 16))
                    lines.erase(0, lines.size() - (1u << 15));
                lines_cv.notify_all();
            }
        }).detach();
    }
    std::mutex lines_mutex;
    std::condition_variable lines_cv;
    std::string lines;
    static setup &get()
    {
        static setup *s = new setup; // kept for the life of the process
        return *s;
    }
};

class bench_sink : public mirn::i_netmt_connect_sink, public mirn::i_netmt_sink {
public:
    void connected(const mirn::refc_obj<mirn::i_netmt_transport> &t, mirn::refc_obj<mirn::i_netmt_sink> &out) override
    {
        out = mirn::refc_obj<mirn::i_netmt_sink>(this);
        std::lock_guard<std::mutex> l(m);
        transport = t;
        outcome = 1;
        cv.notify_all();
    }
    void failed(const mirn::exception &) override
    {
        std::lock_guard<std::mutex> l(m);
        outcome = 2;
        cv.notify_all();
    }
    void error(const mirn::exception &) override
    {
        std::lock_guard<std::mutex> l(m);
        ended = true;
        transport.reset();
        cv.notify_all();
    }
    void received(mirn::netbuf &data, mirn::netmt_packet_handled &) override
    {
        std::lock_guard<std::mutex> l(m);
        got += size_t(data.size());
        cv.notify_all();
    }
    void queue_empty() override {}
    template <class F>
    bool wait(F f)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::seconds(60), f);
    }
    std::mutex m;
    std::condition_variable cv;
    int outcome = 0;
    bool ended = false;
    size_t got = 0;
    mirn::refc_obj<mirn::i_netmt_transport> transport;
};

// The suite tls_peer reports for the newest connection ("" when none).
std::string peer_chosen_suite(setup &s)
{
    std::unique_lock<std::mutex> l(s.lines_mutex);
    std::string name;
    s.lines_cv.wait_for(l, std::chrono::seconds(10), [&] {
        const size_t at = s.lines.rfind("chosen=");
        if (at == std::string::npos || s.lines.find('\n', at) == std::string::npos)
            return false;
        const size_t end = s.lines.find('\n', at);
        name = s.lines.substr(at + 7, end - at - 7);
        s.lines.erase(0, end + 1);
        return true;
    });
    return name;
}

mirn::refc_obj<bench_sink> mirn_connect(setup &s)
{
    mirn::refc_obj<bench_sink> sink(new bench_sink);
    mirn::tcp_connect(mirn::netmt_strict_ssl(mirn::refc_obj<mirn::i_netmt_connect_sink>(sink.get()), s.anchors,
                                             "localhost"),
                      "localhost", s.port);
    sink->wait([&] { return sink->outcome != 0; });
    return sink;
}

void mirn_close(const mirn::refc_obj<bench_sink> &sink)
{
    mirn::refc_obj<mirn::i_netmt_transport> t;
    {
        std::lock_guard<std::mutex> l(sink->m);
        t = sink->transport;
    }
    if (t) {
        t->disconnect();
        sink->wait([&] { return sink->ended; });
    }
}

// The OpenSSL client: TLS 1.2, verifying against the same CA and name.
struct openssl_client {
    SSL_CTX *ctx = nullptr;
    SSL *ssl = nullptr;
    int fd = -1;
    explicit openssl_client(setup &s)
    {
        static SSL_CTX *shared = [&] {
            SSL_CTX *c = SSL_CTX_new(TLS_client_method());
            SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);
            SSL_CTX_load_verify_locations(c, (s.pki + "/ca.pem").c_str(), nullptr);
            SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
            SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
            return c;
        }();
        ctx = shared;
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(s.port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ssl = SSL_new(ctx);
        SSL_set1_host(ssl, "localhost");
        SSL_set_fd(ssl, fd);
    }
    bool handshake() { return SSL_connect(ssl) == 1; }
    ~openssl_client()
    {
        SSL_free(ssl);
        close(fd);
    }
};

void BM_HandshakeMirn(benchmark::State &state)
{
    setup &s = setup::get();
    for (auto _ : state) {
        auto sink = mirn_connect(s);
        if (sink->outcome != 1) {
            state.SkipWithError("handshake failed");
            break;
        }
        state.PauseTiming();
        mirn_close(sink);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HandshakeMirn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HandshakeOpenSSL(benchmark::State &state)
{
    setup &s = setup::get();
    for (auto _ : state) {
        openssl_client c(s);
        if (!c.handshake()) {
            state.SkipWithError("handshake failed");
            break;
        }
        state.PauseTiming();
        SSL_shutdown(c.ssl);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HandshakeOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();

// Every echo row runs one untimed echo first (fresh connection, first
// touch of its buffers) and several echoes per repetition: one 16 MiB echo
// is a few hundred milliseconds, and a single sample of that on shared cores
// is mostly noise. Run with --benchmark_enable_random_interleaving=true and
// repetitions so the rows' samples share the same load.
const double echo_min_time_s = 2.0;

void BM_Echo16MiBMirn(benchmark::State &state)
{
    setup &s = setup::get();
    auto sink = mirn_connect(s);
    state.SetLabel(peer_chosen_suite(s));
    // The user's 64 KiB writes share one block, as the other rows write
    // from one buffer: the row measures the session, not the bench's copies.
    const mirn::netbuf block = mirn::netbuf::from_string(std::string(65536, 'x'));
    const auto echo = [&] {
        size_t start;
        {
            std::lock_guard<std::mutex> l(sink->m);
            start = sink->got;
        }
        for (size_t at = 0; at < echo_bytes; at += size_t(block.size())) {
            mirn::netbuf b(block);
            sink->transport->send(b);
        }
        return sink->wait([&] { return sink->got - start >= echo_bytes || sink->ended; }) && !sink->ended;
    };
    if (!echo())
        return state.SkipWithError("echo failed");
    for (auto _ : state)
        if (!echo())
            return state.SkipWithError("echo failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(echo_bytes));
    mirn_close(sink);
}
BENCHMARK(BM_Echo16MiBMirn)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(echo_min_time_s);

void BM_Echo16MiBOpenSSL(benchmark::State &state)
{
    setup &s = setup::get();
    openssl_client c(s);
    if (!c.handshake()) {
        state.SkipWithError("handshake failed");
        return;
    }
    std::string block(65536, 'x');
    std::string back(65536, '\0');
    const auto echo = [&] {
        // A writer thread keeps the pipe full while this one reads the echo.
        std::thread writer([&] {
            for (size_t at = 0; at < echo_bytes; at += block.size())
                SSL_write(c.ssl, block.data(), int(block.size()));
        });
        size_t got = 0;
        while (got < echo_bytes) {
            const int n = SSL_read(c.ssl, back.data(), int(back.size()));
            if (n <= 0)
                break;
            got += size_t(n);
        }
        writer.join();
        return got >= echo_bytes;
    };
    if (!echo())
        return state.SkipWithError("echo failed");
    for (auto _ : state)
        if (!echo())
            return state.SkipWithError("echo failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(echo_bytes));
}
BENCHMARK(BM_Echo16MiBOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(echo_min_time_s);


// --- bare Mbed TLS over sockets ---

// One bare Mbed TLS end: configuration, state and its certificates, with
// record callbacks on a socket descriptor. A non-blocking end reads and
// writes with MSG_DONTWAIT and answers WANT_READ / WANT_WRITE.
struct bare_end {
    mbedtls_ssl_config conf;
    mbedtls_ssl_context ssl;
    mbedtls_x509_crt ca, own;
    mbedtls_pk_context key;
    int fd = -1;
    bool nonblocking = false;
    int suite[2] = {0, 0};

    bare_end(setup &s, bool server, int socket_fd, bool nb, int pinned_suite) : fd(socket_fd), nonblocking(nb)
    {
        mbedtls_ssl_config_init(&conf);
        mbedtls_ssl_init(&ssl);
        mbedtls_x509_crt_init(&ca);
        mbedtls_x509_crt_init(&own);
        mbedtls_pk_init(&key);
        mbedtls_ssl_config_defaults(&conf, server ? MBEDTLS_SSL_IS_SERVER : MBEDTLS_SSL_IS_CLIENT,
                                    MBEDTLS_SSL_TRANSPORT_STREAM, MBEDTLS_SSL_PRESET_DEFAULT);
        mbedtls_ssl_conf_rng(&conf, &xstd::rnd_f, nullptr);
        if (server) {
            const std::string cert = read_file(s.pki + "/localhost.pem"), k = read_file(s.pki + "/localhost.key");
            mbedtls_x509_crt_parse(&own, reinterpret_cast<const unsigned char *>(cert.c_str()), cert.size() + 1);
            mbedtls_pk_parse_key(&key, reinterpret_cast<const unsigned char *>(k.c_str()), k.size() + 1, nullptr, 0);
            mbedtls_ssl_conf_own_cert(&conf, &own, &key);
            mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_NONE);
        } else {
            const std::string c = read_file(s.pki + "/ca.pem");
            mbedtls_x509_crt_parse(&ca, reinterpret_cast<const unsigned char *>(c.c_str()), c.size() + 1);
            mbedtls_ssl_conf_ca_chain(&conf, &ca, nullptr);
            mbedtls_ssl_conf_authmode(&conf, MBEDTLS_SSL_VERIFY_REQUIRED);
        }
        if (pinned_suite) {
            suite[0] = pinned_suite;
            mbedtls_ssl_conf_ciphersuites(&conf, suite);
        }
        mbedtls_ssl_setup(&ssl, &conf);
        if (!server)
            mbedtls_ssl_set_hostname(&ssl, "localhost");
        mbedtls_ssl_set_bio(&ssl, this, &bare_end::send, &bare_end::recv, nullptr);
    }
    ~bare_end()
    {
        mbedtls_ssl_free(&ssl);
        mbedtls_ssl_config_free(&conf);
        mbedtls_x509_crt_free(&ca);
        mbedtls_x509_crt_free(&own);
        mbedtls_pk_free(&key);
    }
    static int send(void *a, const unsigned char *d, size_t n)
    {
        auto *e = static_cast<bare_end *>(a);
        const ssize_t w = ::send(e->fd, d, n, MSG_NOSIGNAL | (e->nonblocking ? MSG_DONTWAIT : 0));
        if (w < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_WRITE : MBEDTLS_ERR_NET_SEND_FAILED;
        return int(w);
    }
    static int recv(void *a, unsigned char *d, size_t n)
    {
        auto *e = static_cast<bare_end *>(a);
        const ssize_t r = ::recv(e->fd, d, n, e->nonblocking ? MSG_DONTWAIT : 0);
        if (r < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? MBEDTLS_ERR_SSL_WANT_READ : MBEDTLS_ERR_NET_RECV_FAILED;
        return int(r);
    }
    bool handshake()
    {
        int rc;
        while ((rc = mbedtls_ssl_handshake(&ssl)) != 0) {
            if (rc != MBEDTLS_ERR_SSL_WANT_READ && rc != MBEDTLS_ERR_SSL_WANT_WRITE)
                return false;
            pollfd p{fd, short(rc == MBEDTLS_ERR_SSL_WANT_READ ? POLLIN : POLLOUT), 0};
            ::poll(&p, 1, 10000);
        }
        return true;
    }
};

int tcp_socket_to(int port, bool no_delay)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    // A bare Mbed TLS handshake writes each record with its own send():
    // without no-delay the last of them would wait for the peer's delayed
    // ACK (the library hands its records to the socket in one write).
    const int one = 1;
    if (no_delay)
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A bare client's handshake with the same tls_peer, CA, host name, suites
// and curves as the library's: what the library adds to a handshake.
void BM_HandshakeBareMbedTLS(benchmark::State &state)
{
    setup &s = setup::get();
    for (auto _ : state) {
        const int fd = tcp_socket_to(s.port, true);
        bool ok;
        {
            bare_end c(s, false, fd, false, 0);
            mbedtls_ssl_conf_ciphersuites(&c.conf, mirn::mbedtls_default_ciphersuites());
            ok = c.handshake();
            state.PauseTiming();
            if (ok)
                state.SetLabel(mbedtls_ssl_get_ciphersuite(&c.ssl));
        }
        close(fd);
        state.ResumeTiming();
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
}
BENCHMARK(BM_HandshakeBareMbedTLS)->Unit(benchmark::kMillisecond)->UseRealTime();

// The suite the library's client and tls_peer agree on, as Mbed TLS's id.
int library_suite(setup &s)
{
    static const int id = [&] {
        auto sink = mirn_connect(s);
        std::string name = peer_chosen_suite(s);
        mirn_close(sink);
        // The library offers the suites of the default list; find the one
        // whose OpenSSL name tls_peer printed by a bare handshake with it.
        const int fd = tcp_socket_to(s.port, true);
        int found = 0;
        {
            bare_end c(s, false, fd, false, 0);
            mbedtls_ssl_conf_ciphersuites(&c.conf, mirn::mbedtls_default_ciphersuites());
            if (c.handshake() && peer_chosen_suite(s) == name)
                found = mbedtls_ssl_get_ciphersuite_id(mbedtls_ssl_get_ciphersuite(&c.ssl));
        }
        close(fd);
        return found;
    }();
    return id;
}

// A bare client and a bare server (an echo thread) over a loopback socket
// pair, with the library's suite and its record size (64 KiB writes, cut
// into 16 KiB records). The client is one thread, like the library's event
// thread: it writes while the socket takes bytes and reads the echo between.
void BM_Echo16MiBBareMbedTLS(benchmark::State &state)
{
    setup &s = setup::get();
    const int suite = library_suite(s);
    if (!suite)
        return state.SkipWithError("no common suite");
    int port = 0;
    const int l = socket(AF_INET, SOCK_STREAM, 0);
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(l, 1);
        socklen_t len = sizeof a;
        getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    const int cfd = tcp_socket_to(port, false);
    const int sfd = accept(l, nullptr, nullptr);
    auto server = std::make_unique<bare_end>(s, true, sfd, false, suite);
    std::thread echo([&] {
        if (!server->handshake())
            return;
        std::string buf(16384, '\0');
        int n;
        while ((n = mbedtls_ssl_read(&server->ssl, reinterpret_cast<unsigned char *>(buf.data()), buf.size())) > 0) {
            for (int off = 0; off < n;) {
                const int w =
                    mbedtls_ssl_write(&server->ssl, reinterpret_cast<const unsigned char *>(buf.data()) + off, n - off);
                if (w <= 0)
                    return;
                off += w;
            }
        }
    });
    bare_end client(s, false, cfd, true, suite);
    if (!client.handshake()) {
        state.SkipWithError("handshake failed");
    } else {
        state.SetLabel(mbedtls_ssl_get_ciphersuite(&client.ssl));
        const std::string block(65536, 'x');
        std::string back(65536, '\0');
        const auto echo = [&] {
            size_t sent = 0, got = 0, at = 0;
            bool failed = false;
            while (got < echo_bytes && !failed) {
                bool progress = false, want_write = false;
                while (sent < echo_bytes) {
                    const int w = mbedtls_ssl_write(&client.ssl,
                                                    reinterpret_cast<const unsigned char *>(block.data()) + at,
                                                    block.size() - at);
                    if (w == MBEDTLS_ERR_SSL_WANT_WRITE || w == MBEDTLS_ERR_SSL_WANT_READ) {
                        want_write = true;
                        break;
                    }
                    if (w <= 0) {
                        failed = true;
                        break;
                    }
                    progress = true;
                    sent += size_t(w);
                    at = (at + size_t(w)) % block.size();
                }
                for (;;) {
                    const int n = mbedtls_ssl_read(&client.ssl, reinterpret_cast<unsigned char *>(back.data()),
                                                   back.size());
                    if (n == MBEDTLS_ERR_SSL_WANT_READ || n == MBEDTLS_ERR_SSL_WANT_WRITE)
                        break;
                    if (n <= 0) {
                        failed = true;
                        break;
                    }
                    progress = true;
                    got += size_t(n);
                }
                if (!progress && !failed) {
                    pollfd p{cfd, short(POLLIN | (want_write ? POLLOUT : 0)), 0};
                    ::poll(&p, 1, 10000);
                }
            }
            return !failed;
        };
        if (!echo()) {
            state.SkipWithError("echo failed");
        } else {
            for (auto _ : state)
                if (!echo()) {
                    state.SkipWithError("echo failed");
                    break;
                }
        }
    }
    shutdown(cfd, SHUT_RDWR);
    echo.join();
    close(cfd);
    close(sfd);
    close(l);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(echo_bytes));
}
BENCHMARK(BM_Echo16MiBBareMbedTLS)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(echo_min_time_s);

// --- the in-memory pair ---

struct wire_end {
    mirn::netbuf *in, *out;
    static int send(void *a, const unsigned char *d, size_t n)
    {
        static_cast<wire_end *>(a)->out->append(reinterpret_cast<const char *>(d), int(n));
        return int(n);
    }
    static int recv(void *a, unsigned char *d, size_t n)
    {
        auto *e = static_cast<wire_end *>(a);
        const int k = std::min<int>(e->in->size(), int(n));
        if (!k)
            return MBEDTLS_ERR_SSL_WANT_READ;
        e->in->take_front(reinterpret_cast<char *>(d), k);
        return k;
    }
};

struct memory_pair {
    mirn::object<mirn::mbedtls_ctx> cctx{new mirn::mbedtls_ctx}, sctx{new mirn::mbedtls_ctx};
    mirn::netbuf c2s, s2c;
    wire_end cio{&s2c, &c2s}, sio{&c2s, &s2c};
    std::unique_ptr<mirn::mbedtls> client, server;
    memory_pair()
    {
        setup &s = setup::get();
        sctx->set_verify_peer(false);
        sctx->use_cert(read_file(s.pki + "/localhost.pem"), read_file(s.pki + "/localhost.key"), "");
        cctx->use_trusted_ca(read_file(s.pki + "/ca.pem"), "localhost");
        cctx->set_bio(&cio, &wire_end::send, &wire_end::recv);
        sctx->set_bio(&sio, &wire_end::send, &wire_end::recv);
        client = std::make_unique<mirn::mbedtls>(cctx, "C ");
        server = std::make_unique<mirn::mbedtls>(sctx, "S ");
        bool c = false, v = false;
        while (!(c && v)) {
            if (!c)
                c = client->handshake(0);
            if (!v)
                v = server->handshake(1);
        }
    }
};

const int pair_bytes = 1 << 20;

void BM_MemoryPairEngine(benchmark::State &state)
{
    memory_pair p;
    const std::string block(16384, 'x');
    mirn::netbuf out;
    for (auto _ : state) {
        int got = 0;
        for (int sent = 0; sent < pair_bytes; sent += int(block.size())) {
            mirn::netbuf b = mirn::netbuf::from_string(block);
            p.client->write(&b, 65535);
            while (p.server->read(out, 65535))
                got += out.size();
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * pair_bytes);
}
BENCHMARK(BM_MemoryPairEngine);

void BM_MemoryPairBare(benchmark::State &state)
{
    memory_pair p;
    const std::string block(16384, 'x');
    std::string out(65535, '\0');
    mbedtls_ssl_context *c = p.cctx->ssl(), *s = p.sctx->ssl();
    for (auto _ : state) {
        int got = 0;
        for (int sent = 0; sent < pair_bytes; sent += int(block.size())) {
            mbedtls_ssl_write(c, reinterpret_cast<const unsigned char *>(block.data()), block.size());
            int n;
            while ((n = mbedtls_ssl_read(s, reinterpret_cast<unsigned char *>(out.data()), out.size())) > 0)
                got += n;
        }
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * pair_bytes);
}
BENCHMARK(BM_MemoryPairBare);

void BM_CipherStringParse(benchmark::State &state)
{
    int out[mirn::openssl_cipher_list_size];
    const long long before = g_allocations.load();
    for (auto _ : state) {
        mirn::mbedtls_openssl_ciphers(out, mirn::openssl_ciphers_default);
        benchmark::DoNotOptimize(out);
    }
    state.counters["allocs_per_call"] =
        double(g_allocations.load() - before) / double(std::max<int64_t>(1, int64_t(state.iterations())));
}
BENCHMARK(BM_CipherStringParse);

} // namespace

BENCHMARK_MAIN();
