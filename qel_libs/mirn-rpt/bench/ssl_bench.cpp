// TLS over Mbed TLS beside OpenSSL libssl doing the same work against the same
// tls_peer: handshake time and a 16 MiB echo through start_ssl_session; the
// engine's in-memory pair beside bare mbedtls_ssl_read/write; cipher-string
// parsing time and allocations per call.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/semaphore.h>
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

#include <mbedtls/ssl.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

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
    }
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

void BM_Echo16MiBMirn(benchmark::State &state)
{
    setup &s = setup::get();
    auto sink = mirn_connect(s);
    std::string block(65536, 'x');
    for (auto _ : state) {
        size_t start;
        {
            std::lock_guard<std::mutex> l(sink->m);
            start = sink->got;
        }
        for (size_t at = 0; at < echo_bytes; at += block.size()) {
            mirn::netbuf b = mirn::netbuf::from_string(block);
            sink->transport->send(b);
        }
        sink->wait([&] { return sink->got - start >= echo_bytes || sink->ended; });
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(echo_bytes));
    mirn_close(sink);
}
BENCHMARK(BM_Echo16MiBMirn)->Unit(benchmark::kMillisecond)->UseRealTime();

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
    for (auto _ : state) {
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
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(echo_bytes));
}
BENCHMARK(BM_Echo16MiBOpenSSL)->Unit(benchmark::kMillisecond)->UseRealTime();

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
