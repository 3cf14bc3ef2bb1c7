// The desk's half of a session's plug-in traffic, written from the message
// tables: negotiation records, linked channels with numbered packets,
// forwarded commands, sysinfo packets and remote calls.
#include "plugin_peer.h"

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/json_element.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

namespace operator_sim {
namespace {

const std::string k_prefix = "module_plugin_";

struct record {
    std::string name;
    int32_t version = 0;
    bool ok = false;
};

struct numbered {
    long long expected = 1;
    long long faults = 0;
    long long last = 0;
};

struct peer_state {
    std::mutex m;
    peer_io io;
    std::map<std::string, int32_t> own{{"desktop", 10}, {"sysinfo", 5}};
    bool ask_first = false;
    bool accept_ok = true;
    bool minus_one = false;
    int32_t next_channel = 52;
    unsigned long long next_call = 1;
    std::map<std::string, int32_t> linked;  // name -> channel
    std::map<int32_t, std::string> by_channel;
    std::map<int32_t, numbered> counts;
};

peer_state &st()
{
    static peer_state *s = new peer_state;
    return *s;
}

std::string j(const std::string &s) { return st().io.json_text(s); }

// "req" and "accept": the records in ascending name order, then the count.
std::string encode_records(const std::vector<record> &records, bool with_ok)
{
    std::map<std::string, record> sorted;
    for (const record &r : records)
        sorted[r.name] = r;
    std::string out;
    for (const auto &[name, r] : sorted) {
        mirn_packet<std::string>::push(out, name);
        mirn_packet<int32_t>::push(out, r.version);
        if (with_ok)
            mirn_packet<bool>::push(out, r.ok);
    }
    mirn_packet<uint32_t>::push(out, uint32_t(sorted.size()));
    return out;
}

// Keeps what it read before a bad value.
std::vector<record> decode_records(const std::string &payload, bool with_ok)
{
    std::vector<record> out;
    mirn::netbuf in = mirn::netbuf::from_string(payload);
    try {
        uint32_t count = 0;
        mirn_packet<uint32_t>::pop(in, count);
        for (uint32_t i = 0; i < count; ++i) {
            record r;
            if (with_ok)
                mirn_packet<bool>::pop(in, r.ok);
            mirn_packet<int32_t>::pop(in, r.version);
            mirn_packet<std::string>::pop(in, r.name);
            out.push_back(r);
        }
    } catch (const std::exception &) {
    }
    std::sort(out.begin(), out.end(), [](const record &a, const record &b) { return a.name < b.name; });
    return out;
}

// "channels", "init_ok" and "down": name and value per entry in ascending
// name order, then the count.
std::string encode_map(const std::map<std::string, int32_t> &m)
{
    std::string out;
    for (const auto &[name, value] : m) {
        mirn_packet<std::string>::push(out, name);
        mirn_packet<int32_t>::push(out, value);
    }
    mirn_packet<uint32_t>::push(out, uint32_t(m.size()));
    return out;
}

std::map<std::string, int32_t> decode_map(const std::string &payload)
{
    std::map<std::string, int32_t> out;
    mirn::netbuf in = mirn::netbuf::from_string(payload);
    try {
        unsigned long long count = 0;
        mirn_packet<unsigned long long>::pop(in, count);
        for (unsigned long long i = 0; i < count; ++i) {
            int32_t value = 0;
            std::string name;
            mirn_packet<int32_t>::pop(in, value);
            mirn_packet<std::string>::pop(in, name);
            out[name] = value;
        }
    } catch (const std::exception &) {
    }
    return out;
}

std::string json_records(const std::vector<record> &records, bool with_ok)
{
    std::string out = "[";
    for (const record &r : records) {
        out += (out.size() > 1 ? "," : "") + std::string("{\"name\":") + j(r.name) +
               ",\"version\":" + std::to_string(r.version);
        if (with_ok)
            out += std::string(",\"ok\":") + (r.ok ? "true" : "false");
        out += "}";
    }
    return out + "]";
}

std::string json_map(const std::map<std::string, int32_t> &m)
{
    std::string out = "{";
    for (const auto &[k, v] : m)
        out += (out.size() > 1 ? "," : "") + j(k) + ":" + std::to_string(v);
    return out + "}";
}

void send_negotiation(const std::string &kind, const std::string &payload)
{
    st().io.send(-1, k_prefix + kind + " " + payload);
}

// Under the lock.
void link(const std::string &name, int32_t channel)
{
    peer_state &s = st();
    auto old = s.linked.find(name);
    if (old != s.linked.end())
        s.by_channel.erase(old->second);
    s.linked[name] = channel;
    s.by_channel[channel] = name;
    s.io.say("linked", "\"name\":" + j(name) + ",\"channel\":" + std::to_string(channel));
}

std::string request_of(const std::vector<std::string> &names)
{
    peer_state &s = st();
    std::vector<record> records;
    for (const auto &[name, level] : s.own)
        if (names.empty() || std::find(names.begin(), names.end(), name) != names.end())
            records.push_back({name, level, false});
    return encode_records(records, false);
}

std::string check_of()
{
    std::set<std::string> names;
    for (const auto &entry : st().own)
        names.insert(entry.first);
    std::string out;
    mirn_packet<std::set<std::string>>::push(out, names);
    return out;
}

void negotiation(const std::string &kind, const std::string &payload)
{
    peer_state &s = st();
    std::lock_guard<std::mutex> l(s.m);
    if (kind == "req") {
        // The host asks: our level and verdict for each name.
        const std::vector<record> asked = decode_records(payload, false);
        s.io.say("negotiation", "\"kind\":\"req\",\"records\":" + json_records(asked, false));
        std::vector<record> answer;
        for (const record &r : asked) {
            auto own = s.own.find(r.name);
            answer.push_back({r.name, own == s.own.end() ? 0 : own->second, own != s.own.end() && s.accept_ok});
        }
        if (!answer.empty())
            send_negotiation("accept", encode_records(answer, true));
    } else if (kind == "accept") {
        // The host answers our requests: we assign the channels.
        const std::vector<record> answers = decode_records(payload, true);
        s.io.say("negotiation", "\"kind\":\"accept\",\"records\":" + json_records(answers, true));
        std::map<std::string, int32_t> channels;
        for (const record &r : answers) {
            if (!s.own.count(r.name) || !(r.ok || s.accept_ok)) {
                channels[r.name] = -1;
                continue;
            }
            s.next_channel += 2;
            channels[r.name] = s.minus_one ? -1 : s.next_channel;
        }
        for (const auto &[name, channel] : channels)
            if (channel != -1)
                link(name, channel);
        if (!channels.empty())
            send_negotiation("channels", encode_map(channels));
    } else if (kind == "channels") {
        // The host links the channels it assigned; we echo the payload.
        const std::map<std::string, int32_t> channels = decode_map(payload);
        s.io.say("negotiation", "\"kind\":\"channels\",\"map\":" + json_map(channels));
        for (const auto &[name, channel] : channels)
            if (channel != -1 && s.own.count(name))
                link(name, channel);
        send_negotiation("init_ok", payload);
    } else if (kind == "init_ok" || kind == "down") {
        s.io.say("negotiation", "\"kind\":" + j(kind) + ",\"map\":" + json_map(decode_map(payload)));
    } else {
        s.io.say("negotiation", "\"kind\":" + j(kind) + ",\"payload\":" + j(payload));
    }
}

std::string remote_call_message(const mirn::netbuf &payload) { return "remote_call" + payload.to_string(); }

// A remote call from the host ("q") or the reply to one of ours ("r").
bool remote_call(const std::string &text)
{
    peer_state &s = st();
    mirn::netbuf in = mirn::netbuf::from_string(text.substr(11));
    std::string kind;
    try {
        mirn_packet<std::string>::pop(in, kind);
    } catch (const std::exception &) {
        return false;
    }
    if (kind == "q") {
        unsigned long long id = 0;
        std::string name;
        qeljson::element argument;
        try {
            mirn_packet<unsigned long long>::pop(in, id);
            mirn_packet<std::string>::pop(in, name);
            argument.pop(in, false);
        } catch (const std::exception &e) {
            s.io.say("remote_query", "\"error\":" + j(e.what()));
            return true;
        }
        s.io.say("remote_query", "\"name\":" + j(name) + ",\"id\":" + std::to_string(id) +
                                     ",\"argument\":" + argument.to_javascript());
        // Our one handler; any other name is answered without a value.
        mirn::netbuf reply;
        if (name == "message.remote") {
            qeljson::element result;
            result["desk"] = argument;
            result.push(reply);
        }
        mirn_packet<unsigned long long>::push(reply, id);
        mirn_packet<std::string>::push(reply, std::string("r"));
        s.io.send(-1, remote_call_message(reply));
        return true;
    }
    if (kind == "r") {
        unsigned long long id = 0;
        try {
            mirn_packet<unsigned long long>::pop(in, id);
        } catch (const std::exception &) {
            s.io.say("remote_reply", "\"error\":\"no call id\"");
            return true;
        }
        std::string result = "null";
        bool ok = !in.empty();
        if (ok) {
            try {
                qeljson::element e;
                e.pop(in, false);
                result = e.to_javascript();
            } catch (const std::exception &) {
                ok = false;
            }
        }
        s.io.say("remote_reply", "\"id\":" + std::to_string(id) + ",\"ok\":" + (ok ? "true" : "false") +
                                     ",\"result\":" + result);
        return true;
    }
    return false;
}

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// The text after the first n words of the line.
std::string rest_after(const std::string &line, size_t n)
{
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) {
        at = line.find_first_not_of(' ', at);
        at = line.find(' ', at);
        if (at == std::string::npos)
            return "";
    }
    return line.substr(at + 1);
}

} // namespace

