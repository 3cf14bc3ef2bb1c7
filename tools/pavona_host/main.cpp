// pavona_host: loads Pavona.so into a host of one session and puts the
// session's desktop channel and raw session sends on a local socket, so
// that a peer simulator can play the other end's desktop plug-in.
//
// Usage: pavona_host [--plugin=PATH --socket=PATH] [--builtin=NAME:PATH]... [--side=client|desk]
//          [--level=10] [--events=PATH] [--consent=null|cancel|fail|none|continue:K=V&K=V]
//          [--control=ok|never] [--permission=KEY=VALUE]... [--app-on=KEY=VALUE]...
//          [--log=PATH] [--connect-state=none|exists] [--connect-record=JSON|fail]
//          [--daemon-package=TEXT|none] [--instance=DIR] [--answer=NAME=JSON|fail|none]...
//          [--state=KEY=VALUE]... [--flag=DESCRIPTION=on|off]... [--frames=DIR]
//   --socket       listens there (0600) for one peer connection
//   --side         the host session's side of the connection (client: the
//                  shared computer that the operator connected to)
//   --level        the peer plug-in's protocol level
//   --consent      the answer to "streaming_request": null, {"action":
//                  "cancel"}, a failure, no handler at all, or
//                  {"action":"continue", K: V...}
//   --control      the answer to "req_control": {"action":"ok"}, or none ever
//   --permission   a setting such as desktop.stream=false
//   --app-on       an entry of the connection's desktop options
//   --log          the error log's file (the host's and the plug-in's lines)
//   --connect-state  the answer to a connect record asked for without a
//                  folder: none (failure, the default) or exists (success
//                  without a record)
//   --connect-record the record written into a folder (JSON), or fail (the
//                  default)
//   --daemon-package the helper package file's text ("!" by default), or
//                  none for a failure
//   --builtin      registers the session host's built-in plug-in NAME
//                  ("chat", "recording", "sysinfo", "file_transfer", "port_forward") and puts its channel on its own
//                  socket PATH, in the framing below; with or without
//                  --plugin. Each socket takes one peer before the sessions
//                  start, in the order given.
//   --instance     the session's instance folder (get_instance)
//   --answer       the local user's answer to the state callback NAME (as
//                  "recording.remote_recording_request"): that JSON, a
//                  failure, or no handler at all (the default)
//   --state        a text value in the root state (as
//                  "customization.ask_for_recording_consent=true")
//   --flag         a feature flag switched on or off
//   --frames       the host's frame allocator: frames in memory, each
//                  presented one written as DIR/PATH.png (PATH: the frame's
//                  path, as 1_0_1), or only counted with "memory"; without
//                  it the host allocates none
//
// Standard input, one command a line: "call PATH NAME JSON" invokes the
// state callback NAME on the state node PATH (as "desktop.view.id_1") with
// the JSON value, as the viewer GUI does; the answer is reported as
// {"event":"called","path":P,"name":N,"result":V} or ...,"error":TEXT}.
//
// sysinfo's main-stream messages travel on its socket as 'R' both ways, as
// the session host routes them: a text starting "remote_info" or
// "remote_inf_" reaches the plug-in with "init" after it, a packet ending in
// "remote_info" without that word. Below level 10 the plug-in is not
// negotiated: its socket is bound as a legacy text binds it (level 0).
// Changes below "sysinfo" are reported as {"event":"state",...}, and so
// are the "options" and "status" of each file transfer
// ("file_transfer.run.id_N.options").
//
// Frames on the socket, both ways: a kind byte, a 4-byte big-endian length,
// the bytes. 'C' a packet of the desktop channel, 'R' a raw session send
// (towards the host: a command that the host routes to the plug-in, "fwd_cmd "
// + packet + name, or plain text); the peer sends 'X' to close the channel.
// The host sends 'M' for the plug-in's "message.remote" call, which a
// session host hands to the peer when the peer offers it: the call's
// argument ({"title", "text"}) as JSON text.
//
// Output, one JSON object a line: {"event":"listening"}, {"event":"connected"},
// {"event":"state","key":K,"value":V} for changes below "desktop",
// {"event":"chat","line":{...}}, {"event":"status",...}, {"event":"consent"},
// {"event":"control_request"}, {"event":"connect_info","folder":F},
// {"event":"connect_file_clear"}, {"event":"remote_message","message":{...}},
// {"event":"closed"}; for built-in plug-ins
// {"event":"listening","socket":P,"name":N}, {"event":"connected","name":N},
// {"event":"state","key":K,"value":V} below "recording" and for
// "port_forward.rules", {"event":"called","name":N,"ok":B},
// {"event":"chat_stored","line":{...}} for every stored chat line,
// {"event":"rec_init","path":P}, {"event":"socket_enable","name":N,...},
// {"event":"answered","name":N}, {"event":"closed","name":N};
// {"event":"frame","path":P,"width":W,"height":H} for every frame allocated
// and {"event":"presented","path":P,"count":N} for every presentation; at the end
// {"event":"counters","counters":{...}} once the plug-in's objects are gone
// (or after 10 s).
#include <qel_light/common/init_ifc.h>
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/common/session_plugin_ifc.h>
#include <qel_light/common/session_program_ifc.h>
#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/recording/recorder.h>
#include <qel_light/session/plugin_def.h>

