// http_proxy: a stand-in HTTP proxy on the loopback interface.
//
//   http_proxy [--port N] [--auth basic,digest,ntlm|none] [--user U]
//              [--domain D] [--realm R] [--ntlm-flags HEX] [--timeout S]
//              [--fault NAME] [--record FILE]
//
// The password is the first line of standard input (never the command line);
// the proxy ends when standard input reaches its end, or after --timeout
// seconds (default 60), so a test that dies leaves no proxy behind. Once
// listening it prints "port <n>" on standard output.
//
// A request without valid credentials gets 407 with one Proxy-Authenticate
// value per offered scheme, in the order given. An NTLM type 1 message gets
// 407 with a type 2 challenge on the same connection; the type 3 answer is
// checked against the password. After a valid answer, CONNECT host:port is
// tunnelled, an absolute-form request (http://host:port/path) is passed on
// to that loopback host, and any other request is answered 200 with the
// body "authenticated <scheme> <user>". An empty POST (the probe a client
// sends to learn the challenge) is always answered 407. --fault changes the
// answer to an accepted request (see README.md); --record appends every
// request header, byte for byte, to FILE. Every outcome is one line on standard
// error ("accepted basic", "rejected digest: <why>"); credentials are never
// printed.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>
// NTLM needs raw DES and MD4, which OpenSSL 3 keeps in its deprecated
// low-level interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct settings {
    unsigned port = 0;
    std::vector<std::string> schemes{"basic"};
    std::string user = "user";
    std::string domain = "DOMAIN";
    std::string realm = "proxy@test";
    std::string password;
    uint32_t ntlm_flags = 0x00088201; // Unicode, NTLM, always sign, NTLM2 key
    int timeout = 60;
    std::string fault;  // how an accepted request is answered instead
    std::string record; // where every request header is appended
} config;

std::string digest_nonce;
std::mutex log_mutex;

void report(const std::string &line)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    std::cerr << line << std::endl;
}

std::string lower(std::string s)
{
    for (char &c : s)
        c = char(std::tolower((unsigned char)c));
    return s;
}

std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

std::string md5_hex(const std::string &s)
{
    unsigned char d[16];
    unsigned int n = 0;
    EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
    return hex(d, 16);
}

std::string b64_encode(const std::string &s)
{
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(s.data()), int(s.size()));
    out.resize(size_t(n));
    return out;
}

bool b64_decode(const std::string &s, std::string &out)
{
    if (s.empty() || s.size() % 4 != 0)
        return false;
    out.assign(s.size() / 4 * 3 + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                            reinterpret_cast<const unsigned char *>(s.data()), int(s.size()));
    if (n < 0)
        return false;
    size_t pad = s.size() - s.find_last_not_of('=') - 1;
    out.resize(size_t(n) - std::min<size_t>(pad, 2));
    return true;
}

