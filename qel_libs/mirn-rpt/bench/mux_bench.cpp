// The multiplexer's plain channel in process: one multiplexer framing into
// an in-memory pipe, a second one taking the frames apart, beside the same
// pipe carrying the bytes unframed to a sink.
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

using mirn::netbuf;
using mirn::object;

// Hands every send straight to `peer`; answers the first send (a
// multiplexer's request) with `reply` to `self`.
class pipe_transport : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        if (!reply.empty() && self) {
            std::string r;
            r.swap(reply);
            self->received(netbuf::from_string(r));
            return;
        }
        if (peer)
            peer->received(data);
    }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}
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

object<mirn::rptMux> started_mux(object<mirn::rptMuxSink> sink, pipe_transport *&pipe_raw)
{
    object<mirn::rptMux> mux(new mirn::rptMux(sink, "a.test", "a.test", "", "", 1, ""));
    pipe_raw = new pipe_transport;
    object<rptTransport> pipe(pipe_raw);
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
    spipe->peer = receiver.raw();
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    for (auto _ : state)
        sender->send(2, payload, false);
    if (receiver_sink->bytes != (long long)state.iterations() * state.range(0))
        state.SkipWithError("bytes lost");
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
    sender->disconnect();
    receiver->disconnect();
}

void BM_BarePipe(benchmark::State &state)
{
    count_sink sink;
    pipe_transport pipe;
    pipe.peer = &sink;
    const netbuf payload = netbuf::from_string(std::string(size_t(state.range(0)), 'x'));
    for (auto _ : state)
        pipe.send(netbuf(payload));
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}

} // namespace

BENCHMARK(BM_MuxPlainChannel)->Arg(1024)->Arg(65536);
BENCHMARK(BM_BarePipe)->Arg(1024)->Arg(65536);
BENCHMARK_MAIN();
