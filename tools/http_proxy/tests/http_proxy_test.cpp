// Drives the proxy authentication messages (Basic, Digest, NTLM) against the
// stand-in proxy, which checks every answer with its own arithmetic.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/http.h>
#include <mirn-rpt/data/http_auth.h>
#include <mirn-rpt/data/ntlm.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

const int timeout_ms = 10000;

// Reads until the delimiter, end of input or the time-out.
std::string read_until(int fd, const std::string &delimiter)
{
    std::string out;
    pollfd p{fd, POLLIN, 0};
    while (out.find(delimiter) == std::string::npos && ::poll(&p, 1, timeout_ms) > 0) {
        char c[512];
        ssize_t n = ::read(fd, c, sizeof(c));
        if (n <= 0)
            break;
        out.append(c, size_t(n));
    }
    return out;
}

// The proxy as a child process: the password goes in on standard input, the
// port comes back on standard output, and closing standard input ends it.
class proxy_process {
public:
    proxy_process(const std::vector<std::string> &args, const std::string &password)
    {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw mirn::exception::system_error("proxy_process", "pipe2");
        std::vector<std::string> argv_text{HTTP_PROXY_TOOL, "--timeout", "30"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_text)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        m_stdin = in[1];
        m_stdout = out[0];
        m_stderr = err[0];
        std::string line = password + "\n";
        EXPECT_EQ(::write(m_stdin, line.data(), line.size()), ssize_t(line.size()));
        std::string reply = read_until(m_stdout, "\n");
        if (reply.compare(0, 5, "port ") == 0)
            m_port = std::stoi(reply.substr(5));
    }
    ~proxy_process() { stop(); }

    int port() const { return m_port; }