// UTF-8 to UTF-16LE; a malformed sequence ends the text.
std::string utf16le(const std::string &utf8)
{
    std::string out;
    auto unit = [&out](uint32_t u) {
        out += char(u & 0xff);
        out += char(u >> 8);
    };
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (extra < 0 || i + size_t(extra) >= utf8.size() + (extra ? 0 : 1))
            break;
        uint32_t cp = extra ? c & (0x3f >> extra) : c;
        for (int k = 1; k <= extra; ++k)
            cp = cp << 6 | ((unsigned char)utf8[i + size_t(k)] & 0x3f);
        i += size_t(extra) + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xd800 | (cp >> 10));
            unit(0xdc00 | (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string desl(const unsigned char hash[16], const unsigned char value[8])
{
    unsigned char k21[21] = {};
    std::memcpy(k21, hash, 16);
    std::string out;
    for (int i = 0; i < 3; ++i) {
        const unsigned char *s = k21 + 7 * i;
        DES_cblock key = {s[0],
                          (unsigned char)(s[0] << 7 | s[1] >> 1),
                          (unsigned char)(s[1] << 6 | s[2] >> 2),
                          (unsigned char)(s[2] << 5 | s[3] >> 3),
                          (unsigned char)(s[3] << 4 | s[4] >> 4),
                          (unsigned char)(s[4] << 3 | s[5] >> 5),
                          (unsigned char)(s[5] << 2 | s[6] >> 6),
                          (unsigned char)(s[6] << 1)};
        DES_set_odd_parity(&key);
        DES_key_schedule ks;
        DES_set_key_unchecked(&key, &ks);
        DES_cblock in, result;
        std::memcpy(in, value, 8);
        DES_ecb_encrypt(&in, &result, &ks, DES_ENCRYPT);
        out.append(reinterpret_cast<const char *>(result), 8);
    }
    return out;
}

void nt_hash(unsigned char out[16])
{
    std::string p = utf16le(config.password);
    MD4(reinterpret_cast<const unsigned char *>(p.data()), p.size(), out);
}

void md5_raw(const std::string &s, unsigned char out[16])
{
    MD5(reinterpret_cast<const unsigned char *>(s.data()), s.size(), out);
}
#pragma GCC diagnostic pop

struct request {
    std::string raw; // the header as received, with its empty line
    std::string method, target, version;
    std::map<std::string, std::vector<std::string>> fields; // lower-case names
    std::string field(const std::string &name) const
    {
        auto it = fields.find(name);
        return it == fields.end() || it->second.empty() ? std::string() : it->second.front();
    }
};

// Reads one header; false on end of input, a bad header or one above 64 KiB.
bool read_request(int fd, std::string &buffer, request &out)
{
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > 65536)
            return false;
        char chunk[4096];
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0)
            return false;
        buffer.append(chunk, size_t(n));
    }
    std::string head = buffer.substr(0, end);
    const std::string raw = buffer.substr(0, end + 4);
    buffer.erase(0, end + 4);
    size_t pos = head.find("\r\n");
    std::string first = head.substr(0, pos);
    size_t a = first.find(' '), b = first.rfind(' ');
    if (a == std::string::npos || a == b)
        return false;
    out = request();
    out.raw = raw;
    out.method = first.substr(0, a);
    out.target = first.substr(a + 1, b - a - 1);
    out.version = first.substr(b + 1);
    while (pos != std::string::npos) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            return false;
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        out.fields[lower(line.substr(0, colon))].push_back(value);
    }
    return true;
}

bool send_all(int fd, const std::string &data)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::string challenge_407(const std::vector<std::string> &values)
{
    std::string out = "HTTP/1.1 407 Proxy Authentication Required\r\n";
    for (const std::string &v : values)
        out += "Proxy-Authenticate: " + v + "\r\n";
    return out + "Content-Length: 0\r\n\r\n";
}

std::vector<std::string> offered_challenges()
{
    std::vector<std::string> out;
    for (const std::string &s : config.schemes) {
        if (s == "basic")
            out.push_back("Basic realm=\"" + config.realm + "\"");
        else if (s == "digest")
            out.push_back("Digest realm=\"" + config.realm + "\", qop=\"auth\", nonce=\"" + digest_nonce +
                          "\", opaque=\"0pa9ue\"");
        else if (s == "ntlm")
            out.push_back("NTLM");
    }
    return out;
}

bool offered(const std::string &scheme)
{
    return std::find(config.schemes.begin(), config.schemes.end(), scheme) != config.schemes.end();
}

// Digest parameters of an answer, quotes removed.
std::map<std::string, std::string> digest_params(const std::string &text)
{
    std::map<std::string, std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == ','))
            ++pos;
        size_t eq = text.find('=', pos);
        if (eq == std::string::npos)
            break;
        std::string name = lower(text.substr(pos, eq - pos));
        pos = eq + 1;
        std::string value;
        if (pos < text.size() && text[pos] == '"') {
            size_t close = text.find('"', pos + 1);
            if (close == std::string::npos)
                break;
            value = text.substr(pos + 1, close - pos - 1);
            pos = close + 1;
        } else {
            size_t comma = text.find(',', pos);
            value = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            pos = comma == std::string::npos ? text.size() : comma;
        }
        out[name] = value;
    }
    return out;
}

std::string check_basic(const std::string &credentials)
{
    std::string plain;
    if (!b64_decode(credentials, plain))
        return "bad base64";
    if (plain != config.user + ":" + config.password)
        return "wrong user or password";
    return std::string();
}