#include <platform/runloop/run_loop.h>

#include <kvsc/synthetic/memory_frame.h>
#include <kvsc/synthetic/png_writer.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <iostream>
#include <sstream>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using element = qeljson::element;
using string_map = std::map<std::string, std::string>;

struct options {
    std::string plugin, socket_path, events, log, side = "client", consent = "null", control = "ok";
    std::string connect_state = "none", connect_record = "fail", daemon_package = "!";
    int level = 10;
    std::vector<std::pair<std::string, std::string>> permissions;
    string_map app_on;
    std::vector<std::pair<std::string, std::string>> builtins; // name, socket path
    std::string instance;
    string_map answers;
    std::vector<std::pair<std::string, std::string>> states, flags;
    std::string frames;
};

[[noreturn]] void fail(const std::string &why)
{
    std::fprintf(stderr, "pavona_host: %s\n", why.c_str());
    std::exit(2);
}

std::pair<std::string, std::string> key_value(const std::string &text)
{
    const size_t eq = text.find('=');
    if (eq == std::string::npos || eq == 0)
        fail("expected KEY=VALUE: " + text);
    return {text.substr(0, eq), text.substr(eq + 1)};
}

options parse(int argc, char **argv)
{
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        const std::string name = a.substr(0, eq), value = eq == std::string::npos ? "" : a.substr(eq + 1);
        if (name == "--plugin")
            o.plugin = value;
        else if (name == "--socket")
            o.socket_path = value;
        else if (name == "--events")
            o.events = value;
        else if (name == "--log")
            o.log = value;
        else if (name == "--side" && (value == "client" || value == "desk"))
            o.side = value;
        else if (name == "--level")
            o.level = std::atoi(value.c_str());
        else if (name == "--consent")
            o.consent = value;
        else if (name == "--control" && (value == "ok" || value == "never"))
            o.control = value;
        else if (name == "--permission")
            o.permissions.push_back(key_value(value));
        else if (name == "--app-on")
            o.app_on.insert(key_value(value));
        else if (name == "--connect-state" && (value == "none" || value == "exists"))
            o.connect_state = value;
        else if (name == "--connect-record" && !value.empty())
            o.connect_record = value;
        else if (name == "--daemon-package")
            o.daemon_package = value;
        else if (name == "--builtin" && value.find(':') != std::string::npos &&
                 (value.rfind("chat:", 0) == 0 || value.rfind("recording:", 0) == 0 ||
                  value.rfind("sysinfo:", 0) == 0 || value.rfind("file_transfer:", 0) == 0 ||
                  value.rfind("port_forward:", 0) == 0))
            o.builtins.emplace_back(value.substr(0, value.find(':')), value.substr(value.find(':') + 1));
        else if (name == "--instance")
            o.instance = value;
        else if (name == "--answer")
            o.answers.insert(key_value(value));
        else if (name == "--state")
            o.states.push_back(key_value(value));
        else if (name == "--flag")
            o.flags.push_back(key_value(value));
        else if (name == "--frames" && !value.empty())
            o.frames = value;
        else
            fail("unknown option: " + a);
    }
    if (o.plugin.empty() && o.builtins.empty())
        fail("--plugin or --builtin is needed");
    if (!o.plugin.empty() && o.plugin[0] != '/')
        fail("--plugin needs an absolute path");
    if (!o.plugin.empty() && o.socket_path.empty())
        fail("--socket is needed");
    return o;
}

// ------------------------------------------------------------ output

std::mutex g_out_lock;
FILE *g_out = stdout;

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

void emit(const std::string &event, const std::string &rest = std::string())
{
    std::lock_guard<std::mutex> l(g_out_lock);
    std::fprintf(g_out, "{\"event\":%s%s%s}\n", json_text(event).c_str(), rest.empty() ? "" : ",", rest.c_str());
    std::fflush(g_out);
}

std::string json_map(const string_map &m)
{
    std::string out = "{";
    for (const auto &[k, v] : m)
        out += (out.size() > 1 ? "," : "") + json_text(k) + ":" + json_text(v);
    return out + "}";
}

// ------------------------------------------------------------ the peer socket

