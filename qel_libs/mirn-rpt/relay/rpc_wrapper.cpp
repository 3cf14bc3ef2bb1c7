#include <mirn-rpt/relay/rpc_wrapper.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/strings.h>

#include <utility>

namespace {

struct global_lock {
    global_lock() { mirn::mirn_lock(); }
    ~global_lock() { mirn::mirn_unlock(); }
    global_lock(const global_lock &) = delete;
    global_lock &operator=(const global_lock &) = delete;
};

// Digits only, as a 32-bit unsigned number; anything that does not read
// (no digits, a sign, too large) is 0, the id no call has.
uint32_t read_id(const std::string &text, size_t from)
{
    while (from < text.size() && text[from] == ' ')
        ++from;
    uint64_t value = 0;
    size_t digits = 0;
    for (; from < text.size() && text[from] >= '0' && text[from] <= '9'; ++from, ++digits) {
        value = value * 10 + uint64_t(text[from] - '0');
        if (value > 0xFFFFFFFFull)
            return 0;
    }
    return digits ? uint32_t(value) : 0;
}

} // namespace

namespace mirn {

// ---- rpcCalls ----

rpcCalls::rpcCall_i::rpcCall_i() : done(0x7FFFFFFF, 0) {}

netbuf rpcCalls::rpcCall_i::wait(long *timeout)
{
    if (!timeout)
        done.wait();
    else if (!done.wait(*timeout))
        throw exception::function("wait");
    if (failed)
        throw exception(result.to_string());
    return netbuf(result);
}

refc_obj<rpcCalls::rpcCall_i> rpcCalls::add()
{
    refc_obj<rpcCall_i> call(new rpcCall_i);
    rec_lock hold(m_lock);
    call->id = m_next_id++;
    m_calls[call->id] = call;
    return call;
}

bool rpcCalls::result(uint64_t id, netbuf &data, bool failed)
{
    refc_obj<rpcCall_i> call;
    {
        rec_lock hold(m_lock);
        auto it = m_calls.find(id);
        if (it == m_calls.end())
            return false;
        call = it->second;
        m_calls.erase(it);
        call->result.swap(data);
        call->failed = failed;
        call->done.post();
    }
    return true;
}

bool rpcCalls::cancel(uint64_t id, const std::string &text)
{
    netbuf data = netbuf::from_string(text);
    return result(id, data, true);
}

void rpcCalls::clear()
{
    std::map<uint64_t, refc_obj<rpcCall_i>> calls;
    {
        rec_lock hold(m_lock);
        for (auto &[id, call] : m_calls) {
            call->result = netbuf::from_string("cleared");
            call->failed = true;
            call->done.post();
        }
        calls.swap(m_calls);
    }
}

size_t rpcCalls::size()
{
    rec_lock hold(m_lock);
    return m_calls.size();
}

// ---- the reply object handed to the sink ----

namespace {

class rpc_reply : public rpcWrapperSink::reply {
public:
    rpc_reply(std::string id, object<rpcWrapper> wrapper) : m_id(std::move(id)), m_wrapper(std::move(wrapper)) {}

    void send(const netbuf &payload) override
    {
        global_lock hold;
        if (m_replied)
            throw exception::function("send");
        // Counts as sent even when the transport is gone, so the destructor
        // does not try again.
        m_replied = true;
        netbuf message = rpcWrapper::reply_message(m_id, payload);
        m_wrapper->get_rptTransport()->send(message);
    }