std::string check_digest(const request &r, const std::string &credentials)
{
    auto p = digest_params(credentials);
    if (p["username"] != config.user)
        return "wrong user";
    if (p["realm"] != config.realm || p["nonce"] != digest_nonce || p["opaque"] != "0pa9ue")
        return "wrong realm, nonce or opaque";
    if (p["uri"] != r.target)
        return "uri differs from the request target";
    if (p["qop"] != "auth" || p["nc"].size() != 8 || p["cnonce"].empty())
        return "missing qop, nc or cnonce";
    if (!p["algorithm"].empty() && lower(p["algorithm"]) != "md5")
        return "unexpected algorithm";
    std::string ha1 = md5_hex(config.user + ":" + config.realm + ":" + config.password);
    std::string ha2 = md5_hex(r.method + ":" + p["uri"]);
    std::string expected =
        md5_hex(ha1 + ":" + digest_nonce + ":" + p["nc"] + ":" + p["cnonce"] + ":" + p["qop"] + ":" + ha2);
    if (p["response"] != expected)
        return "wrong response";
    return std::string();
}

uint32_t le32(const std::string &m, size_t at)
{
    return uint32_t((unsigned char)m[at]) | uint32_t((unsigned char)m[at + 1]) << 8 |
           uint32_t((unsigned char)m[at + 2]) << 16 | uint32_t((unsigned char)m[at + 3]) << 24;
}

bool slice(const std::string &m, size_t at, std::string &out)
{
    size_t length = (unsigned char)m[at] | (unsigned char)m[at + 1] << 8;
    size_t offset = le32(m, at + 4);
    if (offset > m.size() || length > m.size() - offset)
        return false;
    out = m.substr(offset, length);
    return true;
}

std::string ntlm_type2(const unsigned char server_challenge[8])
{
    std::string m("NTLMSSP\0", 8);
    m += std::string("\x02\0\0\0", 4);
    m += std::string(8, '\0'); // target name: none
    for (int i = 0; i < 4; ++i)
        m += char((config.ntlm_flags >> (8 * i)) & 0xff);
    m.append(reinterpret_cast<const char *>(server_challenge), 8);
    m += std::string(8, '\0');
    return m;
}

std::string check_ntlm3(const std::string &message, const unsigned char server_challenge[8])
{
    if (message.size() < 64 || message.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || le32(message, 8) != 3)
        return "not a type 3 message";
    uint32_t flags = le32(message, 60);
    if (flags & ~config.ntlm_flags)
        return "flags outside the challenge's";
    std::string lm, nt, domain, user, host;
    if (!slice(message, 12, lm) || !slice(message, 20, nt) || !slice(message, 28, domain) ||
        !slice(message, 36, user) || !slice(message, 44, host))
        return "security buffer out of range";
    bool unicode = config.ntlm_flags & 1;
    if (user != (unicode ? utf16le(config.user) : config.user) ||
        domain != (unicode ? utf16le(config.domain) : config.domain))
        return "wrong user or domain";
    if (lm.size() != 24 || nt.size() != 24)
        return "responses are not 24 bytes";
    unsigned char hash[16];
    nt_hash(hash);
    std::string expected;
    if (config.ntlm_flags & 0x80000) {
        if (lm.compare(8, 16, std::string(16, '\0')) != 0)
            return "LM slot of an NTLM2 session response is not the client challenge";
        unsigned char session[16];
        md5_raw(std::string(reinterpret_cast<const char *>(server_challenge), 8) + lm.substr(0, 8), session);
        expected = desl(hash, session);
    } else {
        expected = desl(hash, server_challenge);
        if (lm != expected)
            return "LM slot differs from the NTLM response";
    }
    if (nt != expected)
        return "wrong NTLM response";
    return std::string();
}

void tunnel(int client, int target, std::string pending)
{
    if (!pending.empty() && !send_all(target, pending))
        return;
    pollfd fds[2] = {{client, POLLIN, 0}, {target, POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, config.timeout * 1000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                ssize_t n = ::recv(fds[i].fd, buf, sizeof(buf), 0);
                if (n <= 0 || !send_all(fds[1 - i].fd, std::string(buf, size_t(n))))
                    return;
            }
        }
    }
}