class peer_link {
public:
    // name: the built-in plug-in the socket carries ("" for the desktop).
    bool accept_on(const std::string &path, const std::string &name = std::string())
    {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (path.size() >= sizeof a.sun_path)
            fail("socket path too long");
        std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
        const int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::unlink(path.c_str());
        const mode_t old = ::umask(077);
        const bool bound = l >= 0 && ::bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 && ::listen(l, 1) == 0;
        ::umask(old);
        if (!bound)
            fail(std::string("cannot listen: ") + std::strerror(errno));
        emit("listening", "\"socket\":" + json_text(path) + (name.empty() ? "" : ",\"name\":" + json_text(name)));
        m_fd = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(l);
        ::unlink(path.c_str());
        // The peer must be this user (or root).
        ucred cred{};
        socklen_t len = sizeof cred;
        if (m_fd >= 0 && (::getsockopt(m_fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                          (cred.uid != ::getuid() && cred.uid != 0))) {
            ::close(m_fd);
            m_fd = -1;
        }
        return m_fd >= 0;
    }
    bool send(char kind, const std::string &bytes)
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_fd < 0)
            return false;
        char head[5] = {kind};
        const uint32_t n = htonl(uint32_t(bytes.size()));
        std::memcpy(head + 1, &n, 4);
        return write_all(head, 5) && write_all(bytes.data(), bytes.size());
    }
    // One frame; false at the end of the stream or for a frame too large.
    bool receive(char &kind, std::string &bytes)
    {
        char head[5];
        if (!read_all(head, 5))
            return false;
        uint32_t n;
        std::memcpy(&n, head + 1, 4);
        n = ntohl(n);
        if (n > (64u << 20))
            return false;
        kind = head[0];
        bytes.resize(n);
        return read_all(bytes.data(), n);
    }
    void shut()
    {
        std::lock_guard<std::mutex> l(m_lock);
        if (m_fd >= 0)
            ::shutdown(m_fd, SHUT_RDWR);
    }

private:
    bool write_all(const char *p, size_t n)
    {
        while (n) {
            const ssize_t w = ::send(m_fd, p, n, MSG_NOSIGNAL);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            p += w;
            n -= size_t(w);
        }
        return true;
    }
    bool read_all(char *p, size_t n)
    {
        while (n) {
            const ssize_t r = ::recv(m_fd, p, n, 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            p += r;
            n -= size_t(r);
        }
        return true;
    }
    int m_fd = -1;
    std::mutex m_lock;
};

peer_link g_peer;

// ------------------------------------------------------------ the session

class channel_transport final : public plugin_abi::socket_trans {
public:
    explicit channel_transport(peer_link &peer = g_peer) : m_peer(peer) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    int32_t version() override { return interface_version; }
    int32_t send(xapi_in<mirn::netbuf> data) override
    {
        return !closed && m_peer.send('C', mirn::netbuf(data).to_string()) ? 0 : 1;
    }
    void destroy() override {}
    std::atomic<bool> closed{false};

private:
    peer_link &m_peer;
    std::atomic<int32_t> m_refs{0};
};

// A built-in plug-in's session with its own peer socket.
struct builtin_link {
    std::string name, path;
    peer_link peer;
    channel_transport transport{peer};
    mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> session;
    std::mutex lock;
    mirn_abi::refc_obj<plugin_abi::socket_sink> sink;
    bool bound = false;

    plugin_abi::session_plugin_ifc_v2 *v2() { return static_cast<plugin_abi::session_plugin_ifc_v2 *>(session.raw()); }
    // Links the channel once: attach, then opened.
    bool bind()
    {
        {
            std::lock_guard<std::mutex> l(lock);
            if (bound || !session)
                return false;
            bound = true;
        }
        mirn_abi::refc_obj<plugin_abi::socket_sink> s(v2()->attach_socket(&transport));
        {
            std::lock_guard<std::mutex> l(lock);
            sink = s;
        }
        if (s)
            s->opened();
        return true;
    }
    mirn_abi::refc_obj<plugin_abi::socket_sink> current_sink()
    {
        std::lock_guard<std::mutex> l(lock);
        return sink;
    }
};

std::vector<std::unique_ptr<builtin_link>> g_builtins;

builtin_link *builtin_named(const std::string &name)
{
    for (auto &b : g_builtins)
        if (b->name == name)
            return b.get();
    return nullptr;
}

