// Named callbacks against a plain std::function call: an exact name, a
// wildcard among 1,000 names and a broadcast to 10 members. Rebuilding a
// 1,000-member object through its view against copying the element.
#include <qel_light/common/state_callback_impl.h>

#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/xapi.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <functional>
#include <string>

using qel_light::state_callback_ifc_impl;
using qeljson::element;
using xfut = mirn::xapi_fut<element>;

namespace {

class answer final : public plugin_abi::state_callback_ifc {
public:
    int32_t AddRef() override { return ++m_refs; }
    int32_t Release() override
    {
        const int32_t left = --m_refs;
        if (left == 0)
            delete this;
        return left;
    }
    int32_t state_callback_f(xapi_in<std::string>, xapi_in<element>, xfut *result) override
    {
        result->set(m_value);
        return 0;
    }

private:
    std::atomic<int32_t> m_refs{0};
    element m_value;
};

struct names {
    state_callback_ifc_impl::own_names exact, wild;
    names()
    {
        auto &reg = state_callback_ifc_impl::instance();
        state_callback_ifc_impl::handler_ref h(new answer);
        reg.manage("bench.exact", h, exact, true, 6, false);
        for (int i = 0; i < 1000; ++i) {
            const std::string n = "bench.w" + std::to_string(100000 + i * 7);
            reg.manage(n, h, wild, true, 6, true);
        }
        for (int i = 0; i < 10; ++i) {
            const std::string n = "bench.m" + std::to_string(i) + ".refresh";
            reg.manage(n, state_callback_ifc_impl::handler_ref(new answer), exact, true, n.size() - 7, false);
            reg.broadcast_init(n, "bench_all.refresh");
        }
    }
};

names &registered()
{
    static names n;
    return n;
}

void invoke(benchmark::State &state, const std::string &name)
{
    registered();
    element arg;
    for (auto _ : state) {
        mirn::fut<element> f;
        xfut x = xfut::from(f);
        state_callback_ifc_impl::instance().invoke(name, xapi_in<element>::from(&arg), x, false);
        x.del();
        benchmark::DoNotOptimize(f.get());
    }
}

void BM_CallbackExact(benchmark::State &state) { invoke(state, "bench.exact"); }
// Near the end of the key order, so the scan crosses most of the 1,000.
void BM_CallbackWildcardAmong1000(benchmark::State &state) { invoke(state, "bench.w106986.tail"); }
void BM_CallbackBroadcastTo10(benchmark::State &state) { invoke(state, "bench.m0.refresh"); }

void BM_StdFunction(benchmark::State &state)
{
    element value;
    std::function<void(const element &, mirn::fut<element> &)> f = [&](const element &, mirn::fut<element> &r) {
        r.set(value);
    };
    element arg;
    for (auto _ : state) {
        mirn::fut<element> r;
        f(arg, r);
        benchmark::DoNotOptimize(r.get());
    }
}

element object_of_1000()
{
    element e;
    auto &o = e.make_object();
    for (int i = 0; i < 1000; ++i)
        o["member" + std::to_string(i)].make_number() = i;
    return e;
}

void BM_Make1000Members(benchmark::State &state)
{
    const element source = object_of_1000();
    for (auto _ : state) {
        element out;
        xapi_in<element>::from(&source).make(out);
        benchmark::DoNotOptimize(out);
    }
}

void BM_Copy1000Members(benchmark::State &state)
{
    const element source = object_of_1000();
    for (auto _ : state) {
        element out = source;
        benchmark::DoNotOptimize(out);
    }
}

} // namespace

BENCHMARK(BM_CallbackExact);
BENCHMARK(BM_CallbackWildcardAmong1000);
BENCHMARK(BM_CallbackBroadcastTo10);
BENCHMARK(BM_StdFunction);
BENCHMARK(BM_Make1000Members);
BENCHMARK(BM_Copy1000Members);
BENCHMARK_MAIN();
