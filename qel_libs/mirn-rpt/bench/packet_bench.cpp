// Packet encoding costs: one value pushed and popped, and a ten-field message.
#include <mirn-rpt/core/packet.h>

#include <benchmark/benchmark.h>

#include <map>
#include <string>

using mirn::netbuf;

namespace {

// Times mirn_packet encoding by pushing values into a buffer and popping them again, either one
// typed value at a time or as a ten-field message. push_pop holds the loop shared by the
// single-value netbuf benchmarks, while encode and decode handle a whole message. The buffer works
// as a stack: what was pushed last is popped first, so decode has to mirror encode in reverse.
template <class T>
void push_pop(benchmark::State &state, const T &value)
{
    netbuf::init({false, true});
    netbuf p;
    for (auto _ : state) {
        mirn_packet<T>::push(p, value);
        T out{};
        mirn_packet<T>::pop(p, out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_PacketInt(benchmark::State &state) { push_pop<int>(state, -123456); }
void BM_PacketULongLong(benchmark::State &state) { push_pop<unsigned long long>(state, 0x123456789abcull); }
void BM_PacketBool(benchmark::State &state) { push_pop<bool>(state, true); }
void BM_PacketString16(benchmark::State &state) { push_pop<std::string>(state, std::string(16, 's')); }
BENCHMARK(BM_PacketInt);
BENCHMARK(BM_PacketULongLong);
BENCHMARK(BM_PacketBool);
BENCHMARK(BM_PacketString16);

// Pushes and pops the same int as BM_PacketInt, but on a std::string in place of a netbuf, so the
// two results show the cost of the container.
void BM_PacketStringKind(benchmark::State &state)
{
    std::string p;
    for (auto _ : state) {
        mirn_packet<int>::push(p, -123456);
        int out;
        mirn_packet<int>::pop(p, out);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(BM_PacketStringKind);

// A typical RPC message: ten fields of mixed kinds.
struct message {
    int id = 42;
    unsigned int flags = 7;
    std::string method = "session.open";
    std::string user = "operator@example";
    bool consent = true;
    long long stamp = 1734300000000;
    unsigned short port = 5938;
    std::string text = "a short human-readable note";
    std::map<std::string, std::string> options{{"codec", "tight"}, {"depth", "24"}};
    netbuf payload = netbuf::from_string(std::string(200, 'p'));
};

void encode(netbuf &p, const message &m)
{
    mirn_packet<int>::push(p, m.id);
    mirn_packet<unsigned int>::push(p, m.flags);
    mirn_packet<std::string>::push(p, m.method);
    mirn_packet<std::string>::push(p, m.user);
    mirn_packet<bool>::push(p, m.consent);
    mirn_packet<long long>::push(p, m.stamp);
    mirn_packet<unsigned short>::push(p, m.port);
    mirn_packet<std::string>::push(p, m.text);
    mirn_packet<std::map<std::string, std::string>>::push(p, m.options);
    mirn_packet<netbuf>::push(p, m.payload);
}

// Runs from payload back to id. Swapping two lines would read one field's bytes as another field's
// type, and a field added to encode needs its pop at the mirrored place here.
void decode(netbuf &p, message &m)
{
    mirn_packet<netbuf>::pop(p, m.payload);
    mirn_packet<std::map<std::string, std::string>>::pop(p, m.options);
    mirn_packet<std::string>::pop(p, m.text);
    mirn_packet<unsigned short>::pop(p, m.port);
    mirn_packet<long long>::pop(p, m.stamp);
    mirn_packet<bool>::pop(p, m.consent);
    mirn_packet<std::string>::pop(p, m.user);
    mirn_packet<std::string>::pop(p, m.method);
    mirn_packet<unsigned int>::pop(p, m.flags);
    mirn_packet<int>::pop(p, m.id);
}

void BM_MessageEncode(benchmark::State &state)
{
    netbuf::init({false, true});
    message m;
    for (auto _ : state) {
        netbuf p;
        encode(p, m);
        benchmark::DoNotOptimize(p.get_ptr());
    }
}
BENCHMARK(BM_MessageEncode);

void BM_MessageDecode(benchmark::State &state)
{
    netbuf::init({false, true});
    message m;
    netbuf encoded;
    encode(encoded, m);
    for (auto _ : state) {
        // decode consumes the buffer it is given, so each iteration pops from its own copy and
        // encoded stays whole for the next one.
        netbuf p(encoded);
        // Built inside the timed loop, so constructing the default strings, map and payload is
        // part of the measured cost.
        message out;
        decode(p, out);
        benchmark::DoNotOptimize(out.id);
    }
}
BENCHMARK(BM_MessageDecode);

} // namespace

BENCHMARK_MAIN();