    // Ends the proxy and gives what it reported on standard error.
    std::string stop()
    {
        if (m_pid <= 0)
            return m_log;
        ::close(m_stdin);
        int pidfd = int(::syscall(SYS_pidfd_open, m_pid, 0));
        pollfd p{pidfd, POLLIN, 0};
        if (pidfd < 0 || ::poll(&p, 1, timeout_ms) <= 0)
            ::kill(m_pid, SIGKILL);
        if (pidfd >= 0)
            ::close(pidfd);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
        m_log = read_until(m_stderr, std::string(1, '\0'));
        ::close(m_stdout);
        ::close(m_stderr);
        return m_log;
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1, m_stdout = -1, m_stderr = -1;
    int m_port = 0;
    std::string m_log;
};

int connect_loopback(int port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(port));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One keep-alive connection to the proxy.
class connection {
public:
    explicit connection(int port) : m_fd(connect_loopback(port)) {}
    ~connection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool ok() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Sends the request; returns the response header (status 0 when none
    // came) and its body in `body`.
    xstd::http exchange(const xstd::http &request, std::string *body = nullptr)
    {
        mirn::netbuf out;
        request.pop(out);
        std::string text = out.to_string();
        EXPECT_EQ(::send(m_fd, text.data(), text.size(), MSG_NOSIGNAL), ssize_t(text.size()));
        xstd::http response;
        response.request = false;
        mirn::netbuf rest;
        pollfd p{m_fd, POLLIN, 0};
        bool done = false;
        while (!done && ::poll(&p, 1, timeout_ms) > 0) {
            char c[4096];
            ssize_t n = ::recv(m_fd, c, sizeof(c), 0);
            if (n <= 0)
                break;
            done = response.push(mirn::netbuf::from_buffer(c, int(n)), rest);
        }
        std::string content = rest.to_string();
        while (done && content.size() < size_t(response.content_length()) && ::poll(&p, 1, timeout_ms) > 0) {
            char c[4096];
            ssize_t n = ::recv(m_fd, c, sizeof(c), 0);
            if (n <= 0)
                break;
            content.append(c, size_t(n));
        }
        if (body)
            *body = content;
        return response;
    }

private:
    int m_fd;
};

xstd::http get_request()
{
    xstd::http r = xstd::get_http_request("GET", "http://origin.test/index.html", 1, 1);
    r.set_field("Host", "origin.test");
    return r;
}

} // namespace

TEST(HttpProxyAuth, BasicAnswerIsAccepted)
{
    proxy_process proxy({"--auth", "basic", "--user", "alice"}, "s3cret pass");
    ASSERT_GT(proxy.port(), 0);
    connection c(proxy.port());
    ASSERT_TRUE(c.ok());
    xstd::http request = get_request();
    xstd::http challenge = c.exchange(request);
    ASSERT_EQ(challenge.status, 407);
    xnet::http_challenges offered = xnet::get_http_auth(challenge, true);
    ASSERT_EQ(offered.count("basic"), 1u);
    EXPECT_EQ(offered["basic"]["realm"], "proxy@test");

    xnet::set_basic_auth(request, true, "alice", "wrong");
    EXPECT_EQ(c.exchange(request).status, 407);
    xnet::set_basic_auth(request, true, "alice", "s3cret pass");
    std::string body;
    EXPECT_EQ(c.exchange(request, &body).status, 200);
    EXPECT_EQ(body, "authenticated basic alice");
    std::string log = proxy.stop();
    EXPECT_NE(log.find("rejected basic: wrong user or password"), std::string::npos) << log;
    EXPECT_NE(log.find("accepted basic"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos);
}

TEST(HttpProxyAuth, DigestAnswerIsAccepted)
{
    proxy_process proxy({"--auth", "ntlm,digest,basic", "--user", "bob"}, "pw");
    ASSERT_GT(proxy.port(), 0);
    connection c(proxy.port());
    xstd::http request = get_request();
    xstd::http challenge = c.exchange(request);
    ASSERT_EQ(challenge.status, 407);
    EXPECT_EQ(challenge.fields["Proxy-Authenticate"].size(), 3u);
    // The NTLM challenge has no parameters and so parses as a bare scheme.
    xnet::http_challenges offered = xnet::get_http_auth(challenge, true);
    ASSERT_EQ(offered.size(), 3u);
    ASSERT_TRUE(xnet::can_digest_auth(offered["digest"], false));
    xnet::set_digest_auth(request, true, offered["digest"], "bob", "pw", false, "");
    std::string body;
    EXPECT_EQ(c.exchange(request, &body).status, 200);
    EXPECT_EQ(body, "authenticated digest bob");
    // A wrong password gets a fresh challenge.
    xnet::set_digest_auth(request, true, offered["digest"], "bob", "px", false, "");
    EXPECT_EQ(c.exchange(request).status, 407);
    std::string log = proxy.stop();
    EXPECT_NE(log.find("accepted digest"), std::string::npos) << log;
    EXPECT_NE(log.find("rejected digest: wrong response"), std::string::npos) << log;
}

TEST(HttpProxyAuth, NtlmExchangeOnOneConnection)
{
    // With the NTLM2 key and Unicode, then with neither.
    for (const char *flags : {"88201", "202"}) {
        SCOPED_TRACE(flags);
        proxy_process proxy({"--auth", "ntlm", "--user", "carol", "--domain", "CORP", "--ntlm-flags", flags},
                            "P\xc3\xa4ssword");
        ASSERT_GT(proxy.port(), 0);
        connection c(proxy.port());
        xstd::http request = get_request();
        xnet::set_ntlm_ff_auth1(request, true);
        xstd::http challenge = c.exchange(request);
        ASSERT_EQ(challenge.status, 407);
        xnet::set_ntlm_ff_auth3(request, true, challenge, "CORP", "carol", "P\xc3\xa4ssword");
        std::string body;
        EXPECT_EQ(c.exchange(request, &body).status, 200);
        EXPECT_EQ(body, "authenticated ntlm carol");
        std::string log = proxy.stop();
        EXPECT_NE(log.find("accepted ntlm"), std::string::npos) << log;
    }
}

TEST(HttpProxyAuth, WrongNtlmPasswordIsRejected)
{
    proxy_process proxy({"--auth", "ntlm", "--user", "carol", "--domain", "CORP"}, "right");
    ASSERT_GT(proxy.port(), 0);
    connection c(proxy.port());
    xstd::http request = get_request();
    xnet::set_ntlm_ff_auth1(request, true);
    xstd::http challenge = c.exchange(request);
    xnet::set_ntlm_ff_auth3(request, true, challenge, "CORP", "carol", "wrong");
    EXPECT_EQ(c.exchange(request).status, 407);
    std::string log = proxy.stop();
    EXPECT_NE(log.find("rejected ntlm: wrong NTLM response"), std::string::npos) << log;
}

TEST(HttpProxyAuth, ConnectIsTunnelledAfterAuthentication)
{
    // A one-shot echo peer on the loopback interface.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(addr);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length), 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    proxy_process proxy({"--auth", "basic"}, "pw");
    ASSERT_GT(proxy.port(), 0);
    connection c(proxy.port());
    xstd::http request = xstd::get_http_request("CONNECT", target, 1, 1);
    request.set_field("Host", target);
    xnet::set_basic_auth(request, true, "user", "pw");
    EXPECT_EQ(c.exchange(request).status, 200);

    pollfd p{listener, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, timeout_ms), 0);
    int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(::send(c.fd(), "ping", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(read_until(peer, "ping"), "ping");
    ASSERT_EQ(::send(peer, "pong", 4, MSG_NOSIGNAL), 4);
    EXPECT_EQ(read_until(c.fd(), "pong"), "pong");
    ::close(peer);
    ::close(listener);
}