class program final : public plugin_abi::session_program_ifc {
public:
    program(bool client, const options &o) : m_client(client), m_o(o) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    int32_t version() override { return interface_version; }
    plugin_abi::state_ifc *get_state(str_in path) override
    {
        plugin_abi::state_ifc *root = plugin::get_root_state();
        return path.str().empty() || !root ? root : root->child(path);
    }
    int32_t callback_manage(str_in name, plugin_abi::callback_ifc *handler, bool add) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        auto &list = m_callbacks[name.str()];
        for (auto it = list.begin(); it != list.end(); ++it)
            if (it->raw() == handler) {
                if (add)
                    return 1;
                list.erase(it);
                return 0;
            }
        if (!add)
            return 1;
        list.emplace_back(handler);
        return 0;
    }
    // Every handler of the name, in registration order, outside the lock.
    int32_t invoke_callback(str_in name, void *data) override
    {
        const std::string n = name.str();
        if (n == "rec.data" && data)
            m_recorded += mirn::netbuf(xapi_in<mirn::netbuf>{data}).size();
        if (n == "rec.init" && data) {
            mirn::netbuf b(xapi_in<mirn::netbuf>{data});
            try {
                long long cut = 0;
                std::string path;
                mirn_packet<long long>::pop(b, cut);
                mirn_packet<std::string>::pop(b, path);
                emit("rec_init", "\"path\":" + json_text(path));
            } catch (...) {
            }
        }
        std::vector<mirn_abi::refc_obj<plugin_abi::callback_ifc>> handlers;
        {
            std::lock_guard<std::mutex> l(m_lock);
            auto it = m_callbacks.find(n);
            if (it != m_callbacks.end())
                handlers = it->second;
        }
        for (auto &h : handlers)
            h->call(xapi_in<std::string>::from(&n), data);
        return 0;
    }
    // Binds a built-in plug-in's channel to its socket; the channel number
    // has no meaning here.
    int32_t connect_socket(const char *name, int32_t) override
    {
        builtin_link *b = name ? builtin_named(name) : nullptr;
        return b && b->bind() ? 0 : 1;
    }
    int32_t reserved_7() override { return 0; }
    int32_t is_client() override { return m_client; }
    int32_t is_desk() override { return !m_client; }
    int32_t reserved_text(str_out text) override
    {
        text.assign(std::string());
        return 0;
    }
    int32_t send_raw(xapi_in<mirn::netbuf> data) override
    {
        const std::string bytes = mirn::netbuf(data).to_string();
        if (builtin_link *b = builtin_named("sysinfo"); b && for_sysinfo(bytes))
            return !closed && b->peer.send('R', bytes) ? 0 : 1;
        return !closed && g_peer.send('R', bytes) ? 0 : 1;
    }
    // sysinfo's text command, or a packet ending in "remote_info".
    static bool for_sysinfo(const std::string &bytes)
    {
        if (bytes.rfind("remote_info", 0) == 0)
            return true;
        mirn::netbuf b = mirn::netbuf::from_string(bytes);
        try {
            std::string last;
            mirn_packet<std::string>::pop(b, last);
            return last == "remote_info";
        } catch (...) {
            return false;
        }
    }
    // a: the frame's path (a std::string), b and c: its size, d: the
    // decoder's input receiver; the frame carries one reference for the
    // caller.
    intptr_t frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t) override
    {
        if (m_o.frames.empty() || !a || b <= 0 || c <= 0 || b > 32767 || c > 32767)
            return 0;
        const std::string path = *reinterpret_cast<const std::string *>(a);
        // Only names of our own shape become file names.
        if (path.empty() || path.find_first_not_of("0123456789_") != std::string::npos)
            return 0;
        const std::string file = m_o.frames == "memory" ? std::string() : m_o.frames + "/" + path + ".png";
        auto count = std::make_shared<std::atomic<int>>(0);
        auto *f = new kvsc::synthetic::memory_frame(int32_t(b), int32_t(c), 4,
                                                    [path, file, count](const kvsc::synthetic::memory_frame &m) {
                                                        if (!file.empty())
                                                            kvsc::synthetic::write_png(file, m.pixels().data(),
                                                                                       m.width(), m.height(), m.width());
                                                        emit("presented", "\"path\":" + json_text(path) +
                                                                              ",\"count\":" +
                                                                              std::to_string(++*count));
                                                    });
        f->AddRef();
        emit("frame", "\"path\":" + json_text(path) + ",\"width\":" + std::to_string(b) +
                          ",\"height\":" + std::to_string(c));
        return reinterpret_cast<intptr_t>(static_cast<mirn_abi::image_frame_ifc *>(f));
    }
    intptr_t file_select(intptr_t, intptr_t, intptr_t, intptr_t) override { return 0; }
    int32_t chat_append(xapi_in<string_map> line) override
    {
        string_map m;
        line.make(m);
        emit("chat", "\"line\":" + json_map(m));
        mirn::netbuf b;
        mirn_packet<string_map>::push(b, m);
        const std::string name = "chat.append";
        return invoke_callback(xapi_in<std::string>::from(&name), b.get_ptr());
    }
    int32_t set_status(int32_t streaming, int32_t control, int32_t viewing) override
    {
        emit("status", "\"streaming\":" + std::to_string(streaming) + ",\"control\":" + std::to_string(control) +
                           ",\"viewing\":" + std::to_string(viewing));
        return 0;
    }
    int32_t get_instance(str_out directory) override
    {
        if (m_o.instance.empty())
            return 1;
        directory.assign(m_o.instance);
        return 0;
    }
    int32_t connect_file_save(str_in, str_out) override { return 1; }
    int32_t connect_file_clear() override
    {
        emit("connect_file_clear");
        return 0;
    }
    void socket_enable(const char *name, int32_t enable) override
    {
        emit("socket_enable", "\"name\":" + json_text(name ? name : "") + ",\"enable\":" + std::to_string(enable));
    }
    void get_session_broadcast(str_out value) override { value.assign(std::string()); }
    void get_this(str_out value) override { value.assign(std::string()); }
    int32_t connect_info_create(str_in directory, xapi_out<qeljson::element> record) override
    {
        const std::string folder = directory.str();
        emit("connect_info", "\"folder\":" + json_text(folder));
        if (folder.empty())
            return m_o.connect_state == "exists" ? 0 : 1;
        if (m_o.connect_record == "fail")
            return 1;
        element e;
        try {
            element::parse_json(e, m_o.connect_record.data(), m_o.connect_record.size());
        } catch (...) {
            return 1;
        }
        record.set(e);
        return 0;
    }
    int32_t daemon_package_file(str_out path) override
    {
        if (m_o.daemon_package == "none")
            return 1;
        path.assign(m_o.daemon_package);
        return 0;
    }
    void destroy() override {}

    std::atomic<bool> closed{false};
    std::atomic<long long> m_recorded{0};