    ~rpc_reply() override
    {
        if (m_replied)
            return;
        try {
            send(netbuf());
        } catch (...) {
        }
    }

private:
    std::string m_id;
    bool m_replied = false;
    object<rpcWrapper> m_wrapper;
};

} // namespace

// ---- rpcWrapper ----

rpcWrapper::rpcWrapper(object<rptTransport> transport, object<rpcWrapperSink> sink)
    : m_transport(std::move(transport)), m_sink(std::move(sink))
{}

rpcWrapper::~rpcWrapper()
{
    m_ignoring = true;
    {
        global_lock hold;
        m_closed = true;
    }
    m_calls.clear();
}

netbuf rpcWrapper::request_message(uint64_t id, const netbuf &payload)
{
    netbuf message(payload);
    message.prepend(stringify(id) + "\n");
    return message;
}

netbuf rpcWrapper::reply_message(const std::string &id, const netbuf &payload)
{
    netbuf message(payload);
    message.prepend("result " + id + "\n");
    return message;
}

rpcWrapper::parsed rpcWrapper::parse(const netbuf &message)
{
    parsed out;
    const int eol = message.find('\n', message.size());
    std::string line;
    if (eol < 0) {
        line = message.to_string();
    } else {
        line = netbuf(message, 0, eol).to_string();
        out.payload = netbuf(message, eol + 1);
    }
    size_t start = line.find_first_not_of(' ');
    if (start == std::string::npos)
        start = line.size();
    size_t end = line.find(' ', start);
    if (end == std::string::npos)
        end = line.size();
    out.word = line.substr(start, end - start);
    if (out.word == "result") {
        out.is_result = true;
        out.result_id = read_id(line, end);
    }
    return out;
}

refc_obj<rpcCalls::rpcCall_i> rpcWrapper::async_call(const netbuf &request)
{
    refc_obj<rpcCalls::rpcCall_i> call = m_calls.add();
    try {
        global_lock hold;
        if (m_closed)
            throw exception::function("async_call");
        object<rptTransport> transport = m_transport;
        netbuf message = request_message(call->id, request);
        transport->send(message);
    } catch (...) {
        try {
            m_calls.cancel(call->id, "error");
        } catch (...) {
        }
        throw;
    }
    return call;
}

netbuf rpcWrapper::call(const netbuf &request, long *timeout)
{
    refc_obj<rpcCalls::rpcCall_i> pending;
    try {
        pending = async_call(request);
        return pending->wait(timeout);
    } catch (...) {
        // A reply that comes after this finds no entry and is dropped.
        if (pending) {
            try {
                m_calls.cancel(pending->id, "timeout");
            } catch (...) {
            }
        }
        throw;
    }
}

void rpcWrapper::ping()
{
    global_lock hold;
    if (m_closed)
        throw exception::function("ping");
    object<rptTransport> transport = m_transport;
    transport->send(netbuf::from_string("result 0\n"));
}

object<rptTransport> rpcWrapper::get_rptTransport()
{
    global_lock hold;
    return m_transport;
}

size_t rpcWrapper::waiting_calls()
{
    return m_calls.size();
}

void rpcWrapper::reset_closed()
{
    global_lock hold;
    m_closed = false;
}

void rpcWrapper::received(const netbuf &message)
{
    if (m_ignoring)
        return;
    try {
        parsed in = parse(message);
        if (in.is_result) {
            if (m_calls.result(in.result_id, in.payload, false))
                return;
            if (in.result_id == 0) {
                object<rpcWrapperSink> sink;
                {
                    global_lock hold;
                    sink = m_sink;
                }
                if (sink)
                    sink->rpc_keepalive();
            }
            return;
        }
        object<rpcWrapperSink> sink;
        {
            global_lock hold;
            sink = m_sink;
        }
        object<rpcWrapperSink::reply> answer(new rpc_reply(in.word, object<rpcWrapper>(this)));
        sink->func(in.payload, std::move(answer));
    } catch (...) {
        object<rptTransport> transport;
        {
            global_lock hold;
            transport = m_transport;
        }
        if (transport) {
            try {
                transport->disconnect();
            } catch (...) {
            }
        }
    }
}

void rpcWrapper::broken()
{
    object<rptTransport> transport;
    object<rpcWrapperSink> sink;
    {
        global_lock hold;
        m_closed = true;
        transport = std::exchange(m_transport, object<rptTransport>());
        sink = std::exchange(m_sink, object<rpcWrapperSink>());
    }
    // The transport may go with its last handle here, outside the lock.
    transport.reset();
    m_calls.clear();
    sink->rpc_broken();
}

void rpcWrapper::queue_empty() {}

} // namespace mirn
