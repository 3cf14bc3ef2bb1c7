// Stand-in for a user's own launchd of older macOS: launchd's side of its
// message protocol on "<root>/tmp/launchd-<uid>/sock" (the folder 0700 and
// the user's).
//
//   launchd_legacy_peer --uid=UID [knob]...
//
// Started as root it makes the folder, opens its record and takes the uid
// (so the socket and the jobs it hands on are that user's). Each
// connection carries one message: a 16-byte header (magic, total length,
// little-endian) and one node tree. Only a peer of that uid is served.
// A dictionary {"RemoveJob": label} is recorded as "RemoveJob <label>";
// {"SubmitJob": job} as "SubmitJob <label> <program arguments, tab-
// separated>" and handed to tools/fake_launchd, which runs it once in the
// user's session ("submit" on the session's socket). The reply is an error
// number node (type 9, number 0). Records are lines of
// "<root>/fake/legacy_peer.log"; "ready" comes first.
//
// Knobs, on every reply:
//   --pieces        the reply in three writes
//   --short-first   a first write of 5 bytes, then the rest
//   --bad-magic     a wrong magic word
//   --length=short  a header length of 16; --length=huge: 2^40
//   --not-error     a string node instead of the error number
//   --silent        no reply; the connection stays open until the peer goes
//   --trickle       the reply one byte every 500 ms
#include <platform/launchd/supervisor.h>

#include <mirn-rpt/core/system_root.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <grp.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t magic = 0xD2FEA02366B39A41ull;
constexpr uint64_t max_message = 1u << 20;

struct knobs {
    bool pieces = false, short_first = false, bad_magic = false, not_error = false, silent = false, trickle = false;
    std::string length;
};

void put64(std::string &out, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

uint64_t get64(const std::string &b, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | uint64_t(static_cast<unsigned char>(b[at + size_t(i)]));
    return v;
}

// One node of a request, read depth first.
struct node {
    uint64_t type = 0, first = 0, second = 0;
    std::string text;
    std::vector<node> items;
};

bool parse(const std::string &b, size_t &at, node &out, int depth)
{
    if (depth > 8 || b.size() - at < 24)
        return false;
    out.type = get64(b, at);
    out.first = get64(b, at + 8);
    out.second = get64(b, at + 16);
    at += 24;
    if (out.type == 7) {
        const uint64_t padded = (out.second / 8 + 1) * 8;
        if (out.second > b.size() || padded > b.size() - at)
            return false;
        out.text = b.substr(at, size_t(out.second));
        at += size_t(padded);
        return true;
    }
    if (out.type == 1 || out.type == 2) {
        if (out.second > (b.size() - at) / 32)
            return false; // each element takes its slot and a head at least
        at += size_t(out.second) * 8;
        for (uint64_t i = 0; i < out.second; ++i) {
            out.items.emplace_back();
            if (!parse(b, at, out.items.back(), depth + 1))
                return false;
        }
        return out.type == 2 || out.second % 2 == 0;
    }
    return out.type == 6;
}

const node *entry(const node &dict, const std::string &key)
{
    for (size_t i = 0; i + 1 < dict.items.size(); i += 2)
        if (dict.items[i].type == 7 && dict.items[i].text == key)
            return &dict.items[i + 1];
    return nullptr;
}

bool read_exact(int fd, char *p, size_t n)
{
    while (n > 0) {
        const ssize_t got = ::read(fd, p, n);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        p += got;
        n -= size_t(got);
    }
    return true;
}

bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

class peer {
public:
    peer(uid_t uid, knobs k, std::ofstream &record) : m_uid(uid), m_knobs(std::move(k)), m_record(record) {}

    void serve(int fd)
    {
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != m_uid) {
            say("refused uid " + std::to_string(cred.uid));
            return;
        }
        std::string header(16, '\0');
        if (!read_exact(fd, header.data(), 16) || get64(header, 0) != magic) {
            say("bad header");
            return;
        }
        const uint64_t length = get64(header, 8);
        if (length <= 16 || length > max_message) {
            say("bad length " + std::to_string(length));
            return;
        }
        std::string payload(size_t(length - 16), '\0');
        node request;
        size_t at = 0;
        if (!read_exact(fd, payload.data(), payload.size()) || !parse(payload, at, request, 0) || request.type != 1) {
            say("bad message");
            return;
        }
        take(request);
        reply(fd);
    }

    void say(const std::string &line)
    {
        m_record << line << "\n";
        m_record.flush();
    }

private:
    void take(const node &request)
    {
        if (const node *label = entry(request, "RemoveJob")) {
            say("RemoveJob " + label->text);
            return;
        }
        const node *job = entry(request, "SubmitJob");
        if (!job || job->type != 1) {
            say("unknown request");
            return;
        }
        const node *label = entry(*job, "Label");
        const node *args = entry(*job, "ProgramArguments");
        std::vector<std::string> submit = {"submit", label ? label->text : ""};
        std::string line = "SubmitJob " + (label ? label->text : std::string());
        if (args)
            for (const node &a : args->items) {
                line += (submit.size() == 2 ? " " : "\t") + a.text;
                submit.push_back(a.text);
            }
        say(line);
        if (submit.size() > 2) {
            const platform::launchd::reply r =
                platform::launchd::send_command(submit, platform::launchd::session_socket_path(m_uid));
            say("handed " + std::to_string(r.status) + (r.text.empty() ? "" : " " + r.text));
        }
    }

    void reply(int fd)
    {
        if (m_knobs.silent) {
            char c;
            while (::read(fd, &c, 1) > 0) {
            }
            return;
        }
        std::string body;
        if (m_knobs.not_error) {
            put64(body, 7);
            put64(body, 0);
            put64(body, 2);
            body.append("ok\0\0\0\0\0\0", 8);
        } else {
            put64(body, 9);
            put64(body, 0);
            put64(body, 0);
        }
        std::string message;
        put64(message, m_knobs.bad_magic ? 0x0123456789abcdefull : magic);
        put64(message, m_knobs.length == "short" ? 16 : m_knobs.length == "huge" ? uint64_t(1) << 40 : body.size() + 16);
        message += body;
        if (m_knobs.trickle) {
            for (char c : message) {
                pollfd p{fd, POLLIN, 0};
                ::poll(&p, 1, 500); // the pace; a closed peer ends it early
                if ((p.revents & (POLLHUP | POLLERR)) || !write_all(fd, std::string(1, c)))
                    return;
            }
        } else if (m_knobs.short_first) {
            write_all(fd, message.substr(0, 5));
            write_all(fd, message.substr(5));
        } else if (m_knobs.pieces) {
            const size_t third = message.size() / 3;
            write_all(fd, message.substr(0, third));
            write_all(fd, message.substr(third, third));
            write_all(fd, message.substr(2 * third));
        } else {
            write_all(fd, message);
        }
    }

    uid_t m_uid;
    knobs m_knobs;
    std::ofstream &m_record;
};

} // namespace