private:
    bool m_client;
    const options &m_o;
    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    std::map<std::string, std::vector<mirn_abi::refc_obj<plugin_abi::callback_ifc>>> m_callbacks;
};

// The local user's answers, from the script.
class answers final : public plugin::state_callback_proxy {
public:
    explicit answers(const options &o) : m_o(o) {}
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &) override { return element(); }
    mirn::fut<element> handle_callback_ex(const std::string &name, const element &argument) override
    {
        mirn::fut<element> f;
        if (name == "streaming_request") {
            const std::string *request = argument.c_get("request_string") ? argument.c_get("request_string")->string_value() : nullptr;
            emit("consent", "\"request\":" + json_text(request ? *request : ""));
            if (m_o.consent == "fail") {
                f.set_exception(mirn::exception("no answer"));
            } else if (m_o.consent == "cancel") {
                element a;
                a["action"].make_string() = "cancel";
                f.set(a);
            } else if (m_o.consent.rfind("continue", 0) == 0) {
                element a;
                a["action"].make_string() = "continue";
                std::string rest = m_o.consent.size() > 9 ? m_o.consent.substr(9) : "";
                size_t pos = 0;
                while (pos < rest.size()) {
                    size_t amp = rest.find('&', pos);
                    if (amp == std::string::npos)
                        amp = rest.size();
                    const std::string kv = rest.substr(pos, amp - pos);
                    const size_t eq = kv.find('=');
                    if (eq != std::string::npos)
                        a[kv.substr(0, eq)].make_string() = kv.substr(eq + 1);
                    pos = amp + 1;
                }
                f.set(a);
            } else {
                f.set(element());
            }
        } else if (name == "req_control" || name == "req_control_f12") {
            emit("control_request");
            if (m_o.control == "ok") {
                element a;
                a["action"].make_string() = "ok";
                f.set(a);
            } else {
                std::lock_guard<std::mutex> l(m_lock);
                m_never.push_back(f);
            }
        }
        return f;
    }

private:
    const options &m_o;
    std::mutex m_lock;
    std::vector<mirn::fut<element>> m_never;
};

// "message.remote" on the root: to the peer, as a session host routes it
// to a peer that offers the call.
class remote_calls final : public plugin::state_callback_proxy {
public:
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &argument) override
    {
        const std::string text = argument.to_javascript();
        emit("remote_message", "\"message\":" + text);
        g_peer.send('M', text);
        return element();
    }
};

// Reports every change below "desktop" with its value.
class state_watch final : public plugin_abi::state_notify_ifc {
public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    void changed(xapi_in<std::string> path) override
    {
        try {
            const std::string key = "desktop" + path.str();
            // Whole objects only: not every element and member again.
            if (key.find('[') != std::string::npos || key.rfind("desktop.local", 0) == 0 ||
                key.find(".options.") != std::string::npos)
                return;
            element v;
            plugin::state(plugin::get_root_state()).state_get(key, v);
            emit("state", "\"key\":" + json_text(key) + ",\"value\":" + (v.is_null() ? "null" : v.to_javascript()));
        } catch (...) {
        }
    }

private:
    std::atomic<int32_t> m_refs{0};
};

// The local user's scripted answer to any state callback (--answer).
class scripted_answer final : public plugin::state_callback_proxy {
public:
    scripted_answer(std::string name, std::string answer) : m_name(std::move(name)), m_answer(std::move(answer)) {}
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &) override
    {
        emit("answered", "\"name\":" + json_text(m_name));
        if (m_answer == "fail")
            throw mirn::exception("no answer");
        element e;
        element::parse_json(e, m_answer.data(), m_answer.size());
        return e;
    }

private:
    std::string m_name, m_answer;
};

// Reports changes below "recording" and every chat line stored.
class builtin_watch final : public plugin_abi::state_notify_ifc {
public:
    explicit builtin_watch(std::string node) : m_node(std::move(node)) {}
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    void changed(xapi_in<std::string>) override
    {
        try {
            plugin::state root(plugin::get_root_state());
            if (m_node == "port_forward") {
                element rules;
                root.state_get("port_forward.rules", rules);
                const std::string text = rules.is_null() ? "null" : rules.to_javascript();
                std::lock_guard<std::mutex> l(m_lock);
                if (m_last["rules"] != text) {
                    m_last["rules"] = text;
                    emit("state", "\"key\":\"port_forward.rules\",\"value\":" + text);
                }
                return;
            }
            if (m_node == "chat") {
                element lines;
                root.state_get("chat.lines", lines);
                std::lock_guard<std::mutex> l(m_lock);
                const element::array_t *items = lines.array_value();
                for (size_t i = m_seen; items && i < items->size(); ++i) {
                    element shown = (*items)[i];
                    // The bytes as sent, shown as text.
                    if (const element *all = shown.c_get("text_all"); all && all->netbuf_value())
                        shown["text_all"].make_string() = all->netbuf_value()->to_string();
                    emit("chat_stored", "\"line\":" + shown.to_javascript());
                }
                if (items)
                    m_seen = items->size();
                return;
            }
            for (const char *key : {"destination", "destination_first", "released"}) {
                element v;
                root.state_get(m_node + "." + key, v);
                const std::string text = v.is_null() ? "null" : v.to_javascript();
                std::lock_guard<std::mutex> l(m_lock);
                if (m_last[key] != text) {
                    m_last[key] = text;
                    emit("state", "\"key\":" + json_text(m_node + "." + key) + ",\"value\":" + text);
                }
            }
        } catch (...) {
        }
    }

private:
    std::string m_node;
    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    size_t m_seen = 0;
    std::map<std::string, std::string> m_last;
};

