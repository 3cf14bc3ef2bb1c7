// The translator's costs next to their baselines, in one run: a translate
// call through TrEngineTranslator beside the engine's own lookup, the
// capture mode's translate2 beside both, and the snapshot walk of a
// 500-widget window beside QWidget::grab of the same window.
#include <QtUtils/qtutils_translation_call.h>
#include <QtUtils/qtutils_translation_recorder.h>
#include <QtUtils/qtutils_translation_status.h>
#include <QtUtils/qtutils_translator.h>

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMainWindow>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The message table the translate benchmarks share. `bodies` lists the keys in order of insertion,
// so each index gives a text that has an entry: index 7 is "Message number 7 of the window", with
// "Meldung 7" as its German.
struct filled {
    mirn::tr_engine engine;
    std::vector<std::string> bodies;
    filled()
    {
        for (int i = 0; i < 5000; ++i) {
            std::string body = "Message number " + std::to_string(i) + " of the window";
            engine.tables["gui"]["main"][body]["de"] = "Meldung " + std::to_string(i);
            bodies.push_back(body);
        }
        engine.languages["de"] = {{"NAME", "German"}};
    }
};

const filled &data()
{
    // Built on the first call and only read afterwards. The benchmarks call this before their
    // loops, so the 5,000 inserts stay out of the measured time.
    static const filled f;
    return f;
}

void BM_EngineTranslateDirect(benchmark::State &state)
{
    const auto &f = data();
    std::size_t i = 0;
    for (auto _ : state) {
        auto s = f.engine.translate("gui", "main", mirn::tr_cstring{f.bodies[i++ % f.bodies.size()]}, "de", true);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_EngineTranslateDirect);

void BM_TrEngineTranslatorTranslate(benchmark::State &state)
{
    const auto &f = data();
    auto *t = QtUtils::TrEngineTranslator::get();
    // The same table, language and texts as in BM_EngineTranslateDirect, so what differs is the
    // way through the translator.
    t->engine = f.engine;
    t->language = "de";
    std::size_t i = 0;
    for (auto _ : state) {
        QString s = t->translate("main", f.bodies[i++ % f.bodies.size()].c_str(), nullptr, -1);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_TrEngineTranslatorTranslate);

void BM_RecorderTranslate2(benchmark::State &state)
{
    const auto &f = data();
    // Every call adds one entry, as in the capture mode itself; a fresh
    // recorder per run keeps the map from growing across runs.
    QtUtils::TranslationRecorder recorder({}, {});
    std::size_t i = 0;
    for (auto _ : state) {
        QString s = recorder.translate2("main", f.bodies[i++ % f.bodies.size()].c_str(), nullptr, nullptr);
        benchmark::DoNotOptimize(s);
    }
}
// The fixed count bounds what the recorder gathers: 100,000 calls over 5,000 texts, or 20 for
// each.
BENCHMARK(BM_RecorderTranslate2)->Iterations(100000);

// A shown window whose 500 label texts all came through its own recorder, so the snapshot walk has
// recorded calls to work with.
struct big_window {
    QtUtils::TranslationRecorder recorder{{}, {}};
    QMainWindow window;
    big_window()
    {
        auto *central = new QWidget;
        auto *grid = new QGridLayout(central);
        for (int i = 0; i < 500; ++i) {
            const std::string text = "Label " + std::to_string(i);
            // Twenty to a row: label 47 goes to row 2, column 7, and the last, 499, to row 24,
            // column 19.
            grid->addWidget(new QLabel(recorder.translate2("main", text.c_str(), nullptr, nullptr)), i / 20, i % 20);
        }
        window.setCentralWidget(central);
        window.resize(1600, 1000);
        window.show();
        // Lets the pending show and layout events run now, not inside the first measurement.
        QCoreApplication::processEvents();
    }
};

big_window &window500()
{
    // Never deleted: a static object would be destroyed after main has returned, when the
    // QApplication its widgets need is gone.
    static big_window *w = new big_window;
    return *w;
}

void BM_SnapshotWalk500(benchmark::State &state)
{
    auto &w = window500();
    for (auto _ : state) {
        // A new status for each round, so nothing collected in one carries over to the next;
        // making it and its pixmap is part of the measured time.
        QtUtils::TranslationStatus status(&w.recorder);
        status.snapshot_root = &w.window;
        status.snapshot_image = QPixmap(w.window.size());
        status.title_height = 25;
        status.matching_calls = &w.recorder.calls;
        QtUtils::TranslationStatus::imagepos_t none;
        status.qt_snapshot(&w.window, nullptr, none);
        benchmark::DoNotOptimize(status.collector.sources.size());
    }
}
BENCHMARK(BM_SnapshotWalk500)->Unit(benchmark::kMillisecond);

void BM_Grab500(benchmark::State &state)
{
    auto &w = window500();
    for (auto _ : state) {
        QPixmap p = w.window.grab();
        benchmark::DoNotOptimize(p);
    }
}
BENCHMARK(BM_Grab500)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    // Must precede the QApplication, whose constructor picks the platform plugin; offscreen needs
    // no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qargc = 1;
    QApplication app(qargc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    return 0;
}
