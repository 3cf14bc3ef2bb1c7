// One end of a reliable peer channel across the stand-in relay, as the
// session host builds it: every transport the channel asks for is a new
// relay connection through the automatic transport and the service
// multiplexer, its "QELL2" session service, the TLS filter (the desk is the server) and an
// rptChannel on top, with a recording layer between the channel and TLS.
//
// Usage: safe_channel_peer --side=client|desk --port=P --key=K --certs=DIR
//          --root=DIR --origin=NAME --peer-origin=NAME [--count=N]
//          [--expect=N] [--secrets-in=FILE] [--secrets-out=FILE]
//          [--wrong-secret] [--still-clock]
// It sends --count numbered packets (sizes 1 to 5000 bytes, channels 3, 4
// and 5 in turn) and prints lines: "STATUS <text>", "REINIT", "SECRETS"
// (after writing them to --secrets-out on a session connect), "DONE <n>"
// once it has received --expect packets since the last reinit. With
// --still-clock the channel's clock never moves, so its counts go out by
// number alone. Input lines:
// "send N" sends N more; "stop" stops the channel (10 s for the queues),
// prints "SUMMARY ..." and exits 0. The end of input ends the program at
// once, as a crash would.
#include "relay_peer_factory.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/net/mbedtls_engine.h>
#include <mirn-rpt/net/rpt_mbedtls.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpc_wrapper.h>
#include <mirn-rpt/relay/rpt_srmux.h>
#include <mirn-rpt/relay/rpt_packet.h>
#include <mirn-rpt/relay/rpt_safe_channel.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;