// Reports every change below a node (whole values, not their parts); with
// leaves given, only the values of keys ending in one of them (a change
// deeper below such a key reports the key's whole value).
class subtree_watch final : public plugin_abi::state_notify_ifc {
public:
    explicit subtree_watch(std::string node, std::vector<std::string> leaves = {})
        : m_node(std::move(node)), m_leaves(std::move(leaves))
    {
    }
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override { return --m_refs; }
    void changed(xapi_in<std::string> path) override
    {
        try {
            std::string key = m_node + path.str();
            if (key.find('[') != std::string::npos)
                return;
            if (!m_leaves.empty()) {
                size_t end = std::string::npos;
                for (const std::string &leaf : m_leaves)
                    for (size_t at = key.find("." + leaf); at != std::string::npos; at = key.find("." + leaf, at + 1)) {
                        const size_t after = at + 1 + leaf.size();
                        if (after == key.size() || key[after] == '.')
                            end = std::min(end, after);
                    }
                if (end == std::string::npos)
                    return;
                key.resize(end);
            }
            element v;
            plugin::state(plugin::get_root_state()).state_get(key, v);
            std::string text = v.is_null() ? "null" : v.to_javascript();
            if (text.size() > 65536)
                text = "\"(long)\"";
            std::lock_guard<std::mutex> l(m_lock);
            if (!m_leaves.empty()) {
                // Only what changed: the other leaves' notices repeat it.
                if (m_last[key] == text)
                    return;
                m_last[key] = text;
            }
            emit("state", "\"key\":" + json_text(key) + ",\"value\":" + text);
        } catch (...) {
        }
    }

private:
    std::string m_node;
    std::vector<std::string> m_leaves;
    std::atomic<int32_t> m_refs{0};
    std::mutex m_lock;
    std::map<std::string, std::string> m_last;
};

// A main-stream message for sysinfo, as the session host hands it over.
void route_sysinfo_raw(plugin_abi::socket_sink *sink, const std::string &bytes)
{
    mirn::netbuf b = mirn::netbuf::from_string(bytes);
    if (bytes.rfind("remote_info", 0) == 0 || bytes.rfind("remote_inf_", 0) == 0) {
        mirn_packet<std::string>::push(b, std::string("init"));
    } else {
        std::string last;
        try {
            mirn_packet<std::string>::pop(b, last);
        } catch (...) {
        }
        if (last != "remote_info") {
            emit("dropped", "\"name\":\"sysinfo\",\"why\":\"not a sysinfo message\"");
            return;
        }
    }
    sink->command(b.get_ptr());
}

element string_object(const string_map &m)
{
    element e;
    e.make_object();
    for (const auto &[k, v] : m)
        e[k].make_string() = v;
    return e;
}

