// The operator's end of a session, across the stand-in relay: a reliable
// channel on the desk side whose every transport is a relay connection
// (automatic transport, service multiplexer, "QELL2" for the session's code,
// the desk's TLS server), with its own reading and writing of the messages
// the two ends exchange on the main stream.
//
// Usage: operator_sim --port=P --code=C --certs=DIR --root=DIR
//          [--host=127.0.0.1] [--version=5.0.0] [--foreign] [--no-version]
//          [--second-version] [--verbose]
//   --foreign         serve the desk certificate of another CA
//   --no-version      never send "version"
//   --second-version  answer the host's "version" with one more of ours
//
// Output: one JSON object a line, "event" first:
//   {"event":"status","status":"connected"}   every channel status
//   {"event":"reinit"}                         the channel re-initialised
//   {"event":"version","version":"4.4.0"}
//   {"event":"connection_time","seconds":12}
//   {"event":"remote_state","map":{...}}
//   {"event":"remote_call","kind":"c","names":[...]}
//   {"event":"ping"}                           "ping_call"
//   {"event":"plugin","text":"..."}            "module_plugin_..."
//   {"event":"text","text":"..."}              any other main-stream text
//   {"event":"stream","channel":3,"text":"..."}  numbered streams
//   {"event":"stopped"}                        after "stop", then exit 0
// Texts are shown byte for byte, bytes 0x80 and above as \u00XX.
//
// Input lines:
//   text <t>                   <t> as it is on the main stream
//   version                    "version <ours>" again
//   state k=v ...              remote state with those entries
//   states <n> <key>           n remote-state messages {key: "1"}...{key: n}
//   secrets sid key sec1 sec2  the channel secrets map
//   c name ...                 the remote-call announcement
//   close_connection | my_intern_reconnect   that text
//   stream <n> <t>             <t> on stream n
//   stop                       stops the channel (10 s) and exits
// The end of input ends the program at once, as a crash would.
// Plug-in traffic (negotiation, linked channels, forwarded commands, remote
// calls "q" and "r"), its knobs, events and input lines: plugin_peer.h.
// --bridge=PATH puts the desktop plug-in's traffic on a local socket for a
// program that plays it, --bridge-plugin=NAME:PATH (repeatable) another
// plug-in's: bridge.h.
// --control and --remote-computer are the operator's control channel
// instead of a session: control_client.h.
#include "bridge.h"
#include "control_client.h"
#include "file_browser.h"
#include "plugin_peer.h"
#include "relay_peer_factory.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;
using string_map = std::map<std::string, std::string>;

