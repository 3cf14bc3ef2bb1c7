// Ratios within one run: the history window's refresh over 10,000
// sessions next to filling a fresh QStandardItemModel with the same rows;
// making and packing 50 one-time passwords next to 50 plain draws of 6
// random bytes and 50 MD5 digests.
#include "bench_app.h"

#include <qel_ondurix/settings/jox_history_window.h>
#include <qel_ondurix/settings/jox_one_time_passwords.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_timerange.h>

#include <mirn-rpt/data/unixtime.h>

#include <QDateTime>
#include <QDateTimeEdit>
#include <QLineEdit>
#include <QStandardItemModel>

#include <benchmark/benchmark.h>

#include <sys/random.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const int k_sessions = 10000;

// An installation directory whose history holds 10,000 sessions of three
// events each, a minute apart.
struct window_history {
    std::string base;
    window_history()
    {
        char pattern[] = "/tmp/jox-history-window-bench-XXXXXX";
        base = ::mkdtemp(pattern);
        std::ostringstream out;
        for (int s = 0; s < k_sessions; ++s) {
            const QString when = QDateTime::fromSecsSinceEpoch(1700000000 + s * 60, Qt::UTC)
                                     .toString("yyyy-MM-dd HH:mm:ss") + " +00:00";
            for (const char *id : {"connect", "code", "light"})
                out << "<event><session>s" << s << "</session><time>" << when.toStdString() << "</time><id>" << id
                    << "</id><status>ok</status><username>operator " << s % 40 << "</username><address>10.1."
                    << s % 250 << ".7</address></event>\n";
        }
        std::ofstream(base + "/sessions.xml", std::ios::binary) << out.str();
        jox_utils::set_path_install(base);
    }
    ~window_history() { std::filesystem::remove_all(base); }
};

// The widget over that history with a range holding every session.
qel_jox::SessionHistoryWidget &history_widget()
{
    static window_history tree;
    ondurix_bench::library();
    ondurix_bench::app();
    static qel_jox::SessionHistoryWidget *w = [] {
        auto *widget = new qel_jox::SessionHistoryWidget(nullptr);
        widget->time_range()->setRange(QtUtils::TimeRange::custom_index);
        QCoreApplication::processEvents();
        widget->ui.createdFrom->setDateTime(QDateTime::fromSecsSinceEpoch(1690000000));
        widget->ui.createdTo->setDateTime(QDateTime::fromSecsSinceEpoch(1800000000));
        QCoreApplication::processEvents();
        widget->refresh();
        return widget;
    }();
    return *w;
}

// Alternating the search between two words that keep every session makes
// each refresh walk and filter all of them; the rows stay.
void BM_HistoryWindowRefresh(benchmark::State &state)
{
    qel_jox::SessionHistoryWidget &w = history_widget();
    bool flip = false;
    for (auto _ : state) {
        w.ui.searchInput->blockSignals(true);
        w.ui.searchInput->setText(flip ? "operator" : "10");
        w.ui.searchInput->blockSignals(false);
        flip = !flip;
        w.refresh();
    }
    state.counters["rows"] = w.model()->rowCount();
}
BENCHMARK(BM_HistoryWindowRefresh)->Unit(benchmark::kMillisecond);

// The same rows (time and description text, sort keys) into a fresh model.
void BM_FreshItemModel(benchmark::State &state)
{
    qel_jox::SessionHistoryWidget &w = history_widget();
    const qel_jox::history &h = w.history_model();
    for (auto _ : state) {
        QStandardItemModel model;
        model.setColumnCount(2);
        for (const std::string &id : h.session_ids) {
            const auto &e = h.sessions.at(id);
            auto *time = new QStandardItem(QLocale().toString(QDateTime::fromSecsSinceEpoch(e.time(0)),
                                                              QLocale::ShortFormat));
            time->setData(QString::fromStdString(id), Qt::UserRole);
            time->setData(QString::number(e.time(0)), 1638);
            auto *text = new QStandardItem(e.summary);
            text->setData(e.summary, 1638);
            model.appendRow({time, text});
        }
        benchmark::DoNotOptimize(model.rowCount());
    }
}
BENCHMARK(BM_FreshItemModel)->Unit(benchmark::kMillisecond);

void BM_OneTimePasswordList(benchmark::State &state)
{
    ondurix_bench::library();
    for (auto _ : state) {
        const auto passwords = qel_jox::make_one_time_passwords(50);
        benchmark::DoNotOptimize(qel_jox::pack_password_digests(passwords));
    }
}
BENCHMARK(BM_OneTimePasswordList)->Unit(benchmark::kMicrosecond);

void BM_GetrandomAndMd5(benchmark::State &state)
{
    ondurix_bench::library();
    for (auto _ : state) {
        std::string total;
        for (int i = 0; i < 50; ++i) {
            char bytes[6];
            if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes)
                state.SkipWithError("getrandom");
            total += mirn::get_md5(std::string(bytes, sizeof bytes));
        }
        benchmark::DoNotOptimize(total);
    }
}
BENCHMARK(BM_GetrandomAndMd5)->Unit(benchmark::kMicrosecond);

} // namespace