void plugin_peer_setup(const std::map<std::string, std::string> &args, peer_io io)
{
    peer_state &s = st();
    s.io = std::move(io);
    auto arg = [&](const char *name) {
        auto it = args.find(name);
        return it == args.end() ? std::string() : it->second;
    };
    if (!arg("plugins").empty()) {
        s.own.clear();
        std::istringstream in(arg("plugins"));
        for (std::string item; std::getline(in, item, ',');) {
            const size_t colon = item.find(':');
            s.own[item.substr(0, colon)] = colon == std::string::npos ? 1 : std::stoi(item.substr(colon + 1));
        }
    }
    s.ask_first = !arg("ask-first").empty();
    s.accept_ok = arg("accept-ok") != "false";
    s.minus_one = arg("channel") == "-1";
}

std::vector<std::string> plugin_peer_first_messages()
{
    peer_state &s = st();
    std::lock_guard<std::mutex> l(s.m);
    if (!s.ask_first)
        return {};
    return {k_prefix + "check " + check_of(), k_prefix + "req " + request_of({})};
}

bool plugin_peer_main_stream(const std::string &text)
{
    if (text.compare(0, k_prefix.size(), k_prefix) == 0) {
        const std::string rest = text.substr(k_prefix.size());
        const size_t space = rest.find(' ');
        negotiation(rest.substr(0, space), space == std::string::npos ? std::string() : rest.substr(space + 1));
        return true;
    }
    if (text.compare(0, 11, "remote_call") == 0)
        return remote_call(text);
    return false;
}