// The peer's raw sends, routed as the session host routes them: "fwd_cmd "
// + packet + target name, else the whole text as one packet string for the
// desktop.
void route_raw(plugin_abi::socket_sink *sink, const std::string &bytes)
{
    mirn::netbuf b;
    std::string target = "desktop";
    if (bytes.compare(0, 8, "fwd_cmd ") == 0) {
        b = mirn::netbuf::from_string(bytes.substr(8));
        try {
            mirn_packet<std::string>::pop(b, target);
        } catch (...) {
            emit("dropped", "\"why\":\"fwd_cmd without a target name\"");
            return;
        }
    } else {
        b = mirn::netbuf::from_string(bytes);
        mirn::packet_push_unsigned(b, bytes.size());
    }
    if (target != "desktop") {
        emit("dropped", "\"target\":" + json_text(target));
        return;
    }
    sink->command(b.get_ptr());
}

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    const options o = parse(argc, argv);
    if (!o.events.empty() && !(g_out = std::fopen(o.events.c_str(), "w")))
        fail("cannot write " + o.events);

    mirn::init *library = new mirn::init(nullptr);
    if (!o.log.empty()) {
        mirn::errlog::set_log_file(o.log);
        mirn::errlog::enable_errlog_stderr(false);
    }
    for (const auto &[name, path] : o.builtins) {
        auto b = std::make_unique<builtin_link>();
        b->name = name;
        b->path = path;
        g_builtins.push_back(std::move(b));
    }
    // Chat registers with the host's basic plug-ins, as in the session host.
    if (builtin_named("chat"))
        plugin::set_register_chat_plugin(&register_chat_plugin);
    for (const auto &[description, value] : o.flags) {
        flag::item_api *f = mirn_flag_init_system()->find(description.c_str());
        if (!f)
            fail("no such flag: " + description);
        f->set(false, value == "on");
    }
    qel_light::plugin_def::startup(library, false);
    if (builtin_named("recording"))
        register_recording_plugin();
    if (builtin_named("sysinfo"))
        register_sysinfo_plugin();
    if (builtin_named("file_transfer"))
        register_file_transfer_plugin();
    if (builtin_named("port_forward"))
        register_port_forward_plugin();
    plugin::state root(plugin::get_root_state());
    root.state_set("app_on.connect.desktop", string_object(o.app_on));
    for (const auto &[k, v] : o.states)
        root.state_set(k, v);

    plugin_abi::session_factory factory = nullptr;
    if (!o.plugin.empty()) {
        if (!plugin::load_static_path(o.plugin))
            fail("cannot load " + o.plugin);
        for (const auto &[name, f] : plugin::init_impl()->factories())
            if (name == "desktop")
                factory = f;
        if (!factory)
            fail("the plug-in registered no desktop");
    }
    // Permissions and settings as the host configuration gives them.
    for (const auto &[k, v] : o.permissions) {
        element e;
        e.make_string() = v;
        if (!root.state_settings_set(k, e, plugin_abi::settings_origin(1)))
            fail("cannot set " + k);
    }

    std::vector<mirn::refc_obj<scripted_answer>> scripted;
    for (const auto &[name, answer] : o.answers) {
        if (answer == "none")
            continue;
        mirn::refc_obj<scripted_answer> a(new scripted_answer(name, answer));
        a->state_init(root.raw());
        a->state_callback_add(name);
        scripted.push_back(a);
    }
    mirn::refc_obj<answers> gui;
    plugin::state desk(root.get_state_ifc("desktop").raw());
    if (o.consent != "none") {
        gui = mirn::refc_obj<answers>(new answers(o));
        gui->state_init(desk.raw());
        gui->state_callback_add("streaming_request");
        gui->state_callback_add("req_control");
        gui->state_callback_add("req_control_f12");
    }
    mirn::refc_obj<remote_calls> calls(new remote_calls);
    calls->state_init(root.raw());
    calls->state_callback_add("message.remote");
    state_watch watch;
    root.state_notify_add("desktop", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&watch), false);
    builtin_watch recording_watch("recording"), chat_watch("chat"), pf_watch("port_forward");
    root.state_notify_add("recording", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&recording_watch), false);
    root.state_notify_add("port_forward.rules", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&pf_watch), false);
    root.state_notify_add("chat", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&chat_watch), false);
    subtree_watch info_watch("sysinfo"), transfer_watch("file_transfer.run", {"options", "status"});
    if (builtin_named("sysinfo"))
        root.state_notify_add("sysinfo", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&info_watch), false);
    if (builtin_named("file_transfer"))
        root.state_notify_add("file_transfer.run", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&transfer_watch),
                              false);

    program host(o.side == "client", o);
    channel_transport transport;
    mirn_abi::refc_obj<plugin_abi::session_plugin_ifc> session;
    plugin_abi::session_plugin_ifc_v1 *v1 = nullptr;
    mirn_abi::refc_obj<plugin_abi::socket_sink> sink;
    if (factory) {
        session = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>(factory(&host));
        v1 = static_cast<plugin_abi::session_plugin_ifc_v1 *>(session.get());
        v1->set_remote_version(o.level);
        if (!g_peer.accept_on(o.socket_path))
            fail("no peer connection");
        emit("connected");
        sink = mirn_abi::refc_obj<plugin_abi::socket_sink>(v1->attach_socket(&transport));
        if (!sink)
            fail("the plug-in refused the channel");
    }

    // The built-in plug-ins: one peer per socket, then each session as the
    // host runs it (activation, levels, the channel linked).
    for (auto &b : g_builtins) {
        if (!b->peer.accept_on(b->path, b->name))
            fail("no peer connection for " + b->name);
        emit("connected", "\"name\":" + json_text(b->name));
    }
    for (auto &b : g_builtins) {
        plugin_abi::session_factory f = nullptr;
        for (const auto &[name, candidate] : plugin::init_impl()->factories())
            if (name == b->name)
                f = candidate;
        if (!f)
            fail(b->name + " is not registered");
        {
            std::lock_guard<std::mutex> l(b->lock);
            b->session = mirn_abi::refc_obj<plugin_abi::session_plugin_ifc>(f(&host));
        }
        if (b->v2()->version() >= 2)
            b->v2()->started();
        b->v2()->start();
        // A sysinfo peer below level 10 is not negotiated: its legacy text
        // binds the socket, which then knows no level.
        const bool legacy_sysinfo = b->name == "sysinfo" && o.level < 10;
        if (!legacy_sysinfo && !b->v2()->set_remote_version(o.level))
            fail(b->name + " refused the level");
        b->bind();
    }

    std::atomic<int> running{int(g_builtins.size()) + (factory ? 1 : 0)};
    auto one_done = [&running] {
        if (--running == 0)
            platform::runloop::stop_main();
    };
    std::vector<std::thread> readers;
    if (factory)
        readers.emplace_back([&] {
            sink->opened();
            char kind;
            std::string bytes;
            while (g_peer.receive(kind, bytes)) {
                if (kind == 'C') {
                    mirn::netbuf b = mirn::netbuf::from_string(bytes);
                    sink->received(b.get_ptr());
                } else if (kind == 'R') {
                    route_raw(sink.raw(), bytes);
                } else if (kind == 'X') {
                    break;
                }
            }
            transport.closed = true;
            sink->closed();
            emit("closed");
            one_done();
        });
    for (auto &b : g_builtins)
        readers.emplace_back([&one_done, link = b.get()] {
            char kind;
            std::string bytes;
            while (link->peer.receive(kind, bytes)) {
                if (kind == 'C') {
                    if (auto s = link->current_sink()) {
                        mirn::netbuf nb = mirn::netbuf::from_string(bytes);
                        s->received(nb.get_ptr());
                    }
                } else if (kind == 'X') {
                    break;
                } else if (kind == 'R' && link->name == "sysinfo") {
                    if (auto s = link->current_sink())
                        route_sysinfo_raw(s.raw(), bytes);
                } else {
                    emit("dropped", "\"name\":" + json_text(link->name) + ",\"kind\":" + json_text(std::string(1, kind)));
                }
            }
            link->transport.closed = true;
            if (auto s = link->current_sink())
                s->closed();
            emit("closed", "\"name\":" + json_text(link->name));
            one_done();
        });
    // The viewer GUI's calls, from standard input; the thread ends with it.
    std::thread([] {
        char line[65536];
        while (std::fgets(line, sizeof line, stdin)) {
            std::string l(line);
            while (!l.empty() && (l.back() == '\n' || l.back() == '\r'))
                l.pop_back();
            if (l.rfind("call ", 0) != 0)
                continue;
            const size_t p1 = l.find(' ', 5), p2 = p1 == std::string::npos ? p1 : l.find(' ', p1 + 1);
            if (p2 == std::string::npos) {
                emit("called", "\"error\":\"expected call PATH NAME JSON\"");
                continue;
            }
            const std::string path = l.substr(5, p1 - 5), name = l.substr(p1 + 1, p2 - p1 - 1), json = l.substr(p2 + 1);
            const std::string head = "\"path\":" + json_text(path) + ",\"name\":" + json_text(name);
            try {
                element arg;
                if (json.find_first_not_of(' ') != std::string::npos)
                    element::parse_json(arg, json.data(), json.size());
                plugin::state node(plugin::state(plugin::get_root_state()).get_state_ifc(path).raw());
                const element answer = node.state_callback_invoke(name, arg, false).sync(30000, true);
                emit("called", head + ",\"result\":" + (answer.is_null() ? "null" : answer.to_javascript()));
            } catch (const std::exception &e) {
                emit("called", head + ",\"error\":" + json_text(e.what()));
            }
        }
    }).detach();
    platform::runloop::run_main();
    for (std::thread &t : readers)
        t.join();
    host.closed = true;
    if (v1) {
        sink.reset();
        v1->close();
        session.reset();
    }
    for (auto &b : g_builtins) {
        {
            std::lock_guard<std::mutex> l(b->lock);
            b->sink.reset();
        }
        b->v2()->close();
        std::lock_guard<std::mutex> l(b->lock);
        b->session.reset();
    }
    root.state_notify_del("desktop", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&watch));
    root.state_notify_del("recording", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&recording_watch));
    root.state_notify_del("port_forward.rules", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&pf_watch));
    root.state_notify_del("chat", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&chat_watch));
    if (builtin_named("sysinfo"))
        root.state_notify_del("sysinfo", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&info_watch));
    if (builtin_named("file_transfer"))
        root.state_notify_del("file_transfer.run", mirn_abi::refc_obj<plugin_abi::state_notify_ifc>(&transfer_watch));
    if (gui)
        gui->state_callback_clear();
    calls->state_callback_clear();
    for (auto &a : scripted)
        a->state_callback_clear();

    // The streams and the recorders end on their own threads; the counters
    // tell when.
    element counters;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        counters = plugin::init_impl()->counters();
        bool zero = true;
        for (const char *name : {"desktop_socket_count", "desktop_kvsc_trans_count", "desktop_socket_options_count",
                                 "desktop_session_count", "recording_socket_count", "recording_session_count",
                                 "recording_options_count", "recording_remote_host_notify_count",
                                 "chat_common_count", "chat_socket_count", "chat_session_count",
                                 "chat_options_count", "sysinfo_socket_count", "sysinfo_session_count",
                                 "file_transfer_socket_count", "file_transfer_options_count",
                                 "file_transfer_session_count", "transfer_impl_count",
                                 "port_forward_socket_count", "port_forward_session_count",
                                 "port_forward_common_counter", "port_forward_connection_counter",
                                 "port_forward_connector_counter"})
            if (const element *c = counters.c_get(name); c && c->number_value() && *c->number_value() != 0)
                zero = false;
        // Recordings are written out before the end.
        if (qel_recording::live_recorders() != 0)
            zero = false;
        if (zero || std::chrono::steady_clock::now() > end)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    emit("recorded", "\"bytes\":" + std::to_string(host.m_recorded.load()));
    emit("counters", "\"counters\":" + counters.to_javascript());
    g_peer.shut();
    for (auto &b : g_builtins)
        b->peer.shut();
    std::fflush(g_out);
    // The library is never shut down; leave without running static
    // destructors under threads that may still be winding down.
    std::_Exit(0);
}