std::mutex out_mutex;
void say(const std::string &line)
{
    std::lock_guard<std::mutex> l(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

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

// What the channel hands to the transport, one frame per send: data
// fragments by their tag and size, and every "rcount" this side sends.
struct record {
    std::mutex m;
    uint64_t tags[3] = {0, 0, 0};
    uint64_t over_limit = 0;
    std::vector<uint64_t> rcounts;
};
record recorded;

class recording_transport : public rptTransport {
public:
    explicit recording_transport(object<rptTransport> below) : below(std::move(below)) {}
    void send(const netbuf &frame) override
    {
        note(frame);
        below->send(frame);
    }
    void disconnect() override { below->disconnect(); }
    void set_sink(object<rptTransportSink> sink) override { below->set_sink(sink); }
    void no_delay() override { below->no_delay(); }
    int64_t last_received() override { return below->last_received(); }
    void ioctl(const std::string &request, std::string &answer) override { below->ioctl(request, answer); }

private:
    static void note(const netbuf &frame)
    {
        std::string bytes = frame.to_string();
        size_t head = 0;
        uint64_t length = 0;
        if (bytes.size() >= 4 &&
            (uint64_t(uint8_t(bytes[0])) << 24 | uint64_t(uint8_t(bytes[1])) << 16 |
             uint64_t(uint8_t(bytes[2])) << 8 | uint8_t(bytes[3])) == bytes.size() - 4) {
            head = 4;
        } else {
            int shift = 0;
            while (head < bytes.size()) {
                uint8_t b = uint8_t(bytes[head++]);
                length |= uint64_t(b & 0x7f) << shift;
                shift += 7;
                if (!(b & 0x80))
                    break;
            }
            if (length != bytes.size() - head)
                return;
        }
        try {
            netbuf body = netbuf::from_string(bytes.substr(head));
            int channel = 0;
            mirn_packet<int>::pop(body, channel);
            std::lock_guard<std::mutex> l(recorded.m);
            if (channel == -2) {
                std::string name;
                mirn_packet<std::string>::pop(body, name);
                if (name == "rcount") {
                    unsigned long long count = 0;
                    mirn_packet<unsigned long long>::pop(body, count);
                    recorded.rcounts.push_back(count);
                }
            } else if (channel != -1) {
                netbuf trailer;
                mirn_packet<netbuf>::pop(body, trailer);
                int tag = 0;
                mirn_packet<int>::pop(trailer, tag);
                if (tag >= 0 && tag <= 2)
                    ++recorded.tags[tag];
                if (body.size() > 1024)
                    ++recorded.over_limit;
            }
        } catch (...) {
        }
    }
    object<rptTransport> below;
};

// The peer's transports, with the recording layer between channel and TLS.
object<mirn::rptChannelFactory> make_factory()
{
    relay_peer::options o;
    o.connect = "127.0.0.1:" + arg("port");
    o.original = o.target = arg("key");
    o.desk = arg("side") == "desk";
    if (o.desk) {
        o.cert = read_file(arg("certs") + "/desk.pem");
        o.key = read_file(arg("certs") + "/desk.key");
        o.dh = mirn::ffdhe2048_pem();
    } else {
        o.ca = read_file(arg("certs") + "/peer-ca.pem");
    }
    o.wrap = [](object<rptTransport> below) {
        return object<rptTransport>(new recording_transport(std::move(below)));
    };
    return object<mirn::rptChannelFactory>(new relay_peer::factory(o));
}

// Packet k: channel 3 + k % 3, that channel's sequence number k / 3.
netbuf make_packet(const std::string &origin, uint64_t k)
{
    const int channel = int(3 + k % 3);
    std::string head = origin + "|" + std::to_string(channel) + "|" + std::to_string(k / 3) + "|";
    size_t size = 1 + (k * 7919) % 5000;
    if (size < head.size())
        size = head.size();
    std::string p = head;
    for (size_t i = p.size(); i < size; ++i)
        p.push_back(char((k * 31 + i) & 0xff));
    return netbuf::from_string(p);
}

class session_sink : public mirn::rptSafeChannelSink {
public:
    const std::string &obj_tag() override { return tag; }
    void received(const netbuf &) override { ++raw; }
    void received_channel(int channel, const netbuf &data) override
    {
        if (channel == -1)
            return;
        std::string p = data.to_string();
        std::vector<std::string> parts;
        size_t start = 0;
        for (int i = 0; i < 3; ++i) {
            size_t bar = p.find('|', start);
            if (bar == std::string::npos)
                break;
            parts.push_back(p.substr(start, bar - start));
            start = bar + 1;
        }
        if (parts.size() != 3 || parts[0] != arg("peer-origin")) {
            ++foreign;
            return;
        }
        uint64_t seq = 0;
        try {
            seq = std::stoull(parts[2]);
            const uint64_t k = seq * 3 + uint64_t(channel - 3);
            if (std::stoi(parts[1]) != channel || seq != next[channel] || p != make_packet(parts[0], k).to_string())
                ++order_errors;
        } catch (const std::exception &) {
            ++order_errors;
        }
        next[channel] = seq + 1;
        ++received_total;
        if (++since_reinit == expect)
            say("DONE " + std::to_string(since_reinit));
    }
    void channel_status(std::string status) override
    {
        say("STATUS " + status);
        if (status == "broken")
            sc->reconnect();
        if (status == "session_connect" && !arg("secrets-out").empty()) {
            std::map<std::string, std::string> kept;
            sc->secret_get(kept);
            std::ofstream(arg("secrets-out"), std::ios::trunc)
                << xstd::hexcode(kept["secret_local"]) << "\n" << xstd::hexcode(kept["secret_remote"]) << "\n";
            say("SECRETS");
        }
        if (status == "stopped") {
            std::lock_guard<std::mutex> l(m);
            stopped = true;
            cv.notify_all();
        }
    }
    void queue_empty() override {}
    void channel_reinit() override
    {
        say("REINIT");
        next.clear();
        since_reinit = 0;
    }

    std::string tag = "peer";
    mirn::rptSafeChannel *sc = nullptr;
    std::map<int, uint64_t> next;
    uint64_t expect = 0, since_reinit = 0, received_total = 0, foreign = 0, order_errors = 0, raw = 0;
    std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
};

std::map<std::string, std::string> secrets_from(const std::string &path)
{
    std::ifstream in(path);
    std::string local, remote;
    std::getline(in, local);
    std::getline(in, remote);
    xstd::dehexcode(local);
    xstd::dehexcode(remote);
    return {{"secret_local", local}, {"secret_remote", remote}};
}

} // namespace

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--", 0) != 0)
            continue;
        size_t eq = a.find('=');
        args[a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2)] =
            eq == std::string::npos ? "1" : a.substr(eq + 1);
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

    const std::string origin = arg("origin");
    auto *sink = new session_sink;
    sink->expect = std::stoull(arg("expect", "0"));
    object<mirn::rptSafeChannelSink> sink_obj(sink);
    mirn::rptSafeChannel::options channel_options;
    // A clock that stands still: counts go out every 10 and 1000 packets
    // only, never after a pause, however loaded the machine is.
    if (!arg("still-clock").empty())
        channel_options.clock = [] { return int64_t(0); };
    object<mirn::rptSafeChannel> sc(
        new mirn::rptSafeChannel(arg("side") == "client", -2, sink_obj, std::move(channel_options)));
    sink->sc = sc.raw();
    std::map<std::string, std::string> secrets;
    if (!arg("secrets-in").empty())
        secrets = secrets_from(arg("secrets-in"));
    if (!arg("wrong-secret").empty())
        secrets = {{"secret_local", mirn::get_challenge(32)}, {"secret_remote", mirn::get_challenge(32)}};
    sc->secret_set(secrets);
    sc->start(make_factory(), -1, netbuf::from_string("hello from " + origin));

    uint64_t k = 0;
    auto send = [&](uint64_t n) {
        for (uint64_t end = k + n; k < end; ++k)
            sc->send(int(3 + k % 3), make_packet(origin, k));
    };
    send(std::stoull(arg("count", "0")));

    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.rfind("send ", 0) == 0) {
            send(std::stoull(line.substr(5)));
        } else if (line == "stop") {
            sc->stop(10, false);
            {
                std::unique_lock<std::mutex> l(sink->m);
                sink->cv.wait_for(l, std::chrono::seconds(20), [&] { return sink->stopped; });
            }
            std::ostringstream s;
            mirn::mirn_lock();
            s << "SUMMARY received=" << sink->received_total << " order_errors=" << sink->order_errors
              << " foreign=" << sink->foreign << " raw=" << sink->raw;
            mirn::mirn_unlock();
            {
                std::lock_guard<std::mutex> l(recorded.m);
                s << " whole=" << recorded.tags[0] << " more=" << recorded.tags[1] << " last=" << recorded.tags[2]
                  << " over=" << recorded.over_limit << " rcounts=";
                for (size_t i = 0; i < recorded.rcounts.size(); ++i)
                    s << (i ? "," : "") << recorded.rcounts[i];
            }
            say(s.str());
            std::fflush(stdout);
            _exit(0);
        }
    }
    _exit(3);
}
