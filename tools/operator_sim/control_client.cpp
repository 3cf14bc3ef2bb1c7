// The control-client and remote-computer modes (control_client.h).
//
// Usage: operator_sim --control --port=P --root=DIR --certs=DIR
//          [--host=127.0.0.1] [--grid="Grid One"] [--user=operator]
//          [--modules=1-9] [--password-file=PATH] [--knobs=K,...] [--verbose]
//        operator_sim --remote-computer --uid=UID [the same options]
//          [--on-connect=password,getcode,...]
//   --certs          the folder of make_relay_certs.py; its v1.pem is pinned
//   --user           our "login" user: the relay tells it as co_id
//   --modules        our module list (the relay tells it as client_version)
//   --password-file  lines "global <pw>", "conn <pw>", "one <index> <pw>";
//                    refused unless a regular file of ours with no rights
//                    for others (0600)
//   --knobs          wrong-answer: a challenge is answered with a wrong
//                    digest; bad-one-index: with the one-time password of
//                    the index after the one asked for
//   --on-connect     remote-computer mode: the to-client replies sent for
//                    every "connect", in order (default "password")
//
// Input lines, control-client mode (uid = the computer's id at the relay):
//   secret global|conn <pw>  |  secret one <index> <pw>
//   connect <uid> password|conn|one|consent|native [mac=M] [scope=S]
//           [notify=N] [wait] [consent text ...]
//       "connect" on that road; a "password" challenge that comes back is
//       answered once with MD5(challenge + MD5(password)) for the password
//       roads (one: the password of the index asked for)
//   connect_continue <uid> <session> [option ...]
//   code <uid> <code> [session name|-] [client argument ...]
//       the client arguments joined by blanks, as the client's text
//   disconnect <uid> [reply]   (reply: ask for "disconnect" back)
//   auth <uid> password|conn|one|consent|native [scope]
//       rpc2 "auth"; a "password" refusal is answered once as above
//   rpc2 <uid> <command> [hex of the arguments]
//   send <uid> <command> [string ...]   any message, strings pushed in order
// Remote-computer mode:
//   reply <peer> password | getcode | send_start [result] | connect_info
//         [wait] [consent] | disabled | message <text> | status <text> |
//         disconnect | proto_info [member ...]
//
// Output, one JSON object a line, "event" first:
//   {"event":"ready"}                          the channel is open
//   {"event":"reply","kind":"ok","command":"login"}   the relay's answers
//   {"event":"password","peer":P,"challenge":{...},"answered":true}
//       (a challenge's "chmd5" in hex)
//   {"event":"getcode","peer":P}   {"event":"send_start","peer":P,"result":R}
//   {"event":"connect_info","peer":P,"list":[...],"wait_options":b,
//    "consent_pending":b}
//   {"event":"disabled","peer":P}  {"event":"message"|"status","peer":P,
//    "text":T,"args":[...]}   {"event":"disconnect","peer":P}
//   {"event":"proto_info","peer":P,"members":[...]}
//   {"event":"data","peer":P,"command":C}      any other message
//   {"event":"request","id":n,"peer":P,"command":C,"info":{...}}
//       remote-computer mode: an "rpc2" request (never answered)
//   {"event":"client","peer":P,"command":C,"info":{...},"fields":{...}}
//       remote-computer mode: a client's message (fields: the
//       authentication map of "connect", "chmd5" in hex)
//   {"event":"rpc2","id":n,"command":C,"status":s,"refusal":"password",
//    "challenge":{...}} (or "message" with "text", or "disabled"; a success
//    or another failure has "payload" in hex)
//   {"event":"error","text":...} {"event":"bad-input","text":...}
#include "control_client.h"

#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/base64.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/connection_def.h>
#include <mirn-rpt/relay/key_cs.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace operator_sim {

