// Ratios within one run: painting a line edit that shows its image button
// next to painting a plain QLineEdit of the same size and text; a list
// refresh that keeps 1,000 unchanged rows next to deleting and recreating
// them.
#include "bench_app.h"

#include <qel_ondurix/settings/delete_items.h>
#include <qel_ondurix/settings/qline_edit_action.h>

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QImage>
#include <QLineEdit>
#include <QPainter>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>
#include <vector>

namespace {

using ondurix_bench::app;

void paint_loop(benchmark::State &state, QLineEdit &edit)
{
    edit.resize(240, 20);
    edit.setText("/Users/Shared/Qel Ondurix");
    QImage target(edit.size(), QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        edit.render(&target);
        benchmark::DoNotOptimize(target.constBits());
    }
}

void BM_PaintPlainLineEdit(benchmark::State &state)
{
    app();
    QLineEdit edit;
    paint_loop(state, edit);
}
BENCHMARK(BM_PaintPlainLineEdit);

void BM_PaintLineEditWithButton(benchmark::State &state)
{
    app();
    QLineEditAction edit(nullptr, 0);
    edit.always_show = true;
    paint_loop(state, edit);
}
BENCHMARK(BM_PaintLineEditWithButton);

constexpr int k_rows = 1000;

QLineEditAction *add_row(QWidget *parent, QVBoxLayout *layout, int i)
{
    auto *row = new QLineEditAction(parent, 0);
    row->setText(QString("/share/%1").arg(i));
    row->setProperty("shares", true);
    row->setProperty("value", QString("id-%1").arg(i));
    layout->addWidget(row);
    return row;
}

void drain()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Every stored share still has its row: keep() for each, nothing goes.
void BM_RefreshKeepsUnchangedRows(benchmark::State &state)
{
    app();
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    for (int i = 0; i < k_rows; ++i)
        add_row(&window, layout, i);
    for (auto _ : state) {
        delete_items items("shares", layout);
        for (int i = 0; i < k_rows; ++i)
            benchmark::DoNotOptimize(items.keep(QString("/share/%1").arg(i), QString("id-%1").arg(i)));
    }
    drain();
}
BENCHMARK(BM_RefreshKeepsUnchangedRows);

// The baseline: every row deleted and made again.
void BM_RefreshRecreatesRows(benchmark::State &state)
{
    app();
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    std::vector<QLineEditAction *> rows;
    for (int i = 0; i < k_rows; ++i)
        rows.push_back(add_row(&window, layout, i));
    for (auto _ : state) {
        for (QLineEditAction *row : rows) {
            layout->removeWidget(row);
            delete row;
        }
        rows.clear();
        for (int i = 0; i < k_rows; ++i)
            rows.push_back(add_row(&window, layout, i));
    }
}
BENCHMARK(BM_RefreshRecreatesRows);

} // namespace
