// The cost of one document set against 10, 100 and 1,000 subscriptions:
// most subscribers watch other branches, a few are prefixes of the change.
#include <mirn-rpt/data/json_dom.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Adds up the changes delivered, not the number of notify() calls: one call carrying three changes
// adds three.
class counting_sink : public qeljson::i_dom_notify_sink {
public:
    void notify(const std::vector<qeljson::modify> &changes) override { seen += changes.size(); }
    std::size_t seen = 0;
};

// The subscriptions are spread over the 100 branches by i % 100. With 1,000 of them, i = 7, 107,
// ... 907 land under plugins.p7.state, but on siblings such as s107 and not on the value being
// set.
void BM_SetWithSubscriptions(benchmark::State &state)
{
    qeljson::element content;
    for (int p = 0; p < 100; ++p)
        content["plugins.p" + std::to_string(p) + ".state.value"].make_number() = p;
    // The document is filled before the DOM is made and before anyone subscribes, so the setup
    // writes are not seen by the sink.
    auto dom = qeljson::create_dom(content);
    mirn::refc_obj<counting_sink> sink(new counting_sink);
    const int subscriptions = static_cast<int>(state.range(0));
    for (int i = 0; i < subscriptions; ++i)
        dom->subscribe("plugins.p" + std::to_string(i % 100) + ".state.s" + std::to_string(i),
                       mirn::refc_obj<qeljson::i_dom_notify_sink>(sink), false);
    // This path and the next are prefixes of plugins.p7.state.value, the one path the loop
    // changes.
    dom->subscribe("plugins.p7", mirn::refc_obj<qeljson::i_dom_notify_sink>(sink), false);
    dom->subscribe("plugins.p7.state", mirn::refc_obj<qeljson::i_dom_notify_sink>(sink), false);

    long long n = 0;
    // Incrementing n gives every set a value different from the one before it; the first writes 1
    // over the initial 7.
    for (auto _ : state)
        dom->set_number("plugins.p7.state.value", ++n);
    benchmark::DoNotOptimize(sink->seen);
    // kAvgIterations divides the total by the iteration count, so the counter reads as changes
    // delivered per set.
    state.counters["notified"] = benchmark::Counter(double(sink->seen), benchmark::Counter::kAvgIterations);
}

} // namespace

BENCHMARK(BM_SetWithSubscriptions)->Arg(10)->Arg(100)->Arg(1000);

BENCHMARK_MAIN();