namespace {

using mirn::netbuf;
using mirn::object;
using string_map = std::map<std::string, std::string>;

peer_io g_io;
std::map<std::string, std::string> g_args;
std::string arg(const std::string &name, const std::string &fallback = "")
{
    auto it = g_args.find(name);
    return it == g_args.end() ? fallback : it->second;
}
bool knob(const std::string &name)
{
    const std::string list = "," + arg("knobs") + ",";
    return list.find("," + name + ",") != std::string::npos;
}

std::string unhex(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += char(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string json_map(const string_map &m, bool binary_chmd5 = true)
{
    std::string out = "{";
    for (const auto &[k, v] : m)
        out += (out.size() > 1 ? "," : "") + g_io.json_text(k) + ":" +
               g_io.json_text(binary_chmd5 && k == "chmd5" ? xstd::hexcode(v) : v);
    return out + "}";
}

template <class C>
std::string json_list(const C &items)
{
    std::string out = "[";
    for (const std::string &s : items)
        out += (out.size() > 1 ? "," : "") + g_io.json_text(s);
    return out + "]";
}

std::string field(const std::string &name, const std::string &json) { return g_io.json_text(name) + ":" + json; }

// The passwords, by road; never printed.
struct secrets_t {
    std::string global, conn;
    std::map<long, std::string> one;
};

// A challenge we answer once: the road and the fields to send again.
struct pending_t {
    std::string road;
    string_map fields;
    std::string scope;
    bool wait = false;
    bool answered = false;
};

class control_sink;

struct state_t {
    std::mutex m;
    secrets_t secrets;
    std::map<std::string, pending_t> connects;     // by computer uid
    std::map<uint64_t, std::string> rpc2_commands; // by request id
    std::map<uint64_t, std::function<void(int64_t, const std::string &)>> rpc2_replies;
    uint64_t next_id = 1;
    std::vector<std::string> on_connect;
};
state_t g_state;

std::map<std::string, control_command> &commands()
{
    static std::map<std::string, control_command> table;
    return table;
}

object<mirn::rptMux> g_mux;
std::atomic<long long> g_channel{-1};

void send_packet(const std::string &packet)
{
    netbuf p = netbuf::from_string(packet);
    object<mirn::rptMux> mux = g_mux;
    if (mux.raw())
        mux->send(g_channel.load(), mirn::packetize(p), false);
}

template <class T>
void push(std::string &p, const T &v)
{
    mirn_packet<T>::push(p, v);
}

void request(const std::string &command, const std::function<void(std::string &)> &fill)
{
    std::string p;
    fill(p);
    push(p, command);
    send_packet(p);
}

// The digest a password road answers with, or "" without the secret.
std::string answer_for(const std::string &road, const string_map &challenge)
{
    std::lock_guard lock(g_state.m);
    std::string secret;
    if (road == "password") {
        secret = g_state.secrets.global;
    } else if (road == "conn") {
        secret = g_state.secrets.conn;
    } else if (road == "one") {
        auto at = challenge.find("chmd5_one");
        long index = at == challenge.end() ? -1 : std::atol(at->second.c_str());
        if (knob("bad-one-index"))
            ++index;
        auto it = g_state.secrets.one.find(index);
        if (it != g_state.secrets.one.end())
            secret = it->second;
    }
    auto c = challenge.find("chmd5");
    if (secret.empty() || c == challenge.end())
        return std::string();
    std::string digest = mirn::get_md5(c->second + mirn::get_md5(secret));
    if (knob("wrong-answer"))
        digest[0] = char(digest[0] ^ 0x55);
    return digest;
}

// The authentication map a road starts with.
string_map road_fields(const std::string &road, const std::string &text)
{
    if (road == "one")
        return {{"chmd5_one", "1"}};
    if (road == "consent")
        return {{"user_consent", text}};
    if (road == "native")
        return {{"native_only", "1"}};
    return {};
}

bool password_road(const std::string &road) { return road == "password" || road == "conn" || road == "one"; }

std::string connect_body(const pending_t &c)
{
    std::string p;
    push(p, c.wait);
    push(p, c.scope);
    push(p, arg("modules", "1-9"));
    push(p, c.fields);
    push(p, std::string("connect"));
    return p;
}

std::string auth_arguments(const pending_t &a)
{
    std::string p;
    push(p, a.scope);
    push(p, arg("modules", "1-9"));
    push(p, a.fields);
    return p;
}

// A refusal packet (a failure's "jox_rpc_error#" text decoded), as JSON
// members; the challenge it carries, if any.
std::string refusal_members(std::string packet, string_map *challenge)
{
    std::string kind;
    mirn_packet<std::string>::pop(packet, kind);
    std::string out = field("refusal", g_io.json_text(kind));
    if (kind == "password") {
        mirn_packet<string_map>::pop(packet, *challenge);
        out += "," + field("challenge", json_map(*challenge));
    } else if (kind == "message") {
        std::string text;
        mirn_packet<std::string>::pop(packet, text);
        out += "," + field("text", g_io.json_text(text));
    }
    return out;
}

void on_rpc2_reply(std::string packet)
{
    uint64_t id = 0;
    int64_t status = 0;
    mirn_packet<uint64_t>::pop(packet, id);
    mirn_packet<int64_t>::pop(packet, status);
    std::string command;
    std::function<void(int64_t, const std::string &)> hook;
    {
        std::lock_guard lock(g_state.m);
        command = g_state.rpc2_commands[id];
        g_state.rpc2_commands.erase(id);
        auto h = g_state.rpc2_replies.find(id);
        if (h != g_state.rpc2_replies.end()) {
            hook = h->second;
            g_state.rpc2_replies.erase(h);
        }
    }
    std::string members = field("id", std::to_string(id)) + "," + field("command", g_io.json_text(command)) + "," +
                          field("status", std::to_string(status));
    string_map challenge;
    bool refused = false;
    if (status == 1) {
        try {
            std::string copy = packet, text;
            mirn_packet<std::string>::pop(copy, text);
            const std::string prefix = "jox_rpc_error#";
            if (copy.empty() && text.compare(0, prefix.size(), prefix) == 0) {
                std::string refusal = text.substr(prefix.size());
                xstd::decode_base64(refusal);
                members += "," + refusal_members(refusal, &challenge);
                refused = true;
            }
        } catch (std::exception &) {
            refused = false;
        }
    }
    if (!refused)
        members += "," + field("payload", g_io.json_text(xstd::hexcode(packet)));
    g_io.say("rpc2", members);
    // After the event: an answer it sends is the next line's business.
    if (hook)
        hook(status, packet);
}

// A computer's message to us, its client.
void from_computer(const std::string &peer, std::string body)
{
    std::string command;
    mirn_packet<std::string>::pop(body, command);
    const std::string who = field("peer", g_io.json_text(peer));
    if (command == "password") {
        string_map challenge;
        mirn_packet<string_map>::pop(body, challenge);
        pending_t c;
        bool have = false;
        {
            std::lock_guard lock(g_state.m);
            auto it = g_state.connects.find(peer);
            if (it != g_state.connects.end() && !it->second.answered && password_road(it->second.road)) {
                c = it->second;
                have = true;
            }
        }
        std::string answer = have ? answer_for(c.road, challenge) : std::string();
        g_io.say("password", who + "," + field("challenge", json_map(challenge)) + "," +
                                 field("answered", answer.empty() ? "false" : "true"));
        if (!answer.empty()) {
            c.fields["chmd5"] = answer;
            c.answered = true;
            {
                std::lock_guard lock(g_state.m);
                g_state.connects[peer] = c;
            }
            request("data_2_srv", [&](std::string &p) {
                push(p, netbuf());
                push(p, netbuf::from_string(connect_body(c)));
                push(p, peer);
            });
        }
    } else if (command == "getcode" || command == "disabled" || command == "disconnect" ||
               command == "notify_show") {
        g_io.say(command, who);
    } else if (command == "send_start") {
        std::string result;
        if (!body.empty())
            mirn_packet<std::string>::pop(body, result);
        g_io.say("send_start", who + "," + field("result", g_io.json_text(result)));
    } else if (command == "connect_info") {
        std::vector<string_map> list;
        bool wait = false, consent = false;
        if (!body.empty())
            mirn_packet<std::vector<string_map>>::pop(body, list);
        if (!body.empty())
            mirn_packet<bool>::pop(body, wait);
        if (!body.empty())
            mirn_packet<bool>::pop(body, consent);
        std::string maps = "[";
        for (const string_map &m : list)
            maps += (maps.size() > 1 ? "," : "") + json_map(m, false);
        g_io.say("connect_info", who + "," + field("list", maps + "]") + "," +
                                     field("wait_options", wait ? "true" : "false") + "," +
                                     field("consent_pending", consent ? "true" : "false"));
    } else if (command == "message" || command == "status") {
        std::string text;
        std::vector<std::string> list;
        mirn_packet<std::string>::pop(body, text);
        // A refusal of "connect" ends with a false where a list may be.
        try {
            if (!body.empty())
                mirn_packet<std::vector<std::string>>::pop(body, list);
        } catch (std::exception &) {
            list.clear();
        }
        g_io.say(command, who + "," + field("text", g_io.json_text(text)) + "," + field("args", json_list(list)));
    } else if (command == "proto_info") {
        std::set<std::string> members;
        mirn_packet<std::set<std::string>>::pop(body, members);
        g_io.say("proto_info", who + "," + field("members", json_list(members)));
    } else {
        g_io.say("data", who + "," + field("command", g_io.json_text(command)));
    }
}

// The to-client reply `words` (from "reply" or --on-connect) for `peer`.
void send_reply(const std::string &peer, const std::vector<std::string> &words)
{
    const std::string &what = words.at(0);
    std::string p;
    if (what == "password") {
        push(p, true);
        push(p, string_map{{"chmd5", mirn::get_challenge(16)}, {"chmd5_conn", "true"}});
    } else if (what == "send_start") {
        push(p, words.size() > 1 ? words[1] : std::string("ok"));
    } else if (what == "connect_info") {
        bool wait = false, consent = false;
        for (size_t i = 1; i < words.size(); ++i) {
            wait = wait || words[i] == "wait";
            consent = consent || words[i] == "consent";
        }
        push(p, consent);
        push(p, wait);
        push(p, std::vector<string_map>());
    } else if (what == "message" || what == "status") {
        std::string text;
        for (size_t i = 1; i < words.size(); ++i)
            text += (i > 1 ? " " : "") + words[i];
        push(p, text);
    } else if (what == "proto_info") {
        push(p, std::set<std::string>(words.begin() + 1, words.end()));
    } else if (what != "getcode" && what != "disabled" && what != "disconnect") {
        throw std::runtime_error("unknown reply " + what);
    }
    push(p, what);
    request("data_2_cli", [&](std::string &out) {
        push(out, netbuf());
        push(out, netbuf::from_string(p));
        push(out, peer);
    });
}

// A client's message to us, the remote computer.
void from_client(const std::string &peer, std::string body, const string_map &info)
{
    std::string command;
    mirn_packet<std::string>::pop(body, command);
    string_map fields;
    if (command == "connect") {
        try {
            mirn_packet<string_map>::pop(body, fields);
        } catch (std::exception &) {
            fields.clear();
        }
    }
    g_io.say("client", field("peer", g_io.json_text(peer)) + "," + field("command", g_io.json_text(command)) +
                           "," + field("info", json_map(info, false)) + "," + field("fields", json_map(fields)));
    if (command != "connect")
        return;
    std::vector<std::string> replies;
    {
        std::lock_guard lock(g_state.m);
        replies = g_state.on_connect;
    }
    for (const std::string &r : replies) {
        std::vector<std::string> words;
        std::istringstream in(r);
        for (std::string w; std::getline(in, w, ':');)
            words.push_back(w);
        if (!words.empty())
            send_reply(peer, words);
    }
}

void dispatch(std::string packet)
{
    std::string kind;
    mirn_packet<std::string>::pop(packet, kind);
    if (kind == "data") {
        bool client = false;
        std::string peer;
        netbuf body, info_buf;
        mirn_packet<bool>::pop(packet, client);
        mirn_packet<std::string>::pop(packet, peer);
        mirn_packet<netbuf>::pop(packet, body);
        string_map info;
        if (!packet.empty()) {
            mirn_packet<netbuf>::pop(packet, info_buf);
            std::string i = info_buf.to_string();
            if (!i.empty())
                mirn_packet<string_map>::pop(i, info);
        }
        if (client)
            from_client(peer, body.to_string(), info);
        else
            from_computer(peer, body.to_string());
    } else if (kind == "rpc2" && !arg("remote-computer").empty()) {
        // A request to us as a computer: shown, never answered.
        uint64_t id = 0;
        std::string stream, command;
        string_map info;
        mirn_packet<uint64_t>::pop(packet, id);
        mirn_packet<std::string>::pop(packet, stream);
        mirn_packet<string_map>::pop(packet, info);
        mirn_packet<std::string>::pop(packet, command);
        g_io.say("request", field("id", std::to_string(id)) + "," + field("peer", g_io.json_text(stream)) + "," +
                                field("command", g_io.json_text(command)) + "," + field("info", json_map(info, false)));
    } else if (kind == "rpc2") {
        on_rpc2_reply(packet);
    } else if (kind == "ok" || kind == "error" || kind == "notify") {
        std::string command;
        mirn_packet<std::string>::pop(packet, command);
        g_io.say("reply", field("kind", g_io.json_text(kind)) + "," + field("command", g_io.json_text(command)));
    } else {
        g_io.say("data", field("kind", g_io.json_text(kind)));
    }
}

class control_sink : public mirn::rptMuxSink {
public:
    const std::string &obj_tag() override { return m_tag; }
    void queue_empty() override {}
    void broken() override { g_io.say("broken", ""); }
    void received(long long channel, netbuf &data) override
    {
        if (channel != g_channel.load())
            return;
        m_buffer.append(data);
        netbuf packet;
        while (mirn::depacketize(&m_buffer, packet)) {
            try {
                dispatch(packet.to_string());
            } catch (std::exception &e) {
                // A packet we cannot read is shown; the channel goes on.
                g_io.say("error", field("text", g_io.json_text(e.what())));
            }
            packet = netbuf();
        }
    }
    void channel_error(long long, std::string text) override
    {
        g_io.say("error", field("text", g_io.json_text(text)));
    }
    void channel_closed(long long) override { g_io.say("closed", ""); }
    void pong(const netbuf &) override {}
    void frame_received(int, long long) override {}
    void service_address(const std::string &, const std::string &, int &) override {}

private:
    std::string m_tag = "operator_control";
    netbuf m_buffer;
};

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One "secret ..." line's words (after the word "secret").
void set_secret(const std::vector<std::string> &w, size_t from)
{
    std::lock_guard lock(g_state.m);
    if (w.size() == from + 2 && w[from] == "global")
        g_state.secrets.global = w[from + 1];
    else if (w.size() == from + 2 && w[from] == "conn")
        g_state.secrets.conn = w[from + 1];
    else if (w.size() == from + 3 && w[from] == "one")
        g_state.secrets.one[std::atol(w[from + 1].c_str())] = w[from + 2];
    else
        throw std::runtime_error("secret: global|conn <pw> or one <index> <pw>");
}

std::vector<std::string> split_words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Only an owner-only regular file of ours may hold passwords.
bool load_password_file(const std::string &path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077)) {
        g_io.say("error", field("text", g_io.json_text("the password file must be our own 0600 file")));
        return false;
    }
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> w = split_words(line);
        if (!w.empty())
            set_secret(w, 0);
    }
    return true;
}

