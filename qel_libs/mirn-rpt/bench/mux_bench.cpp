// The multiplexer's plain channel in process: one multiplexer framing into
// an in-memory pipe, a second one taking the frames apart, beside the same
// pipe carrying the bytes unframed to a sink; and a multiplexer sending over
// the relay adapter on loopback beside the adapter alone to the same peer.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/net/tcp_connect.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/netmt_2_tr.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <benchmark/benchmark.h>

#include "loopback_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

using mirn::netbuf;
using mirn::object;
using mirn_bench::loopback_peer;

// Hands every send straight to `peer`; answers the first send (a
// multiplexer's request) with `reply` to `self`.
class pipe_transport : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        if (!reply.empty() && self) {
            std::string r;
            // Swapping empties reply before received() runs, so a send made from inside that call
            // goes on to the peer and is not answered again. The request itself is not forwarded.
            r.swap(reply);
            self->received(netbuf::from_string(r));
            return;
        }
        // With no peer set the data is dropped, which is what happens to later sends of the
        // receiving multiplexer.
        if (peer)
            peer->received(data);
    }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}
    // Neither pointer owns its target; the caller keeps both ends alive while anything can still
    // be sent.
    rptTransportSink *peer = nullptr;
    rptTransportSink *self = nullptr;
    std::string reply;
};

class count_sink : public rptTransportSink {
public:
    void received(const netbuf &data) override { bytes += data.size(); }
    void broken() override {}
    void queue_empty() override {}
    long long bytes = 0;
};

// Sums payload over all channels and ignores the other events, since the benchmarks need just the
// total.
class count_mux_sink : public mirn::rptMuxSink {
public:
    const std::string &obj_tag() override { return tag; }
    void queue_empty() override {}
    void broken() override {}
    void received(long long, netbuf &data) override { bytes += data.size(); }
    void channel_error(long long, std::string) override {}
    void channel_closed(long long) override {}
    void pong(const netbuf &) override {}
    void frame_received(int, long long) override {}
    void service_address(const std::string &, const std::string &, int &) override {}
    std::string tag = "bench";
    long long bytes = 0;
};

// Returns a multiplexer that has finished its handshake, and its pipe through pipe_raw. The local
// reference ends on return, so that raw pointer is good just as long as the multiplexer holds on
// to its transport.
object<mirn::rptMux> started_mux(object<mirn::rptMuxSink> sink, pipe_transport *&pipe_raw)
{
    object<mirn::rptMux> mux(new mirn::rptMux(sink, "a.test", "a.test", "", "", 1, ""));
    pipe_raw = new pipe_transport;
    object<rptTransport> pipe(pipe_raw);
    // self and reply must be set before start_and_wait(), because the request is answered from
    // within the pipe's send().
    pipe_raw->self = mux.raw();
    pipe_raw->reply = "HTTP/1.0 200 OK\r\nProtocol: MUXV2\r\n\r\n";
    mux->start_and_wait(pipe, 5, mirn::at_ssl_strict);
    return mux;
}

void BM_MuxPlainChannel(benchmark::State &state)
{
    mirn::init_mirnlock();
    auto *receiver_sink = new count_mux_sink;
    object<mirn::rptMuxSink> rs(receiver_sink);
    pipe_transport *rpipe = nullptr, *spipe = nullptr;
    object<mirn::rptMux> receiver = started_mux(rs, rpipe);
    object<mirn::rptMuxSink> ss(new count_mux_sink);
    object<mirn::rptMux> sender = started_mux(ss, spipe);
    // Joined after both handshakes. From now on a send on one multiplexer is framed, handed by the
    // pipe to the other's received() and counted in receiver_sink.
    spipe->peer = receiver.raw();
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    for (auto _ : state)
        sender->send(2, payload, false);
    // No wait is needed before this check as long as the whole path runs inside send(); an
    // asynchronous step would make it report lost bytes.
    if (receiver_sink->bytes != (long long)state.iterations() * state.range(0))
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    sender->disconnect();
    receiver->disconnect();
}