std::map<std::string, std::string> args;
std::string arg(const std::string &name, const std::string &fallback = "")
{
    auto it = args.find(name);
    return it == args.end() ? fallback : it->second;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string json_text(const std::string &s)
{
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

std::string json_map(const string_map &m)
{
    std::string out = "{";
    for (const auto &[k, v] : m)
        out += (out.size() > 1 ? "," : "") + json_text(k) + ":" + json_text(v);
    return out + "}";
}

std::mutex out_mutex;
void say(const std::string &event, const std::string &rest = "")
{
    std::string line = "{\"event\":" + json_text(event) + (rest.empty() ? "" : "," + rest) + "}\n";
    std::lock_guard<std::mutex> l(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool starts(const std::string &s, const std::string &p) { return s.compare(0, p.size(), p) == 0; }

const std::string k_remote_state("remote_state\0", 13);

// The host's main-stream messages, read as the host writes them.
void show(const std::string &text)
{
    if (starts(text, "version ")) {
        say("version", "\"version\":" + json_text(text.substr(8)));
    } else if (starts(text, "connection_time ")) {
        say("connection_time", "\"seconds\":" + json_text(text.substr(16)));
    } else if (text == "ping_call") {
        say("ping");
    } else if (starts(text, k_remote_state)) {
        try {
            netbuf rest = netbuf::from_string(text.substr(k_remote_state.size()));
            string_map m;
            mirn_packet<string_map>::pop(rest, m);
            say("remote_state", "\"map\":" + json_map(m));
        } catch (std::exception &) {
            say("text", "\"text\":" + json_text(text));
        }
    } else if (starts(text, "remote_call")) {
        try {
            netbuf rest = netbuf::from_string(text.substr(11));
            std::string kind;
            std::set<std::string> names;
            mirn_packet<std::string>::pop(rest, kind);
            mirn_packet<std::set<std::string>>::pop(rest, names);
            std::string list = "[";
            for (const std::string &n : names)
                list += (list.size() > 1 ? "," : "") + json_text(n);
            say("remote_call", "\"kind\":" + json_text(kind) + ",\"names\":" + list + "]");
        } catch (std::exception &) {
            say("text", "\"text\":" + json_text(text));
        }
    } else if (starts(text, "module_plugin_")) {
        say("plugin", "\"text\":" + json_text(text.substr(14)));
    } else {
        say("text", "\"text\":" + json_text(text));
    }
}

class desk_sink : public mirn::rptSafeChannelSink {
public:
    const std::string &obj_tag() override { return tag; }
    void received(const netbuf &) override {}
    void received_channel(int channel, const netbuf &data) override
    {
        const std::string text = data.to_string();
        if (operator_sim::bridge_received(channel, text))
            return;
        if (channel != -1) {
            if (operator_sim::plugin_peer_channel(channel, text))
                return;
            say("stream", "\"channel\":" + std::to_string(channel) + ",\"text\":" + json_text(text));
            return;
        }
        if (!operator_sim::plugin_peer_main_stream(text))
            show(text);
        if (starts(text, "version ") && !arg("second-version").empty() && arg("no-version").empty())
            sc->send(-1, netbuf::from_string(our_version()));
    }
    void channel_status(std::string status) override
    {
        say("status", "\"status\":" + json_text(status));
        if (status == "broken")
            sc->reconnect();
        if (status == "stopped") {
            std::lock_guard<std::mutex> l(m);
            stopped = true;
            cv.notify_all();
        }
    }
    void queue_empty() override {}
    void channel_reinit() override { say("reinit"); }

    static std::string our_version() { return "version " + arg("version", "5.0.0"); }

    std::string tag = "operator";
    mirn::rptSafeChannel *sc = nullptr;
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
};

std::vector<std::string> words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

netbuf remote_state(const string_map &m)
{
    netbuf p;
    mirn_packet<string_map>::push(p, m);
    return netbuf::from_string(k_remote_state + p.to_string());
}

// One input line; false for an unknown one.
bool command(mirn::rptSafeChannel &sc, desk_sink &sink, const std::string &line)
{
    const std::vector<std::string> w = words(line);
    if (w.empty())
        return true;
    if (w[0] == "text" && line.size() > 5) {
        sc.send(-1, netbuf::from_string(line.substr(5)));
    } else if (w[0] == "version") {
        sc.send(-1, netbuf::from_string(desk_sink::our_version()));
    } else if (w[0] == "state") {
        string_map m;
        for (size_t i = 1; i < w.size(); ++i) {
            const size_t eq = w[i].find('=');
            m[w[i].substr(0, eq)] = eq == std::string::npos ? "" : w[i].substr(eq + 1);
        }
        sc.send(-1, remote_state(m));
    } else if (w[0] == "states" && w.size() == 3) {
        const unsigned long n = std::stoul(w[1]);
        for (unsigned long i = 1; i <= n; ++i)
            sc.send(-1, remote_state({{w[2], std::to_string(i)}}));
    } else if (w[0] == "secrets" && w.size() == 5) {
        netbuf p;
        mirn_packet<string_map>::push(
            p, {{"m_sid_string", w[1]}, {"m_key_string", w[2]}, {"m_sec_1", w[3]}, {"m_sec_2", w[4]}});
        sc.send(-1, p);
        // The host takes the first as its own and the second as ours: the
        // same pair, seen from this end, lets the channel resume after the
        // host restarted.
        sc.secret_set({{"secret_local", w[4]}, {"secret_remote", w[3]}});
    } else if (w[0] == "c") {
        netbuf p;
        mirn_packet<std::set<std::string>>::push(p, std::set<std::string>(w.begin() + 1, w.end()));
        mirn_packet<std::string>::push(p, std::string("c"));
        sc.send(-1, netbuf::from_string("remote_call" + p.to_string()));
    } else if (w[0] == "close_connection" || w[0] == "my_intern_reconnect") {
        sc.send(-1, netbuf::from_string(w[0]));
    } else if (w[0] == "stream" && w.size() >= 2) {
        const size_t at = line.find(w[1]) + w[1].size();
        sc.send(std::stoi(w[1]), netbuf::from_string(at < line.size() ? line.substr(at + 1) : ""));
    } else if (w[0] == "stop") {
        sc.stop(10, false);
        std::unique_lock<std::mutex> l(sink.m);
        sink.cv.wait_for(l, std::chrono::seconds(20), [&] { return sink.stopped; });
        l.unlock();
        say("stopped");
        _exit(0);
    } else {
        return operator_sim::plugin_peer_command(line);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0)
            continue;
        size_t eq = a.find('=');
        const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const std::string value = eq == std::string::npos ? "1" : a.substr(eq + 1);
        // One socket per plug-in: the repeated option gathers into a list.
        if (name == "bridge-plugin" && args.count(name))
            args[name] += "," + value;
        else
            args[name] = value;
    }
    // The operator's control channel instead of a session (control_client.h).
    if (!arg("control").empty() || !arg("remote-computer").empty()) {
        operator_sim::add_file_browser_commands();
        return operator_sim::control_main(args, operator_sim::peer_io{nullptr, say, json_text});
    }
    if (arg("port").empty() || arg("code").empty() || arg("certs").empty() || arg("root").empty()) {
        std::fprintf(stderr, "usage: operator_sim --port=P --code=C --certs=DIR --root=DIR [knobs]\n");
        return 2;
    }
    setenv("QEL_SYSTEM_ROOT", arg("root").c_str(), 1);
    setenv("HOME", arg("root").c_str(), 1);
    static mirn::init library(nullptr);
    if (!arg("verbose").empty()) {
        mirn::errlog::set_vlevel(9);
        mirn::errlog::set_log_filter([](const char *line, size_t n) {
            std::lock_guard<std::mutex> l(out_mutex);
            std::fwrite(line, 1, n, stderr);
            std::fputc('\n', stderr);
            return 1;
        });
    }

    relay_peer::options o;
    o.connect = arg("host", "127.0.0.1") + ":" + arg("port");
    o.original = o.target = "desk:" + arg("code");
    o.desk = true;
    const std::string cert = arg("certs") + (arg("foreign").empty() ? "/desk" : "/desk-foreign");
    o.cert = read_file(cert + ".pem");
    o.key = read_file(cert + ".key");
    o.dh = mirn::ffdhe2048_pem();
    o.tag = "operator";

    auto *sink = new desk_sink;
    object<mirn::rptSafeChannelSink> sink_obj(sink);
    object<mirn::rptSafeChannel> sc(new mirn::rptSafeChannel(false, -2, sink_obj));
    sink->sc = sc.raw();
    sc->secret_set({});
    const operator_sim::peer_io io{
        [sc](int channel, const std::string &bytes) { sc->send(channel, netbuf::from_string(bytes)); }, say, json_text};
    operator_sim::plugin_peer_setup(args, io);
    operator_sim::bridge_setup(args, io);
    // The channel's first packet: our "version", or a harmless text; with
    // --ask-first our plug-in requests go before it.
    std::vector<std::string> early = operator_sim::plugin_peer_first_messages();
    if (arg("no-version").empty())
        early.push_back(desk_sink::our_version());
    if (early.empty())
        early.push_back("ping_call");
    sc->start(object<mirn::rptChannelFactory>(new relay_peer::factory(o)), -1, netbuf::from_string(early.front()));
    for (size_t i = 1; i < early.size(); ++i)
        sc->send(-1, netbuf::from_string(early[i]));

    std::string line;
    while (std::getline(std::cin, line)) {
        try {
            if (!command(*sc.raw(), *sink, line))
                say("bad-input", "\"text\":" + json_text(line));
        } catch (std::exception &e) {
            say("error", "\"text\":" + json_text(e.what()));
        }
    }
    _exit(3);
}