std::string uid_of(const std::vector<std::string> &w)
{
    if (w.size() < 2)
        throw std::runtime_error(w[0] + ": the computer's uid is missing");
    return w[1];
}

void builtin_commands()
{
    add_control_command("secret", [](const std::vector<std::string> &w, const std::string &) { set_secret(w, 1); });
    add_control_command("connect", [](const std::vector<std::string> &w, const std::string &) {
        if (w.size() < 3)
            throw std::runtime_error("connect <uid> <road> ...");
        pending_t c;
        c.road = w[2];
        std::string text, mac, notify;
        size_t i = 3;
        for (; i < w.size(); ++i) {
            if (w[i].compare(0, 4, "mac=") == 0)
                mac = w[i].substr(4);
            else if (w[i].compare(0, 6, "scope=") == 0)
                c.scope = w[i].substr(6);
            else if (w[i].compare(0, 7, "notify=") == 0)
                notify = w[i].substr(7);
            else if (w[i] == "wait")
                c.wait = true;
            else
                break;
        }
        for (; i < w.size(); ++i)
            text += (text.empty() ? "" : " ") + w[i];
        c.fields = road_fields(c.road, text);
        if (!mac.empty())
            c.fields["filter_MAC"] = mac;
        if (!notify.empty())
            c.fields["notify_message"] = notify;
        {
            std::lock_guard lock(g_state.m);
            g_state.connects[w[1]] = c;
        }
        control_send(w[1], connect_body(c));
    });
    add_control_command("connect_continue", [](const std::vector<std::string> &w, const std::string &) {
        if (w.size() < 3)
            throw std::runtime_error("connect_continue <uid> <session> [option ...]");
        std::string p;
        push(p, std::set<std::string>(w.begin() + 3, w.end()));
        push(p, w[2]);
        push(p, std::string("connect_continue"));
        control_send(w[1], p);
    });
    add_control_command("code", [](const std::vector<std::string> &w, const std::string &) {
        if (w.size() < 3)
            throw std::runtime_error("code <uid> <code> [session name]");
        const std::string session = w.size() > 3 && w[3] != "-" ? w[3] : std::string();
        std::string client_args;
        for (size_t i = 4; i < w.size(); ++i)
            client_args += (i > 4 ? " " : "") + w[i];
        std::string p;
        push(p, std::string());          // not used
        push(p, std::string());          // session choice
        push(p, client_args);            // client_args
        push(p, session);                // session name
        push(p, std::string());          // client_args_old
        push(p, false);                  // use_program
        push(p, std::string());          // client_link
        push(p, w[2]);                   // session code
        push(p, std::string("code"));
        control_send(w[1], p);
    });
    add_control_command("disconnect", [](const std::vector<std::string> &w, const std::string &) {
        std::string p;
        push(p, w.size() > 2 && w[2] == "reply");
        push(p, std::string("disconnect"));
        control_send(uid_of(w), p);
    });
    add_control_command("auth", [](const std::vector<std::string> &w, const std::string &) {
        if (w.size() < 3)
            throw std::runtime_error("auth <uid> <road> [scope]");
        pending_t a;
        a.road = w[2];
        a.scope = w.size() > 3 ? w[3] : std::string();
        a.fields = road_fields(a.road, "");
        const std::string uid = w[1];
        // A "password" refusal is answered once, as a new request.
        auto again = std::make_shared<std::function<void(pending_t)>>();
        *again = [uid, again](pending_t current) {
            control_rpc2(uid, "auth", auth_arguments(current), [again, current](int64_t status, const std::string &payload) {
                if (status != 1 || current.answered || !password_road(current.road))
                    return;
                try {
                    std::string copy = payload, text;
                    mirn_packet<std::string>::pop(copy, text);
                    const std::string prefix = "jox_rpc_error#";
                    if (text.compare(0, prefix.size(), prefix) != 0)
                        return;
                    std::string refusal = text.substr(prefix.size()), kind;
                    xstd::decode_base64(refusal);
                    mirn_packet<std::string>::pop(refusal, kind);
                    if (kind != "password")
                        return;
                    string_map challenge;
                    mirn_packet<string_map>::pop(refusal, challenge);
                    const std::string answer = answer_for(current.road, challenge);
                    if (answer.empty())
                        return;
                    pending_t next = current;
                    next.fields["chmd5"] = answer;
                    next.answered = true;
                    (*again)(next);
                } catch (std::exception &) {
                    // Not a refusal we read: shown as it is.
                }
            });
        };
        (*again)(a);
    });
    add_control_command("rpc2", [](const std::vector<std::string> &w, const std::string &) {
        if (w.size() < 3)
            throw std::runtime_error("rpc2 <uid> <command> [hex]");
        control_rpc2(w[1], w[2], w.size() > 3 ? unhex(w[3]) : std::string());
    });
    add_control_command("send", [](const std::vector<std::string> &w, const std::string &) {
        if (w.size() < 3)
            throw std::runtime_error("send <uid> <command> [string ...]");
        std::string p;
        for (size_t i = w.size() - 1; i >= 3; --i)
            push(p, w[i]);
        push(p, w[2]);
        control_send(w[1], p);
    });
    add_control_command("reply", [](const std::vector<std::string> &w, const std::string &) {
        if (w.size() < 3)
            throw std::runtime_error("reply <peer> <what> ...");
        send_reply(w[1], std::vector<std::string>(w.begin() + 2, w.end()));
    });
}

} // namespace

