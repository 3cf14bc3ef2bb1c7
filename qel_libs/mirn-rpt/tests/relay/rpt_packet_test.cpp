/*
 * Tests rptPacket, which cuts a byte stream into packets led by a decimal length line, and
 * rptChannel, which carries numbered channels in binary frames. Each object sits between a fake
 * transport and a recording sink: the tests feed bytes through received(), read results from the
 * sink and read written bytes from the transport's sent list. rptPacket gets an executor that only
 * queues, so a test must drain it before it looks for packets. rptChannel gets no executor, and
 * its sink is checked straight after received().
 */
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/rpt_packet.h>

#include "relay_test_support.h"
#include "../support/global_lock.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;

// Records what is sent through it and how often it is disconnected.
class packet_transport : public rptTransport {
public:
    void send(const netbuf &data) override { sent.push_back(data.to_string()); }
    void disconnect() override { ++disconnects; }
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override { ++no_delays; }
    int64_t last_received() override { return 42; }
    void ioctl(const std::string &, std::string &answer) override { answer = "fake"; }

    std::vector<std::string> sent;
    int disconnects = 0;
    int no_delays = 0;
};

// Keeps posted work until the test runs it, so a test sees whether anything
// reached the sink without going through the executor.
class queue_executor {
public:
    void execute(const mirn::runnable &r) { queue.push_back(r); }
    void drain()
    {
        // The queue is swapped out before anything runs, so work posted by a running job lands in
        // the new queue and waits for the next drain instead of disturbing this loop.
        auto work = std::exchange(queue, {});
        for (auto &r : work)
            r.run_and_delete();
    }
    ~queue_executor()
    {
        // Work left undrained is deleted without running. drain() empties the queue first, so no
        // runnable is released twice.
        for (auto &r : queue)
            r.delete_only();
    }
    mirn::executor as_executor() { return mirn::executor_f<queue_executor>::of(*this); }
    std::vector<mirn::runnable> queue;
};

// The order of the members matters: ex is built before pkt, which gets an executor referring to
// it, and pkt_h is destroyed before ex.
struct packet_rig {
    queue_executor ex;
    relay_test::recording_sink *sink = new relay_test::recording_sink;
    object<rptTransportSink> sink_h{sink};
    packet_transport *tr = new packet_transport;
    object<rptTransport> tr_h{tr};
    mirn::rptPacket *pkt = new mirn::rptPacket(ex.as_executor());
    object<mirn::rptPacket> pkt_h{pkt};
    packet_rig()
    {
        pkt->set_sink(sink_h);
        pkt->start(tr_h);
    }
};

// One stream and its outcome: chunks are fed one by one, packets is what the sink must hold
// afterwards, and breaks asks for exactly one broken() and one disconnect().
struct reassembly_case {
    const char *name;
    std::vector<std::string> chunks;
    std::vector<std::string> packets;
    bool breaks;
};