bool plugin_peer_channel(int channel, const std::string &data)
{
    peer_state &s = st();
    std::lock_guard<std::mutex> l(s.m);
    auto it = s.by_channel.find(channel);
    if (it == s.by_channel.end())
        return false;
    if (data.size() > 1 && data[0] == '#') {
        numbered &n = s.counts[channel];
        const long long k = std::atoll(data.c_str() + 1);
        if (k == n.expected) {
            ++n.expected;
        } else {
            if (++n.faults <= 5)
                s.io.say("numbered_fault", "\"channel\":" + std::to_string(channel) + ",\"got\":" +
                                               std::to_string(k) + ",\"expected\":" + std::to_string(n.expected));
        }
        n.last = k;
        if (k % 1000 == 0)
            s.io.say("numbered", "\"name\":" + j(it->second) + ",\"channel\":" + std::to_string(channel) +
                                     ",\"last\":" + std::to_string(k) + ",\"faults\":" + std::to_string(n.faults));
        return true;
    }
    s.io.say("data", "\"name\":" + j(it->second) + ",\"channel\":" + std::to_string(channel) + ",\"text\":" + j(data));
    return true;
}

int plugin_peer_linked(const std::string &name)
{
    peer_state &s = st();
    std::lock_guard<std::mutex> l(s.m);
    auto it = s.linked.find(name);
    return it == s.linked.end() ? 0 : it->second;
}

