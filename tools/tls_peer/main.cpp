// tls_peer <address> <port> <cert.pem> <key.pem> [knob...]
//
// A TLS 1.2 echo server on OpenSSL libssl (an independent stack) for the
// TLS tests. Listens on address:port (port 0: the system picks one), prints
// "port=<n>" first and serves connections, one thread each, until stdin
// closes. Records pass through memory BIOs, so the peer decides exactly
// which bytes leave in which send(). Per connection it prints
//   offered=<id>,<id>,...   the suite numbers of the ClientHello, in hex
//   chosen=<name>           the negotiated suite (OpenSSL name)
//   closed                  when it is done with the connection
// Knobs:
//   --greeting=TEXT      application data in the same send() as Finished
//   --close-after-hello  close as soon as the ClientHello arrived
//   --delay-hello=MS     wait before answering the ClientHello
//   --close-after=N      after echoing N bytes, close (see --close)
//   --close=notify|abrupt  with a close-notify alert (default) or without
//   --ciphers=LIST       the server's OpenSSL cipher list
// Only loopback addresses are accepted.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct knobs {
    std::string greeting;
    bool close_after_hello = false;
    int delay_hello_ms = 0;
    long long close_after = -1;
    bool close_notify = true;
    std::string ciphers;
};

std::mutex g_out;

void say(const std::string &line)
{
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

bool loopback(const std::string &address)
{
    return address.rfind("127.", 0) == 0;
}

bool send_all(int fd, const char *p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
            return false;
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Everything the SSL object wrote, in one send().
bool flush(int fd, BIO *wbio)
{
    std::string out;
    char chunk[16384];
    int n;
    while ((n = BIO_read(wbio, chunk, sizeof chunk)) > 0)
        out.append(chunk, size_t(n));
    return out.empty() || send_all(fd, out.data(), out.size());
}

int client_hello(SSL *ssl, int *, void *)
{
    const unsigned char *ids = nullptr;
    const size_t length = SSL_client_hello_get0_ciphers(ssl, &ids);
    std::string line = "offered=";
    for (size_t i = 0; i + 1 < length; i += 2) {
        char id[8];
        std::snprintf(id, sizeof id, "0x%04X", (ids[i] << 8) | ids[i + 1]);
        line += (i ? "," : "") + std::string(id);
    }
    say(line);
    return SSL_CLIENT_HELLO_SUCCESS;
}

void serve(SSL_CTX *ctx, int fd, const knobs &k)
{
    SSL *ssl = SSL_new(ctx);
    BIO *rbio = BIO_new(BIO_s_mem());
    BIO *wbio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, rbio, wbio);
    SSL_set_accept_state(ssl);
    bool handshaken = false, first = true;
    long long echoed = 0;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        if (first) {
            first = false;
            if (k.close_after_hello)
                break;
            if (k.delay_hello_ms > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(k.delay_hello_ms));
        }
        BIO_write(rbio, buffer, int(n));
        if (!handshaken) {
            const int rc = SSL_do_handshake(ssl);
            if (rc == 1) {
                handshaken = true;
                say(std::string("chosen=") + SSL_get_cipher_name(ssl));
                if (!k.greeting.empty())
                    SSL_write(ssl, k.greeting.data(), int(k.greeting.size()));
            } else if (SSL_get_error(ssl, rc) != SSL_ERROR_WANT_READ) {
                flush(fd, wbio); // the alert
                break;
            }
        }
        bool done = false;
        if (handshaken) {
            int r;
            while ((r = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
                SSL_write(ssl, buffer, r);
                echoed += r;
                if (k.close_after >= 0 && echoed >= k.close_after) {
                    done = true;
                    break;
                }
            }
            if (r <= 0 && SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN)
                done = true;
        }
        if (!flush(fd, wbio))
            break;
        if (done) {
            if (k.close_notify) {
                SSL_shutdown(ssl);
                flush(fd, wbio);
            }
            break;
        }
    }
    SSL_free(ssl);
    ::close(fd);
    say("closed");
}

bool starts(const std::string &arg, const char *prefix, std::string &value)
{
    const size_t n = std::strlen(prefix);
    if (arg.compare(0, n, prefix) != 0)
        return false;
    value = arg.substr(n);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: tls_peer <address> <port> <cert.pem> <key.pem> [knob...]\n");
        return 2;
    }
    const std::string address = argv[1];
    if (!loopback(address)) {
        std::fprintf(stderr, "tls_peer: only loopback addresses\n");
        return 2;
    }
    knobs k;
    for (int i = 5; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string v;
        if (starts(arg, "--greeting=", v))
            k.greeting = v;
        else if (arg == "--close-after-hello")
            k.close_after_hello = true;
        else if (starts(arg, "--delay-hello=", v))
            k.delay_hello_ms = std::atoi(v.c_str());
        else if (starts(arg, "--close-after=", v))
            k.close_after = std::atoll(v.c_str());
        else if (starts(arg, "--close=", v))
            k.close_notify = v != "abrupt";
        else if (starts(arg, "--ciphers=", v))
            k.ciphers = v;
        else {
            std::fprintf(stderr, "tls_peer: unknown knob %s\n", arg.c_str());
            return 2;
        }
    }

    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_dh_auto(ctx, 1);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    if (!k.ciphers.empty() && SSL_CTX_set_cipher_list(ctx, k.ciphers.c_str()) != 1) {
        std::fprintf(stderr, "tls_peer: bad cipher list\n");
        return 2;
    }
    if (SSL_CTX_use_certificate_chain_file(ctx, argv[3]) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, argv[4], SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "tls_peer: cannot load the certificate or key\n");
        return 3;
    }
    SSL_CTX_set_client_hello_cb(ctx, &client_hello, nullptr);

    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(std::atoi(argv[2])));
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(l, 16) != 0) {
        std::perror("tls_peer: listen");
        return 3;
    }
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);
    say("port=" + std::to_string(ntohs(a.sin_port)));

    for (;;) {
        pollfd fds[2] = {{l, POLLIN, 0}, {0, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents) {
            char c;
            if (::read(0, &c, 1) <= 0)
                break;
        }
        if (fds[0].revents & POLLIN) {
            const int fd = ::accept(l, nullptr, nullptr);
            if (fd >= 0)
                std::thread(serve, ctx, fd, k).detach();
        }
    }
    ::close(l);
    return 0;
}