void BM_BarePipe(benchmark::State &state)
{
    // reply stays empty here, so the first send already goes to the sink. Nothing is framed or
    // taken apart, which leaves the cost of the netbuf copy and two virtual calls.
    count_sink sink;
    pipe_transport pipe;
    pipe.peer = &sink;
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    for (auto _ : state)
        pipe.send(netbuf(payload));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

void start_library()
{
    // The static makes this a single start however often the benchmark functions are called.
    static mirn::init *start = new mirn::init(nullptr); // kept for the process
    (void)start;
}

// Turns the callback-style connect into a plain call: the connect sink is made around the caller's
// sink, and wait_transport() hands back the transport to send on.
object<rptTransport> adapter_to(int port, object<rptTransportSink> sink)
{
    auto cs = mirn::rpt_netmt_connect_sink::create("bench", mirn::qexecutor(mirn::conn_pool_next_queued()));
    mirn::tcp_connect(cs->make_connect_sink(sink), "127.0.0.1", port);
    return cs->wait_transport();
}

// Sends of one size per batch; the batch ends when the peer has it all.
const long long batch_bytes = 8ll << 20;

void BM_MuxPlainChannelOverTheAdapter(benchmark::State &state)
{
    start_library();
    // Declared first and therefore destroyed last; its destructor waits for the connection to end,
    // which the disconnect at the bottom brings about.
    loopback_peer far(true);
    object<mirn::rptMux> mux(new mirn::rptMux(object<mirn::rptMuxSink>(new count_mux_sink), "a.test", "a.test", "",
                                              "", 1, ""));
    object<rptTransport> tr = adapter_to(far.port, object<rptTransportSink>(mux));
    mux->start_and_wait(tr, 5, mirn::at_ssl_strict);
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    // A frame on the wire: varint length of channel and payload, varint
    // channel, payload.
    auto varint_size = [](long long v) {
        // A varint carries 7 bits a byte, so 1025 takes 2 bytes and 65537 takes 3.
        int n = 1;
        while (v >>= 7)
            ++n;
        return n;
    };
    // Channel 2 fits in one byte. A 1024-byte payload makes 2 + 1 + 1024 = 1027 bytes on the wire,
    // and 65536 makes 3 + 1 + 65536 = 65540.
    const long long framed = varint_size(1 + state.range(0)) + 1 + state.range(0);
    // 8 MiB is 8192 sends of 1024 bytes or 128 of 65536.
    const long long per_batch = batch_bytes / state.range(0);
    long long expected = 0;
    for (auto _ : state) {
        for (long long i = 0; i < per_batch; ++i)
            mux->send(2, payload, false);
        // The peer counts framed bytes from the start of the connection, so the target grows with
        // each batch and includes the framing. If the frame layout became shorter, the wait below
        // would not end.
        expected += per_batch * framed;
        far.wait_for(expected);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * per_batch * state.range(0));
    mux->disconnect();
}

class quiet_sink : public rptTransportSink {
public:
    void received(const netbuf &) override {}
    void broken() override {}
    void queue_empty() override {}
};

void BM_AdapterAlone(benchmark::State &state)
{
    start_library();
    // The adapter sends no request, so the peer counts from the first byte and the target is
    // payload alone.
    loopback_peer far(false);
    object<rptTransport> tr = adapter_to(far.port, object<rptTransportSink>(new quiet_sink));
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    const long long per_batch = batch_bytes / state.range(0);
    long long expected = 0;
    for (auto _ : state) {
        for (long long i = 0; i < per_batch; ++i)
            tr->send(payload);
        expected += per_batch * state.range(0);
        far.wait_for(expected);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * per_batch * state.range(0));
    // Has to come before the peer's destructor, which joins a thread still reading from this
    // connection.
    tr->disconnect();
}

} // namespace

BENCHMARK(BM_MuxPlainChannel)->Arg(1024)->Arg(65536);
BENCHMARK(BM_BarePipe)->Arg(1024)->Arg(65536);
// The adapter benchmarks wait for another thread to read the bytes, so they are timed by the wall
// clock; the two above do their work in the calling thread.
BENCHMARK(BM_MuxPlainChannelOverTheAdapter)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK(BM_AdapterAlone)->Arg(1024)->Arg(65536)->UseRealTime();
BENCHMARK_MAIN();
