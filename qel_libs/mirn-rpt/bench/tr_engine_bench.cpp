// Translation lookups per second against a filled engine, and the cost of
// the null translation fallback for typical texts.
#include <mirn-rpt/data/tr_engine.h>
#include <mirn-rpt/data/xml_sax_parser.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

const char* const html_raw =
    "[output=html]Failed to create tunnel.<br/>System reported the following error: "
    "<_arg _T=\"description\">%1%</_arg>";

struct filled {
    mirn::tr_engine engine;
    std::vector<mirn::tr_cstring> keys;
    filled()
    {
        for (int i = 0; i < 5000; ++i) {
            std::string body = "Message number " + std::to_string(i) + " of the session host";
            engine.tables["gui"]["session"][body]["de"] = "Meldung " + std::to_string(i);
            engine.tables["gui"]["session"][body]["fr"] = "Message " + std::to_string(i);
            keys.push_back({body});
        }
    }
};

void BM_TranslateLookup(benchmark::State& state)
{
    static const filled f;
    std::size_t i = 0;
    for (auto _ : state) {
        auto s = f.engine.translate("gui", "session", f.keys[i % f.keys.size()], "de", true);
        benchmark::DoNotOptimize(s);
        ++i;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TranslateLookup);

// The host's full road for a text that has a translation: split the raw
// string, then look it up.
void BM_TranslateRawString(benchmark::State& state)
{
    static const filled f;
    const std::string raw = "[ctx=session]Message number 4321 of the session host";
    for (auto _ : state) {
        mirn::tr_cstring cs;
        mirn::tr_options opts;
        mirn::extract_cstring_from_raw(raw, cs, opts, "session", nullptr, "gui");
        auto s = f.engine.translate(mirn::cstring_output(opts), mirn::cstring_context(opts), cs, "de", true);
        benchmark::DoNotOptimize(s);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_TranslateRawString);

void null_translation(benchmark::State& state, const char* raw, const char* form)
{
    mirn::init_xml_sax();
    mirn::init_translate();
    mirn::tr_cstring cs;
    mirn::tr_options opts;
    mirn::extract_cstring_from_raw(raw, cs, opts, nullptr, nullptr, "gui");
    for (auto _ : state) {
        std::string out;
        bool ok = mirn::null_translation(out, cs, form, true);
        benchmark::DoNotOptimize(ok);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK_CAPTURE(null_translation, html_with_argument, html_raw, "html");
BENCHMARK_CAPTURE(null_translation, gui_shortcut, "Save && E&xit", "gui");
BENCHMARK_CAPTURE(null_translation, plain_short, "[]File transfer", "gui");

} // namespace

BENCHMARK_MAIN();
