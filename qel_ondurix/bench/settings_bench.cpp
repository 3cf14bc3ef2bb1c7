// Ratio within one run: reading an access history of 100,000 events into
// the model next to the base SAX parser merely counting that file's
// elements.
#include "bench_app.h"

#include <qel_ondurix/settings/jox_history.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/data/xml_sax_parser.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// An installation directory with a history of desktop, file and action
// accesses, five events each, 100,000 events in all.
struct history_tree {
    std::string base;
    std::string content;
    history_tree()
    {
        char pattern[] = "/tmp/jox-history-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        std::ostringstream out;
        const char *const steps[3][5][2] = {
            {{"connect", "failed"}, {"connect", "ok"}, {"code", "ok"}, {"auth", "ok"}, {"light", "ok"}},
            {{"auth", "failed"}, {"auth", "ok"}, {"file-list", "ok"}, {"file-size", "ok"}, {"file-get", "ok"}},
            {{"auth", "ok"}, {"start", "ok"}, {"download", "ok"}, {"exec", "ok"}, {"end", "ok"}},
        };
        for (int session = 0; session < 20000; ++session) {
            const int kind = session % 3;
            for (const auto &step : steps[kind]) {
                out << "<event><address>10.1." << session % 250 << ".7</address>";
                if (kind == 1)
                    out << "<base>/Users/shared</base><file>/Users/shared/report " << session << ".pdf</file>";
                if (kind == 2)
                    out << "<action>backup</action><args>--full</args><result>0</result>";
                out << "<id>" << step[0] << "</id><session>s" << session << "</session><status>" << step[1]
                    << "</status><time>2024-03-05 14:07:09 +00:00</time><username>operator "
                    << session % 40 << "</username></event>\n";
            }
        }
        content = out.str();
        std::ofstream(base + "/sessions.xml", std::ios::binary) << content;
        jox_utils::set_path_install(base);
    }
    ~history_tree() { std::filesystem::remove_all(base); }
};

history_tree &tree()
{
    static history_tree t;
    return t;
}

class element_counter : public mirn::xml_sax_events {
public:
    void xml_sax_element_begin(const std::string &) override { ++elements; }
    void xml_sax_element_attribute(const std::string &, const std::string &) override {}
    void xml_sax_element_children() override {}
    void xml_sax_element_end(const std::string &) override {}
    void xml_sax_element_end_empty() override {}
    void xml_sax_text(const std::string &) override {}
    int64_t elements = 0;
};

void BM_SaxCountElements(benchmark::State &state)
{
    const std::string &content = tree().content;
    for (auto _ : state) {
        element_counter counter;
        mirn::xml_sax_parser::parse_memory(&counter, content);
        benchmark::DoNotOptimize(counter.elements);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_SaxCountElements)->Unit(benchmark::kMillisecond);

void BM_ReadHistory(benchmark::State &state)
{
    ondurix_bench::library();
    ondurix_bench::app();
    tree();
    for (auto _ : state) {
        qel_jox::history h;
        h.read_history("history");
        benchmark::DoNotOptimize(h.sessions.size());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 100000);
}
BENCHMARK(BM_ReadHistory)->Unit(benchmark::kMillisecond);

} // namespace
