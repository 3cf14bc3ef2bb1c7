#pragma once
// The multiplexer's end-to-end pieces: a recording multiplexer sink and the
// stand-in relay (a Python program with its own copy of the wire
// encodings), started with a scenario in the test's folder.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace relay_e2e {

using mirn::netbuf;

class mux_sink : public mirn::rptMuxSink {
public:
    const std::string &obj_tag() override { return tag; }
    void queue_empty() override {}
    void broken() override { note("broken"); }
    void received(long long channel, netbuf &data) override
    {
        std::lock_guard<std::mutex> l(m);
        echoed[channel] += data.to_string();
        cv.notify_all();
    }
    void channel_error(long long channel, std::string text) override { note("error " + std::to_string(channel) + " " + text); }
    void channel_closed(long long channel) override { note("closed " + std::to_string(channel)); }
    void pong(const netbuf &payload) override { note("pong " + payload.to_string()); }
    void frame_received(int, long long) override {}
    void service_address(const std::string &, const std::string &, int &) override {}
    void note(const std::string &e)
    {
        std::lock_guard<std::mutex> l(m);
        events.push_back(e);
        cv.notify_all();
    }
    bool wait_for(const std::function<bool()> &ready, int ms = 20000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }
    bool has(const std::string &e)
    {
        for (const std::string &x : events)
            if (x == e)
                return true;
        return false;
    }
    std::string tag = "e2e";
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::map<long long, std::string> echoed;
};

// One stand-in relay with its scenario; it ends when its input closes.
struct relay_sim {
    std::unique_ptr<mirn::process> child;
    int port = 0;
    int tls_port = 0;
    std::string log;
    relay_sim(const std::string &dir, const std::string &scenario)
    {
        const std::string path = dir + "/scenario.json";
        log = dir + "/relay.jsonl";
        std::ofstream(path) << scenario;
        child = std::make_unique<mirn::process>("/usr/bin/python3", std::vector<std::string>{MIRN_RELAY_SIM, path, log});
        std::string out;
        while (out.find('\n') == std::string::npos && child->read(&mirn::process::string_reader, &out, 10)) {
        }
        if (out.rfind("PLAIN ", 0) == 0)
            port = std::atoi(out.c_str() + 6);
        const size_t tls = out.find(" TLS ");
        if (tls != std::string::npos)
            tls_port = std::atoi(out.c_str() + tls + 5);
    }
    ~relay_sim()
    {
        child->close_write();
        long long code = 0;
        if (!child->wait(10, &code))
            child->kill(9);
    }
    std::string logged()
    {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

} // namespace relay_e2e
