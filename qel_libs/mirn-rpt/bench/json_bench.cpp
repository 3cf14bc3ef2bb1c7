// parse_json and the packet form on a realistic 1 MB document (nested
// settings and plug-in state), next to RapidJSON parsing the same text; and
// both parsers on a flat document of many small records (short names, small
// integers, short strings, small arrays), as relay messages are. Argument 0
// is the nested document, 1 the flat one.
//
// Both texts are made before anything is measured. With --stable_heap glibc
// keeps the memory it is given back: by default whichever parser's blocks end
// up at the top of the heap pays page faults on every run for the heap being
// handed back to the system and taken again (RapidJSON's 64 KiB chunks, most
// often), so the ratio follows the heap's history as much as the parsers.
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/json_element.h>

#include <benchmark/benchmark.h>

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#define HAVE_RAPIDJSON 1
#endif

#include <malloc.h>

#include <random>
#include <string>

namespace {

const qeljson::element &document()
{
    static const qeljson::element doc = [] {
        std::mt19937 rng(155);
        qeljson::element d;
        for (int p = 0; p % 32 != 0 || d.to_javascript().size() < (1u << 20); ++p) {
            std::string base = "plugins.plugin_" + std::to_string(p);
            d[base + ".enabled"].make_number() = p % 2;
            d[base + ".version"].make_string() = "4." + std::to_string(p % 10) + ".1";
            d[base + ".display_name"].make_string() = "Zugriff \xc3\xbc" "ber Netz <" + std::to_string(rng()) + ">";
            for (int o = 0; o < 8; ++o) {
                d[base + ".options.option_" + std::to_string(o)].make_number() = rng() % 100000;
                d[base + ".options.text_" + std::to_string(o)].make_string() =
                    "value with some text " + std::to_string(rng());
            }
            for (int s = 0; s < 6; ++s) {
                std::string item = base + ".state.sessions[" + std::to_string(s) + "]";
                d[item + ".id"].make_number() = rng();
                d[item + ".peer"].make_string() = "10.0." + std::to_string(rng() % 256) + "." + std::to_string(s);
                d[item + ".flags[]"].make_number() = -static_cast<long long>(rng() % 7);
            }
        }
        return d;
    }();
    return doc;
}

const std::string &text()
{
    static const std::string t = document().to_javascript();
    return t;
}

// About 1 MB of small records in one array.
const std::string &flat_text()
{
    static const std::string t = [] {
        std::mt19937 rng(2155);
        qeljson::element d;
        qeljson::element::array_t &records = d.make_array();
        std::string out;
        while (out.size() < (1u << 20)) {
            for (int i = 0; i < 256; ++i) {
                qeljson::element &r = records.emplace_back();
                r["id"].make_number() = rng() % 100000;
                r["ok"].make_number() = rng() % 2;
                r["n"].make_string() = std::string("u").append(std::to_string(rng() % 1000));
                r["kind"].make_string() = (rng() % 2) ? "chat" : "file";
                r["at"].make_number() = 1700000000 + rng() % 1000000;
                qeljson::element::array_t &xy = r["xy"].make_array();
                for (int k = 0; k < 3; ++k)
                    xy.emplace_back().make_number() = int(rng() % 2000) - 1000;
                r["meta.w"].make_number() = rng() % 4096;
                r["meta.h"].make_number() = rng() % 4096;
            }
            out = d.to_javascript();
        }
        return out;
    }();
    return t;
}

const std::string &text_of(const benchmark::State &state) { return state.range(0) == 0 ? text() : flat_text(); }

void BM_ParseJson(benchmark::State &state)
{
    const std::string &t = text_of(state);
    for (auto _ : state) {
        qeljson::element e;
        qeljson::element::parse_json(e, t.data(), t.size());
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
    state.counters["doc_bytes"] = double(t.size());
}

#ifdef HAVE_RAPIDJSON
void BM_RapidJsonParse(benchmark::State &state)
{
    const std::string &t = text_of(state);
    for (auto _ : state) {
        rapidjson::Document d;
        d.Parse(t.data(), t.size());
        if (d.HasParseError())
            state.SkipWithError("rapidjson parse error");
        benchmark::DoNotOptimize(d);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(t.size()));
}
BENCHMARK(BM_RapidJsonParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
#endif

void BM_ToJavaScript(benchmark::State &state)
{
    const qeljson::element &d = document();
    for (auto _ : state) {
        mirn::netbuf out;
        d.to_javascript(out);
        benchmark::DoNotOptimize(out.size());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text().size()));
}

void BM_PacketPush(benchmark::State &state)
{
    const qeljson::element &d = document();
    int64_t bytes = 0;
    for (auto _ : state) {
        mirn::netbuf out;
        d.push(out);
        bytes = out.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * bytes);
}

void BM_PacketPop(benchmark::State &state)
{
    mirn::netbuf packet;
    document().push(packet);
    for (auto _ : state) {
        mirn::netbuf in(packet);
        qeljson::element e;
        e.pop(in, false);
        benchmark::DoNotOptimize(e);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}

} // namespace

BENCHMARK(BM_ParseJson)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ToJavaScript)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketPush)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PacketPop)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) != "--stable_heap")
            continue;
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
        mallopt(M_MMAP_THRESHOLD, 32 << 20);
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        break;
    }
    text();
    flat_text();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