// A stand-in must not become an open relay: tunnels go to this machine only.
bool loopback(const sockaddr *a)
{
    if (a->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr) >> 24) == 127;
    if (a->sa_family == AF_INET6) {
        const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr;
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

// A connected socket to a loopback host:port, else -1.
int connect_to(const std::string &authority)
{
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos)
        return -1;
    std::string host = authority.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host.c_str(), authority.substr(colon + 1).c_str(), &hints, &res) != 0)
        return -1;
    int fd = -1;
    for (addrinfo *a = res; a && fd < 0; a = a->ai_next) {
        if (!loopback(a->ai_addr))
            continue;
        fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(res);
    return fd;
}

void record(const request &r)
{
    if (config.record.empty())
        return;
    std::lock_guard<std::mutex> lock(log_mutex);
    FILE *f = std::fopen(config.record.c_str(), "ab");
    if (!f)
        return;
    std::fwrite(r.raw.data(), 1, r.raw.size(), f);
    std::fclose(f);
}

// "http://host[:port]/path" into the authority (port 80 by default) and the
// path; false for any other target.
bool absolute_form(const std::string &target, std::string &authority, std::string &path)
{
    const std::string scheme = "http://";
    if (lower(target.substr(0, scheme.size())) != scheme)
        return false;
    const size_t slash = target.find('/', scheme.size());
    authority = target.substr(scheme.size(), slash == std::string::npos ? std::string::npos : slash - scheme.size());
    path = slash == std::string::npos ? "/" : target.substr(slash);
    const size_t bracket = authority.rfind(']');
    const size_t colon = authority.rfind(':');
    if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
        authority += ":80";
    return !authority.empty();
}

// The request as the origin server gets it: origin-form target, no proxy
// credentials.
std::string origin_request(const request &r, const std::string &path)
{
    std::string out = r.method + " " + path + " " + r.version + "\r\n";
    size_t pos = r.raw.find("\r\n") + 2;
    while (pos < r.raw.size()) {
        const size_t next = r.raw.find("\r\n", pos);
        const std::string line = r.raw.substr(pos, next - pos + 2);
        pos = next + 2;
        if (lower(line.substr(0, 20)) == "proxy-authorization:")
            continue;
        out += line;
    }
    return out;
}

// The answer of a --fault knob, or false to answer normally. May end the
// connection (close set).
bool fault_answer(int fd, const request &r, bool &close)
{
    const std::string &f = config.fault;
    close = true;
    if (f == "body5" && r.method != "CONNECT")
        return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"), close = false, true;
    if (f == "redirect")
        return send_all(fd, "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\nContent-Length: 0\r\n\r\n"), true;
    if (f == "upgrade200" && lower(r.field("connection")).find("upgrade") != std::string::npos)
        return send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"), close = false, true;
    if (f == "silence") {
        char c;
        while (::recv(fd, &c, 1, 0) > 0) {
        }
        return true;
    }
    if (f == "close-mid-header")
        return send_all(fd, "HTTP/1.1 200 OK\r\nVia: sta"), true;
    if (f == "huge-header")
        return send_all(fd, "HTTP/1.1 200 OK\r\nX-Filler: " + std::string(70000, 'x') + "\r\n\r\n"), true;
    return false;
}

