// Parser throughput on a large document, next to expat parsing the same
// bytes. Both count the events they see so neither does less work.
#include <mirn-rpt/data/xml_sax_parser.h>
#include <mirn-rpt/data/xml_write_string.h>

#include <benchmark/benchmark.h>
#include <expat.h>

#include <string>

namespace {

const std::string& document()
{
    static const std::string doc = [] {
        std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<history>\n";
        for (int i = 0; i < 40000; ++i) {
            d += "  <entry id=\"" + std::to_string(i) + "\" user=\"operator &amp; co\" when=\"2026-12-15 20:00:00\">"
                 "Session from host-" + std::to_string(i % 97) + " &lt;10.0.0.1&gt; ended \xC3\xA9t\xC3\xA9 normally."
                 "<note kind=\"info\"/></entry>\n";
        }
        d += "</history>\n";
        return d;
    }();
    return doc;
}

class counter : public mirn::xml_sax_events {
public:
    void xml_sax_element_begin(const std::string&) override { ++events; }
    void xml_sax_element_attribute(const std::string&, const std::string&) override { ++events; }
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string&) override { ++events; }
    void xml_sax_element_end_empty() override { ++events; }
    void xml_sax_text(const std::string& t) override { events += t.size() != 0; }
    long events = 0;
};

void BM_MirnSaxParse(benchmark::State& state)
{
    const auto& doc = document();
    mirn::init_xml_sax();
    for (auto _ : state) {
        counter c;
        bool ok = mirn::xml_sax_parser::parse_memory(&c, doc);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(c.events);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MirnSaxParse)->Unit(benchmark::kMillisecond);

void XMLCALL expat_start(void* u, const XML_Char*, const XML_Char** attrs)
{
    auto* n = static_cast<long*>(u);
    ++*n;
    for (; *attrs != nullptr; attrs += 2)
        ++*n;
}
void XMLCALL expat_end(void* u, const XML_Char*) { ++*static_cast<long*>(u); }
void XMLCALL expat_text(void* u, const XML_Char*, int) { ++*static_cast<long*>(u); }

void BM_ExpatParse(benchmark::State& state)
{
    const auto& doc = document();
    for (auto _ : state) {
        long events = 0;
        XML_Parser p = XML_ParserCreate(nullptr);
        XML_SetUserData(p, &events);
        XML_SetElementHandler(p, expat_start, expat_end);
        XML_SetCharacterDataHandler(p, expat_text);
        auto ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1);
        XML_ParserFree(p);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(events);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_ExpatParse)->Unit(benchmark::kMillisecond);

// Parse and rewrite, the cost every step of the translation chain pays.
void BM_MirnNormalize(benchmark::State& state)
{
    const auto& doc = document();
    for (auto _ : state) {
        std::string s = doc;
        bool ok = mirn::xml_normalize(s);
        benchmark::DoNotOptimize(ok);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_MirnNormalize)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
