#pragma once
// A stand-in for the relay's RPC wrapper under qel::control_rpc: it records
// every request (waiting or not) and answers waiting calls from a script
// keyed by call number. A call number with no answer waits like a relay that
// never replies, until the time-out or a disconnect.
#include <qel_light/session/control_rpc.h>

#include <mirn-rpt/core/packet.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qel_light_test {

struct rpc_request {
    int64_t number = 0;
    std::string fields; // the payload without the call number
    std::string bytes;  // the whole payload
    bool waited = false;
};

class fake_rpc_link : public qel::rpc_link {
public:
    using answer_fn = std::function<mirn::netbuf(const rpc_request &)>;

    mirn::netbuf call(const mirn::netbuf &request, int64_t timeout_ms) override
    {
        rpc_request r = record(request, true);
        std::unique_lock<std::mutex> l(m);
        last_timeout_ms = timeout_ms;
        if (broken)
            throw mirn::exception("cleared");
        auto it = answers.find(r.number);
        if (it != answers.end()) {
            answer_fn f = it->second;
            l.unlock();
            return f(r);
        }
        ++waiting;
        cv.notify_all();
        bool ended = cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return broken; });
        --waiting;
        if (ended)
            throw mirn::exception("cleared");
        throw mirn::exception("timeout");
    }
    void async_call(const mirn::netbuf &request) override
    {
        std::lock_guard<std::mutex> l(m);
        if (broken)
            throw mirn::exception::function("async_call");
        requests.push_back(parse(request, false));
        cv.notify_all();
    }
    void ping() override
    {
        std::lock_guard<std::mutex> l(m);
        if (broken)
            throw mirn::exception::function("ping");
        ++pings;
    }
    void disconnect() override
    {
        std::lock_guard<std::mutex> l(m);
        broken = true;
        ++disconnects;
        cv.notify_all();
    }

    void answer(int64_t number, answer_fn f)
    {
        std::lock_guard<std::mutex> l(m);
        answers[number] = std::move(f);
    }
    void answer_bytes(int64_t number, const mirn::netbuf &reply)
    {
        answer(number, [reply](const rpc_request &) { return reply; });
    }
    std::vector<rpc_request> taken()
    {
        std::lock_guard<std::mutex> l(m);
        return std::vector<rpc_request>(requests.begin(), requests.end());
    }
    std::vector<int64_t> numbers()
    {
        std::vector<int64_t> out;
        for (const rpc_request &r : taken())
            out.push_back(r.number);
        return out;
    }
    bool wait_for(const std::function<bool()> &ready, int ms = 10000)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, std::chrono::milliseconds(ms), ready);
    }
    bool wait_request(int64_t number, int ms = 10000)
    {
        return wait_for([&] {
            for (const rpc_request &r : requests)
                if (r.number == number)
                    return true;
            return false;
        }, ms);
    }

    std::mutex m;
    std::condition_variable cv;
    std::deque<rpc_request> requests;
    std::map<int64_t, answer_fn> answers;
    bool broken = false;
    int pings = 0;
    int disconnects = 0;
    int waiting = 0;
    int64_t last_timeout_ms = 0;

private:
    static rpc_request parse(const mirn::netbuf &request, bool waited)
    {
        rpc_request r;
        r.bytes = request.to_string();
        r.waited = waited;
        mirn::netbuf rest(request);
        long long n = 0;
        mirn_packet<long long>::pop(rest, n);
        r.number = n;
        r.fields = rest.to_string();
        return r;
    }
    rpc_request record(const mirn::netbuf &request, bool waited)
    {
        rpc_request r = parse(request, waited);
        std::lock_guard<std::mutex> l(m);
        requests.push_back(r);
        cv.notify_all();
        return r;
    }
};

// Reply payloads as the relay writes them.
inline mirn::netbuf reply_status(long long status)
{
    mirn::netbuf b;
    mirn_packet<long long>::push(b, status);
    return b;
}
inline mirn::netbuf reply_error(long long code, const std::string *message)
{
    mirn::netbuf b;
    if (message)
        mirn_packet<std::string>::push(b, *message);
    mirn_packet<long long>::push(b, code);
    mirn_packet<long long>::push(b, 1);
    return b;
}
// Status 3 with `value` packed as one buffer.
inline mirn::netbuf reply_buffer(const mirn::netbuf &value)
{
    mirn::netbuf b;
    mirn_packet<mirn::netbuf>::push(b, value);
    mirn_packet<long long>::push(b, 3);
    return b;
}
// The value of call 51 in the order the relay writes it, so that the
// client reads redirect first.
inline mirn::netbuf resolve_value(const std::string &sid, const std::string &key, unsigned long long seq,
                                  const std::string &redirect)
{
    mirn::netbuf v;
    mirn_packet<std::string>::push(v, std::string("unused"));
    mirn_packet<unsigned long long>::push(v, seq);
    mirn_packet<std::string>::push(v, sid);
    mirn_packet<std::string>::push(v, key);
    mirn_packet<std::string>::push(v, redirect);
    return v;
}
inline mirn::netbuf string_value(const std::string &text)
{
    mirn::netbuf v;
    mirn_packet<std::string>::push(v, text);
    return v;
}

} // namespace qel_light_test