bool plugin_peer_command(const std::string &line)
{
    peer_state &s = st();
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return false;
    // What goes out is sent after the lock is released: the channel's
    // receiving thread holds the channel's lock when it takes this one.
    std::vector<std::pair<int32_t, std::string>> out;
    auto negotiate = [&out](const std::string &kind, const std::string &payload) {
        out.emplace_back(-1, k_prefix + kind + " " + payload);
    };
    std::unique_lock<std::mutex> l(s.m);
    if (w[0] == "check") {
        negotiate("check", check_of());
    } else if (w[0] == "req") {
        negotiate("req", request_of(std::vector<std::string>(w.begin() + 1, w.end())));
    } else if (w[0] == "down" && w.size() >= 2) {
        std::map<std::string, int32_t> names;
        for (size_t i = 1; i < w.size(); ++i) {
            names[w[i]] = 0;
            auto it = s.linked.find(w[i]);
            if (it != s.linked.end()) {
                s.by_channel.erase(it->second);
                s.linked.erase(it);
            }
        }
        negotiate("down", encode_map(names));
    } else if (w[0] == "packets" && w.size() == 3) {
        auto it = s.linked.find(w[1]);
        if (it == s.linked.end()) {
            s.io.say("error", "\"text\":" + j("not linked: " + w[1]));
            return true;
        }
        const int32_t channel = it->second;
        const long long n = std::stoll(w[2]);
        // The channel's thread takes the lock for what comes back while a
        // full window holds these sends.
        l.unlock();
        for (long long i = 1; i <= n; ++i)
            s.io.send(channel, "#" + std::to_string(i));
    } else if (w[0] == "fwd" && w.size() >= 2) {
        std::string text = "fwd_cmd " + rest_after(line, 2);
        mirn_packet<std::string>::push(text, w[1]);
        out.emplace_back(-1, text);
    } else if (w[0] == "sysinfo") {
        std::string packet;
        mirn_packet<std::string>::push(packet, rest_after(line, 1));
        mirn_packet<std::string>::push(packet, std::string("remote_info"));
        out.emplace_back(-1, packet);
    } else if (w[0] == "q" && w.size() >= 2) {
        qeljson::element argument;
        const std::string json = rest_after(line, 2);
        if (!json.empty())
            qeljson::element::parse_json(argument, json.data(), json.size());
        mirn::netbuf q;
        argument.push(q);
        mirn_packet<std::string>::push(q, w[1]);
        mirn_packet<unsigned long long>::push(q, s.next_call++);
        mirn_packet<std::string>::push(q, std::string("q"));
        out.emplace_back(-1, remote_call_message(q));
    } else {
        return false;
    }
    if (l.owns_lock())
        l.unlock();
    for (const auto &[channel, bytes] : out)
        s.io.send(channel, bytes);
    return true;
}

} // namespace operator_sim