// Writes an answer one byte per 50 ms under the "slow" knob.
bool send_answer(int fd, const std::string &text)
{
    if (config.fault != "slow")
        return send_all(fd, text);
    for (char c : text) {
        if (!send_all(fd, std::string(1, c)))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void serve(int fd)
{
    timeval tv{config.timeout, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::string buffer;
    request r;
    unsigned char server_challenge[8];
    bool challenged = false;
    while (read_request(fd, buffer, r)) {
        record(r);
        std::string answer = r.field("proxy-authorization");
        size_t space = answer.find(' ');
        std::string scheme = lower(answer.substr(0, space));
        std::string credentials = space == std::string::npos ? std::string() : answer.substr(space + 1);
        std::string why = "no credentials";
        bool ok = false;
        if (config.schemes.empty() || config.schemes[0] == "none") {
            ok = true;
            scheme = "none";
        } else if (scheme == "basic" && offered("basic")) {
            why = check_basic(credentials);
            ok = why.empty();
        } else if (scheme == "digest" && offered("digest")) {
            why = check_digest(r, credentials);
            ok = why.empty();
        } else if (scheme == "ntlm" && offered("ntlm")) {
            std::string message;
            if (!b64_decode(credentials, message) || message.size() < 12) {
                why = "bad NTLM message";
            } else if (le32(message, 8) == 1) {
                RAND_bytes(server_challenge, 8);
                challenged = true;
                report("challenged ntlm");
                if (!send_all(fd, challenge_407({"NTLM " + b64_encode(ntlm_type2(server_challenge))})))
                    return;
                continue;
            } else if (!challenged) {
                why = "type 3 without a challenge on this connection";
            } else {
                why = check_ntlm3(message, server_challenge);
                ok = why.empty();
                challenged = false;
            }
        } else if (!scheme.empty()) {
            why = "scheme not offered";
        }
        if (ok && config.fault == "refuse") {
            ok = false;
            why = "refused by --fault";
        }
        if (ok && r.method == "POST" && r.field("content-length") == "0" && scheme != "none") {
            report("challenged probe");
            if (!send_all(fd, challenge_407(offered_challenges())))
                return;
            continue;
        }
        if (!ok) {
            report("rejected " + (scheme.empty() ? std::string("request") : scheme) + ": " + why);
            if (!send_all(fd, challenge_407(offered_challenges())))
                return;
            continue;
        }
        report("accepted " + scheme);
        bool close = false;
        if (fault_answer(fd, r, close)) {
            if (close)
                return;
            continue;
        }
        std::string authority, path;
        // Targets that are not reachable loopback servers keep the
        // "authenticated" answer below.
        int origin = -1;
        if (r.method != "CONNECT" && absolute_form(r.target, authority, path) && (origin = connect_to(authority)) >= 0) {
            // One request per connection from here: the rest of this
            // connection is the origin's.
            if (send_all(origin, origin_request(r, path)))
                tunnel(fd, origin, buffer);
            ::close(origin);
            return;
        }
        if (r.method == "CONNECT") {
            int target = connect_to(r.target);
            if (target < 0) {
                send_all(fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
                return;
            }
            const std::string established =
                config.fault == "body5" ? "HTTP/1.1 200 Connection established\r\nContent-Length: 5\r\n\r\nhello"
                                        : "HTTP/1.1 200 Connection established\r\n\r\n";
            if (send_answer(fd, established))
                tunnel(fd, target, buffer);
            ::close(target);
            return;
        }
        std::string body = "authenticated " + scheme + " " + config.user;
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
            return;
    }
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string opt = argv[i], value = argv[i + 1];
        if (opt == "--port")
            config.port = unsigned(std::stoul(value));
        else if (opt == "--auth") {
            config.schemes.clear();
            size_t start = 0;
            while (start <= value.size()) {
                size_t comma = value.find(',', start);
                std::string s = lower(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
                if (!s.empty())
                    config.schemes.push_back(s);
                if (comma == std::string::npos)
                    break;
                start = comma + 1;
            }
        } else if (opt == "--user")
            config.user = value;
        else if (opt == "--domain")
            config.domain = value;
        else if (opt == "--realm")
            config.realm = value;
        else if (opt == "--ntlm-flags")
            config.ntlm_flags = uint32_t(std::stoul(value, nullptr, 16));
        else if (opt == "--timeout")
            config.timeout = std::stoi(value);
        else if (opt == "--fault")
            config.fault = value;
        else if (opt == "--record")
            config.record = value;
        else {
            std::cerr << "http_proxy: unknown option " << opt << std::endl;
            return 2;
        }
    }
    if (!std::getline(std::cin, config.password)) {
        std::cerr << "http_proxy: the password must be the first line of standard input" << std::endl;
        return 2;
    }
    unsigned char nonce[16];
    RAND_bytes(nonce, sizeof(nonce));
    digest_nonce = hex(nonce, sizeof(nonce));

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(uint16_t(config.port));
    socklen_t length = sizeof(addr);
    if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || ::listen(listener, 16) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
        std::perror("http_proxy: listen");
        return 1;
    }
    std::cout << "port " << ntohs(addr.sin_port) << std::endl;

    // Ends with standard input or the time-out, whichever comes first.
    std::thread([] {
        pollfd p{0, POLLIN, 0};
        while (::poll(&p, 1, config.timeout * 1000) > 0) {
            char c[256];
            if (::read(0, c, sizeof(c)) <= 0)
                break;
        }
        std::_Exit(0);
    }).detach();

    for (;;) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        std::thread([fd] {
            serve(fd);
            ::close(fd);
        }).detach();
    }
}