void add_control_command(const std::string &name, control_command command)
{
    commands()[name] = std::move(command);
}

void control_send(const std::string &uid, const std::string &body)
{
    const bool remote = !arg("remote-computer").empty();
    request(remote ? "data_2_cli" : "data_2_srv", [&](std::string &p) {
        push(p, netbuf());
        push(p, netbuf::from_string(body));
        push(p, uid);
    });
}

uint64_t control_rpc2(const std::string &uid, const std::string &command, const std::string &arguments,
                      std::function<void(int64_t, const std::string &)> on_reply)
{
    uint64_t id = 0;
    {
        std::lock_guard lock(g_state.m);
        id = g_state.next_id++;
        g_state.rpc2_commands[id] = command;
        if (on_reply)
            g_state.rpc2_replies[id] = std::move(on_reply);
    }
    std::string p = arguments;
    push(p, command);
    push(p, id);
    push(p, uid);
    push(p, std::string("rpc2_to"));
    send_packet(p);
    return id;
}

void control_say(const std::string &event, const std::string &members) { g_io.say(event, members); }
std::string control_json(const std::string &bytes) { return g_io.json_text(bytes); }

int control_main(const std::map<std::string, std::string> &args, peer_io io)
{
    g_args = args;
    g_io = std::move(io);
    const bool remote = !arg("remote-computer").empty();
    if (arg("port").empty() || arg("root").empty() || arg("certs").empty() || (remote && arg("uid").empty())) {
        std::fprintf(stderr, "usage: operator_sim --control|--remote-computer --uid=UID --port=P --root=DIR "
                             "--certs=DIR [options]\n");
        return 2;
    }
    setenv("QEL_SYSTEM_ROOT", arg("root").c_str(), 1);
    setenv("HOME", arg("root").c_str(), 1);
    static mirn::init library(nullptr);
    if (!arg("verbose").empty()) {
        mirn::errlog::set_vlevel(9);
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            std::fwrite(line, 1, n, stderr);
            std::fputc('\n', stderr);
            return 1;
        });
    }
    builtin_commands();
    {
        std::istringstream in(arg("on-connect", "password"));
        for (std::string r; std::getline(in, r, ',');)
            if (!r.empty())
                g_state.on_connect.push_back(r);
    }
    if (!arg("password-file").empty() && !load_password_file(arg("password-file")))
        return 2;

    const std::string grid = arg("grid", "Grid One");
    try {
        mirn::connection_def("", grid, "", xstd::user).set_grid_setting("key_cs", read_file(arg("certs") + "/v1.pem"));
        object<mirn::rptMuxSink> sink(new control_sink);
        g_mux = object<mirn::rptMux>(new mirn::rptMux(sink, "relay.test", "relay.test", "", "", 1, "Qel Ondurix"));
        g_mux->pin_policy = [] { return mirn::key_cs_policy(); };
        std::string last;
        mirn::AutoTransport at({{"connect", arg("host", "127.0.0.1") + ":" + arg("port")}, {"noreadopt", "1"},
                                {"force", "direct"}},
                               last, {}, "operator_control");
        object<rptTransport> tr = at.get_next(object<rptTransportSink>(g_mux), false, 10, nullptr, nullptr, nullptr);
        if (!tr.raw())
            throw std::runtime_error("no transport to the relay");
        g_mux->start_and_wait(tr, 10, mirn::at_ssl_internal);
        g_mux->open_channel("QEL_JOX", true, [](int64_t channel) { g_channel = channel; });
    } catch (std::exception &e) {
        g_io.say("error", field("text", g_io.json_text(e.what())));
        return 1;
    }
    request("login", [&](std::string &p) {
        push(p, std::string("pw"));
        push(p, arg("user", "operator"));
        push(p, std::string("relay.test"));
    });
    request("protocol", [&](std::string &p) {
        push(p, std::string("linux"));
        push(p, std::string("1.0"));
        push(p, arg("modules", "1-9"));
        push(p, std::string("1-24"));
    });
    if (remote)
        request("register", [&](std::string &p) {
            push(p, false);
            push(p, std::set<std::string>());
            push(p, true);
            push(p, string_map{{"name", "remote"}});
            push(p, arg("uid"));
        });
    g_io.say("ready", "");

    std::string line;
    while (std::getline(std::cin, line)) {
        const std::vector<std::string> w = split_words(line);
        if (w.empty())
            continue;
        auto it = commands().find(w[0]);
        if (it == commands().end()) {
            g_io.say("bad-input", field("text", g_io.json_text(w[0])));
            continue;
        }
        try {
            it->second(w, line);
        } catch (std::exception &e) {
            g_io.say("error", field("text", g_io.json_text(e.what())));
        }
    }
    object<mirn::rptMux> mux = g_mux;
    if (mux.raw())
        mux->disconnect();
    _exit(0);
}

} // namespace operator_sim
