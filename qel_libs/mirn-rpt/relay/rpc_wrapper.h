#pragma once
// rpcWrapper: numbered request/response calls in both directions over a
// message-preserving relay transport (every received() is one whole message,
// as rptPacket delivers them).
//
// Wire format, one message each ("\n" is 0x0A):
//   request     "<id>\n<payload>"
//   reply       "result <id>\n<payload>"
//   keep-alive  "result 0\n"   (id 0 never names a call)
// Our own calls are numbered from 1. A peer's request is named by the first
// word of its header line, any word but "result", and that word is echoed
// unchanged in the reply.
//
// Guarantees:
// - Every call ends exactly once: with its reply, with "cleared" when the
//   transport breaks, or with the "wait" exception on a time-out, after
//   which a late reply finds no entry and is dropped.
// - Every peer request gets exactly one reply: the handler's, or an empty
//   one when the handler drops the reply object without answering.
// - The sink's func() runs on the transport's executor without the global
//   lock, so a handler may itself call(); rpc_broken() comes once, from
//   broken().
// - Any fault while handling an incoming message disconnects the transport.
//
// Locks: the call table has its own recursive lock; the transport and sink
// handles and the closed flag are guarded by the library's global lock.
// The wrapper must be held in a mirn::object, since replies keep it alive
// through a handle made from `this`.
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/relay/rpt_transport.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

namespace mirn {

// The calls that wait for their result.
class rpcCalls {
public:
    class rpcCall_i : public refc_obj_class {
    public:
        rpcCall_i();
        // Blocks until the result (null: without limit, else at most
        // *timeout seconds; then throws mirn::exception "wait"). A failed
        // call throws a mirn::exception whose text is the error text.
        netbuf wait(long *timeout);

        uint64_t id = 0;
        semaphore done;
        netbuf result;
        bool failed = false;
    };

    rpcCalls() = default;
    rpcCalls(const rpcCalls &) = delete;
    rpcCalls &operator=(const rpcCalls &) = delete;

    // A new call with the next id, entered in the table.
    refc_obj<rpcCall_i> add();
    // Completes and removes call `id` (data is swapped into it); false when
    // there is no such call.
    bool result(uint64_t id, netbuf &data, bool failed);
    // Fails call `id` with `text`.
    bool cancel(uint64_t id, const std::string &text);
    // Fails every waiting call with "cleared" and empties the table.
    void clear();
    size_t size();

private:
    rec_mutex m_lock;
    std::map<uint64_t, refc_obj<rpcCall_i>> m_calls;
    uint64_t m_next_id = 1;
};

// The answering side of a wrapper, supplied by its owner.
class rpcWrapperSink {
public:
    // One request's answer; a second send() throws "send".
    class reply {
    public:
        virtual ~reply() = default;
        virtual void send(const netbuf &payload) = 0;
    };

    virtual ~rpcWrapperSink() = default;
    virtual void func(const netbuf &request, object<reply> answer) = 0;
    virtual void rpc_broken() = 0;
    virtual void rpc_keepalive() = 0;
    virtual const std::string &obj_tag() { return rptTransportSink::g_empty_string; }
};

class rpcWrapper : public rptTransportSink {
public:
    rpcWrapper(object<rptTransport> transport, object<rpcWrapperSink> sink);

    // rptTransportSink
    void received(const netbuf &message) override;
    void broken() override;
    void queue_empty() override;
    ~rpcWrapper() override;
    // Clears the closed flag only; without a transport the next call still
    // fails (in send, cancelled with "error").
    virtual void reset_closed();

    // Sends a request; the caller waits on the returned call. Throws
    // "async_call" once closed.
    refc_obj<rpcCalls::rpcCall_i> async_call(const netbuf &request);
    // async_call and wait; a null timeout waits without limit. On any
    // failure the call's entry is gone before the exception leaves.
    netbuf call(const netbuf &request, long *timeout);
    // The keep-alive; throws "ping" once closed.
    void ping();
    // Empty after broken().
    object<rptTransport> get_rptTransport();

    // Calls still waiting for their result.
    size_t waiting_calls();

    // The wire forms, built in one place.
    static netbuf request_message(uint64_t id, const netbuf &payload);
    static netbuf reply_message(const std::string &id, const netbuf &payload);
    struct parsed {
        bool is_result = false;
        uint32_t result_id = 0; // replies: 0 when the id does not read
        std::string word;       // requests: the id text to echo
        netbuf payload;
    };
    static parsed parse(const netbuf &message);

private:
    rpcCalls m_calls;
    object<rptTransport> m_transport;
    object<rpcWrapperSink> m_sink;
    bool m_closed = false;
    std::atomic<bool> m_ignoring{false};
};

} // namespace mirn