int main(int argc, char **argv)
{
    long uid = -1;
    knobs k;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--uid=", 0) == 0)
            uid = std::atol(a.c_str() + 6);
        else if (a == "--pieces")
            k.pieces = true;
        else if (a == "--short-first")
            k.short_first = true;
        else if (a == "--bad-magic")
            k.bad_magic = true;
        else if (a == "--length=short" || a == "--length=huge")
            k.length = a.substr(9);
        else if (a == "--not-error")
            k.not_error = true;
        else if (a == "--silent")
            k.silent = true;
        else if (a == "--trickle")
            k.trickle = true;
        else
            uid = -2;
    }
    if (uid < 0 || mirn::system_root().empty()) {
        std::fprintf(stderr, "usage: launchd_legacy_peer --uid=UID [--pieces] [--short-first] [--bad-magic] "
                             "[--length=short|huge] [--not-error] [--silent] [--trickle] (under QEL_SYSTEM_ROOT)\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    std::ofstream record(mirn::system_path("/fake/legacy_peer.log"), std::ios::app);
    const std::string folder = mirn::system_path("/tmp/launchd-" + std::to_string(uid));
    ::mkdir(folder.c_str(), 0700);
    if (::geteuid() == 0) {
        if (::chown(folder.c_str(), uid_t(uid), gid_t(uid)) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(gid_t(uid)) != 0 || ::setuid(uid_t(uid)) != 0) {
            std::perror("launchd_legacy_peer: taking the uid");
            return 1;
        }
    }
    ::chmod(folder.c_str(), 0700);
    const std::string path = folder + "/sock";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "launchd_legacy_peer: socket path too long: %s\n", path.c_str());
        return 1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0) {
        std::perror("launchd_legacy_peer: socket");
        return 1;
    }
    peer p(uid_t(uid), k, record);
    p.say("ready");
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        p.serve(fd);
        ::close(fd);
    }
}
