/*
 * Records what a multiplexer reports and runs the child programs that the tests talk to. mux_sink
 * turns callbacks into text events and bytes per channel, and a test blocks in wait_for until they
 * satisfy a condition. relay_sim writes a scenario file, starts the relay on it and learns the
 * ports from its first output line. line_child suits programs that keep talking: a reader thread
 * gathers their output while the test sends lines and waits for answers. Both end a child by
 * closing its input and kill it only if it does not leave in time.
 */
#pragma once
// The multiplexer's end-to-end pieces: a recording multiplexer sink and the
// stand-in relay (a Python program with its own copy of the wire
// encodings), started with a scenario in the test's folder.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <algorithm>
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
#include <thread>
#include <unistd.h>
#include <vector>

namespace relay_e2e {

using mirn::netbuf;

// Tests compare the event texts exactly, as in "closed 2" or "error 2 told to fail", so their
// wording can't change alone. The mutex guards both events and echoed.
class mux_sink : public mirn::rptMuxSink {
public:
    const std::string &obj_tag() override { return tag; }
    void queue_empty() override {}
    void broken() override { note("broken"); }
    void received(long long channel, netbuf &data) override
    {
        // Data is appended per channel, so a test sees the joined bytes however they were split on
        // the way.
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
    // The condition runs with m held, so it can read events and echoed directly but must not call
    // note or wait_for, which would lock m again. With ms 0 it is simply checked under the lock.
    bool wait_for(const std::function<bool()> &ready, int ms = 20000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }
    // Takes no lock itself, so call it from a wait_for condition, where m is already held.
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
        // The temporary stream closes here, so the scenario is complete on disk before the relay
        // starts.
        std::ofstream(path) << scenario;
        child = std::make_unique<mirn::process>("/usr/bin/python3", std::vector<std::string>{MIRN_RELAY_SIM, path, log});
        std::string out;
        while (out.find('\n') == std::string::npos && child->read(&mirn::process::string_reader, &out, 10)) {
        }
        // A line "PLAIN 4001 TLS 4002" gives port 4001 and tls_port 4002. A part that is missing
        // leaves its port at 0.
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
    // Reads the file as it is at this moment, so wait for the effect of an event before looking
    // for it here.
    std::string logged()
    {
        std::ifstream in(log);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // One control-input line.
    bool say(const std::string &line)
    {
        const std::string text = line + "\n";
        return ::write(child->write_fd(), text.data(), text.size()) == ssize_t(text.size());
    }
};

// A child program that talks in lines: its output is collected by a reader
// thread; closing its input ends it.
class line_child {
public:
    line_child(const std::string &program, const std::vector<std::string> &args)
        : child(std::make_unique<mirn::process>(program, args))
    {
        // Started in the constructor's body, when the mutex and the other members declared after
        // the thread already exist.
        reader = std::thread([this] {
            std::string chunk;
            try {
                while (child->read(&mirn::process::string_reader, &chunk, 0)) {
                    // Locked only once a read has returned, so lines() and wait() are not held up
                    // while the program is silent.
                    std::lock_guard<std::mutex> l(m);
                    out += chunk;
                    chunk.clear();
                    cv.notify_all();
                }
            } catch (...) {
            }
            std::lock_guard<std::mutex> l(m);
            // Also reached after an exception, so that waiting callers wake up at once instead of
            // sitting out their time.
            ended = true;
            cv.notify_all();
        });
    }
    ~line_child() { end(); }
    // For programs that do not end when their input closes.
    int pid() const { return child ? child->pid() : -1; }
    void end()
    {
        if (!child)
            return;
        child->close_write();
        long long code = 0;
        if (!child->wait(10, &code))
            child->kill(9);
        // The child has ended or been killed by now, so the reader's loop can finish. The process
        // object goes only after the join because the thread still reads from it; the empty
        // pointer makes a second call do nothing.
        reader.join();
        child.reset();
    }
    bool say(const std::string &line)
    {
        const std::string text = line + "\n";
        return child && ::write(child->write_fd(), text.data(), text.size()) == ssize_t(text.size());
    }
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> l(m);
        return split();
    }
    // Waits until `ready` holds for the lines so far, or the time is up or
    // the program ended.
    bool wait(const std::function<bool(const std::vector<std::string> &)> &ready, int seconds = 30)
    {
        std::unique_lock<std::mutex> l(m);
        // The condition is checked once more after the wait, so a program that ended without the
        // wanted line gives false, and one that printed it just before ending gives true.
        return cv.wait_for(l, std::chrono::seconds(seconds), [&] { return ready(split()) || ended; }) &&
               ready(split());
    }
    bool wait_line(const std::string &line, int seconds = 30)
    {
        return wait([&](const std::vector<std::string> &all) {
            return std::find(all.begin(), all.end(), line) != all.end();
        }, seconds);
    }

private:
    // Returns complete lines only: "a\nb" gives just "a" until the next newline arrives. The
    // caller must hold m.
    std::vector<std::string> split() const
    {
        std::vector<std::string> all;
        size_t start = 0;
        for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
            all.push_back(out.substr(start, nl - start));
        return all;
    }
    std::unique_ptr<mirn::process> child;
    std::thread reader;
    std::mutex m;
    std::condition_variable cv;
    std::string out;
    bool ended = false;
};

} // namespace relay_e2e
