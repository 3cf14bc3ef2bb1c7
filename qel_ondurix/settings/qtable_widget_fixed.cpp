/*
 * Makes a table report the height of its rows to the layout and show a hand cursor over cells with
 * data. The table filters its own events: hover moves end in the filter, and the rest take the
 * usual path.
 */
#include "qtable_widget_fixed.h"

#include <QHeaderView>
#include <QHoverEvent>
#include <QItemSelectionModel>
#include <QMouseEvent>

QTableWidgetFixed::QTableWidgetFixed(QWidget *parent) : QTableWidget(parent)
{
    setAttribute(Qt::WA_Hover);
    installEventFilter(this);
}

bool QTableWidgetFixed::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != this || event->type() != QEvent::HoverMove)
        return QTableWidget::eventFilter(watched, event);
    // Hover positions are relative to the table, but itemAt() expects viewport coordinates, which
    // differ by the headers and the frame.
    const QPoint at = viewport()->mapFrom(this, static_cast<QHoverEvent *>(event)->pos());
    const QTableWidgetItem *cell = itemAt(at);
    bool active = false;
    if (cell)
        for (int role = Qt::UserRole; role <= Qt::UserRole + 2 && !active; ++role)
            active = cell->data(role).isValid();
    if (active)
        setCursor(Qt::PointingHandCursor);
    else
        unsetCursor();
    return true;
}

QSize QTableWidgetFixed::sizeHint() const
{
    if (standard_size_hint)
        return QTableWidget::sizeHint();
    int height = horizontalHeader()->sizeHint().height();
    // The limit is tested before a row is added: a header of 30 and rows of 100 stop at 1030,
    // after ten rows.
    for (int row = 0; row < rowCount() && height <= 1024; ++row)
        height += rowHeight(row);
    return QSize(width(), height);
}

QSize QTableWidgetFixed::minimumSizeHint() const { return QSize(0, 10); }

int QTableWidgetFixed::sizeHintForColumn(int column) const
{
    auto found = column_widths.find(column);
    return found == column_widths.end() ? QTableWidget::sizeHintForColumn(column) : found->second;
}

void QTableWidgetFixed::mousePressEvent(QMouseEvent *event)
{
    QTableWidget::mousePressEvent(event);
    if (clear_selection && selectionModel())
        selectionModel()->clear();
}