TEST(RptPacket, ReassemblesLengthLinePacketsAndDisconnectsOnBadLengths)
{
    // These two pin the longest length line: 19 bytes without a newline still wait for more, while
    // the 20th ends the connection.
    const std::string no_eol_20(20, '1');
    const std::string no_eol_19(19, '1');
    // In "OK lines between", the first OK is skipped, 2 takes "ab", two more OK lines are skipped
    // and 1 takes "c". The binary payload needs explicit string sizes because it holds a zero
    // byte. 67108865 is 64 * 1024 * 1024 + 1. In the last case "x" must still be delivered
    // although -5 follows it in the same chunk.
    const std::vector<reassembly_case> cases = {
        {"split payload", {"5\n123", "45"}, {"12345"}, false},
        {"OK line first", {"OK\n5\n123", "45"}, {"12345"}, false},
        {"OK lines between", {"OK\n2\nabOK\nOK\n1\nc"}, {"ab", "c"}, false},
        {"two in one chunk", {"3\nabc4\nwxyz"}, {"abc", "wxyz"}, false},
        {"byte by byte", {"1", "2", "\n", "hello", " ", "world!"}, {"hello world!"}, false},
        {"empty packet", {"0\n"}, {""}, false},
        {"no number reads as 0", {"abc\n"}, {""}, false},
        {"binary payload", {std::string("3\n\0\n\xff", 5)}, {std::string("\0\n\xff", 3)}, false},
        {"19 bytes without newline wait", {no_eol_19}, {}, false},
        {"20 bytes without newline", {no_eol_20}, {}, true},
        {"long line across chunks", {"1234567890", "1234567890"}, {}, true},
        {"negative", {"-1\n"}, {}, true},
        {"above the bound", {"67108865\n"}, {}, true},
        {"too big for an int", {"99999999999\n"}, {}, true},
        {"good packet then a bad one", {"1\nx-5\n"}, {"x"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        packet_rig rig;
        for (const auto &chunk : c.chunks)
            rig.pkt->received(netbuf::from_string(chunk));
        // Nothing reaches the sink on the transport's thread.
        EXPECT_TRUE(rig.sink->chunks.empty());
        // A break is queued like a packet, so even the bad lengths leave this at 0 until the
        // drain.
        EXPECT_EQ(rig.sink->broken_count, 0);
        rig.ex.drain();
        EXPECT_EQ(rig.sink->chunks, c.packets);
        EXPECT_EQ(rig.sink->broken_count, c.breaks ? 1 : 0);
        EXPECT_EQ(rig.tr->disconnects, c.breaks ? 1 : 0);
    }
}

TEST(RptPacket, OwnerSetsTheBound)
{
    packet_rig rig;
    rig.pkt->set_max_packet(4);
    // The bound is inclusive: with 4 set, "4\nabcd" passes, and the line "5\n" breaks the stream
    // before any of its body has come.
    rig.pkt->received(netbuf::from_string("4\nabcd5\n"));
    rig.ex.drain();
    EXPECT_EQ(rig.sink->chunks, std::vector<std::string>{"abcd"});
    EXPECT_EQ(rig.sink->broken_count, 1);
}

TEST(RptPacket, FramesQueuedBeforeStartGoInOneSendAndNothingAfterDisconnect)
{
    // Built by hand because packet_rig calls start() in its constructor, and this test needs the
    // time before that.
    queue_executor ex;
    auto *sink = new relay_test::recording_sink;
    object<rptTransportSink> sink_h(sink);
    auto *tr = new packet_transport;
    object<rptTransport> tr_h(tr);
    object<mirn::rptPacket> pkt(new mirn::rptPacket(ex.as_executor()));
    pkt->set_sink(sink_h);
    // Without a transport, the calls that must return something throw, while no_delay() below
    // passes quietly and is not replayed by start(): the count is 1 after the second call.
    EXPECT_THROW(pkt->last_received(), mirn::exception);
    std::string answer;
    EXPECT_THROW(pkt->ioctl("x", answer), mirn::exception);
    pkt->no_delay();

    pkt->send(netbuf::from_string("hello"));
    pkt->send(netbuf::from_string(""));
    pkt->start(tr_h);
    EXPECT_EQ(tr->sent, std::vector<std::string>{"5\nhello0\n"});
    pkt->send(netbuf::from_string("abc"));
    EXPECT_EQ(tr->sent.back(), "3\nabc");
    EXPECT_EQ(pkt->last_received(), 42);
    pkt->ioctl("x", answer);
    EXPECT_EQ(answer, "fake");
    pkt->no_delay();
    EXPECT_EQ(tr->no_delays, 1);

    // Both calls end the connection, yet the transport sees one disconnect and the sink one
    // broken(). The send and the receive after them leave no trace, even once the executor is
    // drained.
    pkt->broken();
    pkt->disconnect();
    pkt->send(netbuf::from_string("late"));
    pkt->received(netbuf::from_string("1\nz"));
    ex.drain();
    EXPECT_EQ(tr->sent.size(), 2u);
    EXPECT_EQ(tr->disconnects, 1);
    EXPECT_EQ(sink->broken_count, 1);
    EXPECT_TRUE(sink->chunks.empty());
}

// ---- rptChannel ----

class channel_sink : public mirn::rptChannelSink {
public:
    void received(const netbuf &data) override { raw.push_back(data.to_string()); }
    void broken() override { ++broken_count; }
    void queue_empty() override { ++drained; }
    void received_channel(int channel, const netbuf &message) override
    {
        frames.emplace_back(channel, message.to_string());
        // Runs inside the channel's own delivery, after the frame is recorded, so a test can
        // change the channel while the rest of a buffer is still unparsed.
        if (on_frame)
            on_frame(channel, message.to_string());
    }
    std::vector<std::string> raw;
    std::vector<std::pair<int, std::string>> frames;
    std::function<void(int, const std::string &)> on_frame;
    int broken_count = 0;
    int drained = 0;
};

struct channel_rig {
    channel_sink *sink = new channel_sink;
    object<mirn::rptChannelSink> sink_h{sink};
    packet_transport *tr = new packet_transport;
    object<rptTransport> tr_h{tr};
    mirn::rptChannel *ch = new mirn::rptChannel(sink_h);
    object<mirn::rptChannel> ch_h{ch};
    channel_rig() { ch->start(tr_h); }
    // Cuts the bytes into chunks of piece bytes, the last one shorter if need be. piece must not
    // be 0, or the loop would never advance.
    void feed(const std::string &bytes, size_t piece)
    {
        for (size_t i = 0; i < bytes.size(); i += piece)
            ch->received(netbuf::from_string(bytes.substr(i, piece)));
    }
};

TEST(RptChannel, FramesRoundTripInBothFramingsWhateverTheChunks)
{
    const std::vector<std::pair<int, std::string>> messages = {
        {0, "hello"}, {7, ""}, {-3, std::string("\0RFB \n", 6)}, {65535, std::string(300, 'x')}};
    for (bool vint : {false, true}) {
        for (size_t piece : {size_t(1), size_t(3), size_t(100000)}) {
            SCOPED_TRACE(std::string(vint ? "vint" : "4-byte") + " pieces of " + std::to_string(piece));
            channel_rig sender;
            if (vint)
                sender.ch->set_vint();
            for (const auto &m : messages)
                sender.ch->send(m.first, netbuf::from_string(m.second));
            // Joining the sends removes their boundaries, so the receiver must find the frames
            // itself: pieces of 1 and 3 split headers and bodies, and 100000 hands over everything
            // at once.
            std::string wire;
            for (const auto &s : sender.tr->sent)
                wire += s;
            channel_rig receiver;
            // Both ends must be told to use varint lengths; this test sends nothing that would
            // switch the receiver.
            if (vint)
                receiver.ch->set_vint();
            receiver.feed(wire, piece);
            EXPECT_EQ(receiver.sink->frames, messages);
            EXPECT_EQ(receiver.ch->mode(), 2);
            EXPECT_EQ(receiver.sink->broken_count, 0);
        }
    }
}

TEST(RptChannel, RfbStreamPassesThroughAndTheDecisionWaitsForFourBytes)
{
    channel_rig rig;
    rig.ch->received(netbuf::from_string("RFB"));
    // Mode 0 means undecided, 1 raw and 2 framed. The three bytes are held back and later arrive
    // joined to the next chunk, as "RFB 003.008\n".
    EXPECT_EQ(rig.ch->mode(), 0);
    EXPECT_TRUE(rig.sink->raw.empty());
    rig.ch->received(netbuf::from_string(" 003.008\n"));
    // These bytes would read as a frame length of 5, but once the stream is raw the decision is
    // final and they pass through untouched.
    rig.ch->received(netbuf::from_string(std::string("\0\0\0\x05", 4)));
    EXPECT_EQ(rig.ch->mode(), 1);
    EXPECT_EQ(rig.sink->raw, (std::vector<std::string>{"RFB 003.008\n", std::string("\0\0\0\x05", 4)}));
    EXPECT_TRUE(rig.sink->frames.empty());

    channel_rig framed;
    framed.ch->received(netbuf::from_string(std::string("\0\0", 2)));
    EXPECT_EQ(framed.ch->mode(), 0);
    framed.ch->received(netbuf::from_string(std::string("\0", 1)));
    EXPECT_EQ(framed.ch->mode(), 0);
    netbuf body = netbuf::from_string("m");
    mirn_packet<int>::push(body, 2);
    // The length header is four bytes, high byte first, and this body is far below 256 bytes, so
    // its first three are zero. They were already fed above as two and one, hence substr(3).
    std::string rest = mirn::packetize(body).to_string().substr(3);
    framed.ch->received(netbuf::from_string(rest));
    EXPECT_EQ(framed.ch->mode(), 2);
    EXPECT_EQ(framed.sink->frames, (std::vector<std::pair<int, std::string>>{{2, "m"}}));
}

TEST(RptChannel, SwitchToVarintTakesEffectBetweenTwoFramesOfOneBuffer)
{
    channel_rig sender;
    // frame() uses the framing in force when it is called: the first frame has a 4-byte length,
    // the two after set_vint() have varint lengths.
    std::string wire = sender.ch->frame(1, netbuf::from_string("switch")).to_string();
    sender.ch->set_vint();
    wire += sender.ch->frame(2, netbuf::from_string("after")).to_string();
    wire += sender.ch->frame(3, netbuf::from_string("again")).to_string();

    channel_rig rig;
    // The switch happens while frames 2 and 3 wait in the same buffer. A channel that read lengths
    // ahead of delivery would misread them.
    rig.sink->on_frame = [&](int channel, const std::string &) {
        if (channel == 1)
            rig.ch->set_vint();
    };
    rig.ch->received(netbuf::from_string(wire));
    EXPECT_EQ(rig.sink->frames,
              (std::vector<std::pair<int, std::string>>{{1, "switch"}, {2, "after"}, {3, "again"}}));
    EXPECT_EQ(rig.sink->broken_count, 0);
}

TEST(RptChannel, FramesPastTheLimitStopTheChannelInBothFramings)
{
    struct limit_case {
        bool vint;
        unsigned long long length;
        bool stops;
    };
    // 0xFFFFFF is the largest length accepted and 0x1000000 the first refused. 0xFFFFFFFF would be
    // -1 in a signed 32-bit int, so it checks that a huge length does not slip through as a
    // negative one.
    const std::vector<limit_case> cases = {
        {true, 0xFFFFFF, false}, {true, 0x1000000, true}, {false, 0xFFFFFF, false}, {false, 0x1000000, true},
        {false, 0x7FFFFFFF, true}, {false, 0xFFFFFFFF, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + (c.vint ? " vint" : " 4-byte"));
        channel_rig rig;
        if (c.vint)
            rig.ch->set_vint();
        netbuf header;
        if (c.vint) {
            mirn::vint_push(header, c.length, true);
        } else {
            const uint32_t n = uint32_t(c.length);
            const char b[4] = {char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
            header.append(b, 4);
        }
        rig.ch->received(header);
        // Only the header has been fed so far, so an oversized frame is refused before any of its
        // body is buffered.
        EXPECT_EQ(rig.sink->broken_count, c.stops ? 1 : 0);
        EXPECT_EQ(rig.tr->disconnects, c.stops ? 1 : 0);
        if (!c.stops) {
            // The whole accepted frame arrives: a body that ends in channel 9.
            netbuf body = netbuf::from_string(std::string(c.length - 1, 'b'));
            mirn_packet<int>::push(body, 9);
            // The channel number is appended at the end and may take more than one byte, so the
            // surplus is cut from the front: the body then has exactly the announced length and
            // still ends in channel 9.
            body.erase_front(body.size() - int(c.length));
            rig.ch->received(body);
            ASSERT_EQ(rig.sink->frames.size(), 1u);
            EXPECT_EQ(rig.sink->frames[0].first, 9);
        }
    }
}

TEST(RptChannel, PendingFramesGoAtStartAndAStoppedChannelIsInert)
{
    auto *sink = new channel_sink;
    object<mirn::rptChannelSink> sink_h(sink);
    object<mirn::rptChannel> ch(new mirn::rptChannel(sink_h));
    ch->send(4, netbuf::from_string("a"));
    ch->send(netbuf::from_string("raw"));
    auto *tr = new packet_transport;
    object<rptTransport> tr_h(tr);
    ch->start(tr_h);
    ASSERT_EQ(tr->sent.size(), 1u);
    // The framed and the raw send leave in one piece, in the order they were made.
    EXPECT_EQ(tr->sent[0], ch->frame(4, netbuf::from_string("a")).to_string() + "raw");
    ch->queue_empty();
    EXPECT_EQ(sink->drained, 1);

    // A malformed body (no channel number) stops it: broken once, then silence.
    ch->received(netbuf::from_string(std::string("\0\0\0\x01z", 5)));
    EXPECT_EQ(sink->broken_count, 1);
    EXPECT_EQ(tr->disconnects, 1);
    ch->stop();
    ch->broken();
    // This frame is well formed, so its absence from the sink shows that the stopped channel
    // ignores input, not that parsing failed.
    netbuf ok = netbuf::from_string("q");
    mirn_packet<int>::push(ok, 1);
    ch->received(mirn::packetize(ok));
    ch->queue_empty();
    EXPECT_EQ(sink->broken_count, 1);
    EXPECT_EQ(tr->disconnects, 1);
    EXPECT_TRUE(sink->frames.empty());
    EXPECT_EQ(sink->drained, 1);
}

} // namespace
