#pragma once
// QTableWidgetFixed: the overview window's tables. Its size hint follows
// its rows (the header and the rows up to the first one that passes 1024
// pixels in all), so a layout gives it the room its rows need; the pointer
// becomes the pointing hand over a cell that carries data in one of the
// roles Qt::UserRole to Qt::UserRole + 2 (a cell that does something when
// clicked). GUI thread only.
#include <QTableWidget>

#include <map>

class QTableWidgetFixed : public QTableWidget {
    Q_OBJECT
public:
    explicit QTableWidgetFixed(QWidget *parent = nullptr);

    // The scroll area's own size hint instead of the rows' one.
    bool standard_size_hint = false;
    // Clears the selection after every mouse press.
    bool clear_selection = false;
    // Column -> width hint, in place of the contents' one.
    std::map<int, int> column_widths;

    bool eventFilter(QObject *watched, QEvent *event) override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void mousePressEvent(QMouseEvent *event) override;
    int sizeHintForColumn(int column) const override;
};
