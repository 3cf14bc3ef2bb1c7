// The configuration tree against a plain map under a mutex, with and
// without subscribers elsewhere in the tree; a settings read that searches
// the origins against the direct read it resolves to; reading a command line
// into the tree against splitting it alone.
#include <qel_light/session/configuration.h>
#include <qel_light/session/configuration_init.h>
#include <qel_light/session/settings.h>

#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/json_element.h>

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

class idle_sink : public plugin_abi::state_notify_ifc {
public:
    int32_t AddRef() override { return ++m_count; }
    int32_t Release() override { return --m_count; }
    void changed(xapi_in<std::string>) override {}

private:
    int32_t m_count = 0;
};

struct subscribed_view {
    explicit subscribed_view(int subscribers) : sinks(size_t(subscribers))
    {
        qel_light::configuration_reset_tree();
        view = qel_light::configuration_simple("config");
        for (int i = 0; i < subscribers; ++i)
            view->notify_manage("elsewhere.key" + std::to_string(i), &sinks[size_t(i)], true, false);
        view->set("session.state.value", "0");
    }
    ~subscribed_view() { view->close(); }

    std::vector<idle_sink> sinks;
    qel_light::configuration_ref view;
};

void BM_ViewGet(benchmark::State &state)
{
    subscribed_view s(int(state.range(0)));
    qeljson::element out;
    for (auto _ : state)
        benchmark::DoNotOptimize(s.view->get("session.state.value", out));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewGet)->Arg(0)->Arg(100);

void BM_ViewSet(benchmark::State &state)
{
    subscribed_view s(int(state.range(0)));
    qeljson::element value;
    long long n = 0;
    for (auto _ : state) {
        value.make_number() = ++n;
        s.view->set("session.state.value", value);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewSet)->Arg(0)->Arg(100);

struct locked_map {
    std::mutex mutex;
    std::map<std::string, qeljson::element> values;
};

void BM_MapGet(benchmark::State &state)
{
    locked_map m;
    m.values["config.session.state.value"].make_string() = "0";
    qeljson::element out;
    for (auto _ : state) {
        std::lock_guard<std::mutex> lock(m.mutex);
        auto at = m.values.find("config.session.state.value");
        out = at->second;
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapGet);

void BM_MapSet(benchmark::State &state)
{
    locked_map m;
    qeljson::element value;
    long long n = 0;
    for (auto _ : state) {
        value.make_number() = ++n;
        std::lock_guard<std::mutex> lock(m.mutex);
        m.values["config.session.state.value"] = value;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MapSet);

// HOME and the system root in a fresh folder: the stores are searched too.
struct settings_fixture {
    settings_fixture()
    {
        dir = std::filesystem::temp_directory_path() / ("qel-light-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "home");
        std::filesystem::create_directories(dir / "root/etc/tevrin");
        ::setenv("HOME", (dir / "home").c_str(), 1);
        ::setenv("QEL_SYSTEM_ROOT", (dir / "root").c_str(), 1);
        qel_light::configuration_reset_tree();
        root = qel_light::configuration_simple("");
        qel_light::settings::startup(root);
        qeljson::element description;
        const std::string text = R"({"settings":{"x":{"text":"X","type":"text","default":"d"}}})";
        qeljson::element::parse_json(description, text.data(), text.size());
        qel_light::settings::schema_add("plug", description);
    }
    ~settings_fixture() { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    qel_light::configuration_ref root;
};

void BM_SettingsGetAnyOrigin(benchmark::State &state)
{
    settings_fixture f;
    qel_light::settings view("");
    view.paths_load();
    qeljson::element out;
    for (auto _ : state) {
        plugin_abi::settings_origin origin = -1;
        benchmark::DoNotOptimize(view.get("plug.x", out, origin));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SettingsGetAnyOrigin);

void BM_TreeGetResolvedKey(benchmark::State &state)
{
    settings_fixture f;
    qeljson::element out;
    for (auto _ : state)
        benchmark::DoNotOptimize(f.root->get("settings.defaults.plug.x", out));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeGetResolvedKey);

std::string command_line_200()
{
    std::string text = "QelLightFast";
    for (int i = 0; i < 99; ++i)
        text += " --option-" + std::to_string(i) + " \"value " + std::to_string(i) + "\"";
    return text + " --auto-close"; // 200 arguments with the program word
}

void BM_ReadCmdline200(benchmark::State &state)
{
    qel_light::configuration_reset_tree();
    qel_light::configuration_ref view = qel_light::configuration_simple("config");
    qel_light::configuration_init init(view);
    const std::string text = command_line_200();
    for (auto _ : state) {
        init.read_cmdline(text, false, nullptr);
        state.PauseTiming();
        view->erase("app_args");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadCmdline200);

void BM_ParseCmdline200(benchmark::State &state)
{
    const std::string text = command_line_200();
    for (auto _ : state) {
        std::vector<std::string> args;
        mirn::parse_cmdline(text, args, true);
        benchmark::DoNotOptimize(args);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseCmdline200);

} // namespace

BENCHMARK_MAIN();
