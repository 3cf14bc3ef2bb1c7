#pragma once
// The reconnecting filter's end-to-end pieces: a multiplexer over an
// automatic transport with the filter, its ECHO channel open, and readers of
// the stand-in relay's JSON log.
#include "../../relay/e2e/relay_sim_support.h"

#include <mirn-rpt/app/reconnect_queue_filter.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace reconnect_filter_e2e {

using mirn::netbuf;
using mirn::object;
using relay_e2e::relay_sim;

// A multiplexer over the filtered transport, with its ECHO channel open
// (channel stays -1 when the first connection fails).
struct client {
    std::string last;
    std::unique_ptr<mirn::AutoTransport> at;
    relay_e2e::mux_sink *sink = new relay_e2e::mux_sink;
    object<mirn::rptMuxSink> sink_handle{sink}; // the multiplexer lets go of it when broken
    object<mirn::rptMux> mux{new mirn::rptMux(sink_handle, "relay.test", "relay.test", "", "", 1, "Qel Light")};
    int64_t channel = -1;
    client(int port, bool rqueue = true)
        : client(mirn::string_map{{"connect", "127.0.0.1:" + std::to_string(port)}, {"force", "direct"},
                                  {"noreadopt", "1"}, {"rqueue", rqueue ? "true" : "false"}})
    {}
    // Any options; the proxy credentials provider, when given, is set
    // before the first connection.
    explicit client(const mirn::string_map &options, object<mirn::httpt_password> password = {})
    {
        at = std::make_unique<mirn::AutoTransport>(options, last, mirn::qexecutor(), "e2e");
        if (password)
            at->set_httpt_password(password);
        at->set_filter(mirn::create_reconnect_queue_filter(""));
        object<rptTransport> tr = at->get_next(object<rptTransportSink>(mux), false, 10, nullptr, nullptr, nullptr);
        if (!tr)
            return;
        mux->start_and_wait(tr, 10, mirn::at_ssl_strict);
        channel = mux->open_channel("ECHO", false);
    }
    ~client() { mux->disconnect(); }
    // Sends the numbered packets and waits for all of them to come back.
    bool echo(int first, int count, std::string &expected, int ms = 60000)
    {
        for (int i = first; i < first + count; ++i) {
            const std::string p = "n" + std::to_string(i) + ";";
            expected += p;
            mux->send(channel, netbuf::from_string(p), false);
        }
        return sink->wait_for([&] { return sink->echoed[channel].size() >= expected.size() || sink->has("broken"); },
                              ms) &&
               sink->echoed[channel] == expected;
    }
    int broken_count()
    {
        std::lock_guard<std::mutex> l(sink->m);
        return int(std::count(sink->events.begin(), sink->events.end(), "broken"));
    }
};

// The relay log's lines of one event.
inline std::vector<std::string> events(relay_sim &relay, const std::string &event)
{
    std::vector<std::string> out;
    std::istringstream in(relay.logged());
    for (std::string line; std::getline(in, line);)
        if (line.find("\"event\": \"" + event + "\"") != std::string::npos)
            out.push_back(line);
    return out;
}

// Waits (bounded) until the relay has logged at least `n` lines of the
// event: control lines such as "rq kill" act on the relay's own time.
inline bool wait_events(relay_sim &relay, const std::string &event, size_t n, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (events(relay, event).size() < n) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A number field of one log line, or -1.
inline long long number(const std::string &line, const std::string &field)
{
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + field + "\": (-?[0-9]+)")))
        return -1;
    return std::stoll(m[1]);
}

} // namespace reconnect_filter_e2e
