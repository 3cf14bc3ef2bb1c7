// The settings windows' custom widgets on real windows of a private X
// server: the shared images, the clickable label, the line edit with its
// image button and the table whose size follows its rows.
#include "window_process.h"

#include <qel_ondurix/settings/custom_style.h>
#include <qel_ondurix/settings/qlabel_ex.h>
#include <qel_ondurix/settings/qline_edit_action.h>
#include <qel_ondurix/settings/qtable_widget_fixed.h>

#include <QContextMenuEvent>
#include <QCursor>
#include <QDialog>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <string>
#include <vector>

namespace {

using ondurix_test::window_screenshot;
using ondurix_test::window_wait;

const char *const k_kind_names[] = {"action", "close", "search", "help", "plus"};

// Whether the widget's picture shows `image` at `at`: every opaque pixel of
// the image is there, within a little rounding.
bool widget_shows(QWidget *widget, const QRect &at, const QPixmap &image)
{
    const QImage shot = widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const QImage want = image.toImage().convertToFormat(QImage::Format_ARGB32);
    if (at.size() != want.size())
        return false;
    int opaque = 0;
    for (int y = 0; y < want.height(); ++y)
        for (int x = 0; x < want.width(); ++x) {
            const QRgb w = want.pixel(x, y);
            if (qAlpha(w) != 255)
                continue;
            ++opaque;
            const QRgb s = shot.pixel(at.x() + x, at.y() + y);
            if (std::abs(qRed(s) - qRed(w)) > 2 || std::abs(qGreen(s) - qGreen(w)) > 2
                || std::abs(qBlue(s) - qBlue(w)) > 2)
                return false;
        }
    return opaque > 0;
}

bool same_image(const QPixmap &a, const QPixmap &b)
{
    return !a.isNull() && !b.isNull() && a.toImage().convertToFormat(QImage::Format_ARGB32)
        == b.toImage().convertToFormat(QImage::Format_ARGB32);
}

void pointer_to(QWidget *widget, QPoint at) { QCursor::setPos(widget->mapToGlobal(at)); }
void pointer_away() { QCursor::setPos(1000, 740); }

// A shown, active top-level window.
void show_active(QWidget &window)
{
    window.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    EXPECT_TRUE(window_wait([&] { return window.isActiveWindow(); }));
}

void images_and_kinds()
{
    CustomStyle *style = CustomStyle::get();
    EXPECT_EQ(style, CustomStyle::get());
    for (int i = 0; i < CustomStyle::image_count; ++i) {
        EXPECT_EQ(style->image(i).size(), QSize(16, 16)) << i;
        if (i % 2) {
            EXPECT_FALSE(same_image(style->image(i - 1), style->image(i))) << "kind " << i / 2;
        }
    }
    EXPECT_TRUE(style->image(-1).isNull());
    EXPECT_TRUE(style->image(10).isNull());
}

TEST(CustomStyle, TenImagesOfFiveKinds) { RUN_WITH_WINDOWS(&images_and_kinds); }

// One label and one line edit of a kind, the way a settings row has them.
struct kind_window {
    explicit kind_window(int kind)
    {
        auto *row = new QHBoxLayout(&window);
        label = new QLabelEx(&window, -1);
        edit = new QLineEditAction(&window, -1);
        other = new QLineEdit(&window);
        label->setType(kind);
        edit->setKind(kind);
        edit->setFixedSize(200, 20);
        edit->setText(QString::fromLatin1(kind < 0 ? "plain" : k_kind_names[kind]));
        row->addWidget(label);
        row->addWidget(edit);
        row->addWidget(other);
        window.setWindowTitle(QString::fromLatin1("kind %1").arg(kind));
    }
    QWidget window;
    QLabelEx *label;
    QLineEditAction *edit;
    QLineEdit *other;
};

void label_and_button_images()
{
    CustomStyle *style = CustomStyle::get();
    for (int kind = -1; kind <= 4; ++kind) {
        SCOPED_TRACE("kind " + std::to_string(kind));
        const std::string shot = "custom_widgets_kind_" + std::string(kind < 0 ? "none" : k_kind_names[kind]);
        pointer_away();
        kind_window w(kind);
        show_active(w.window);
        const QRect button = w.edit->button_rect();
        if (kind < 0) {
            EXPECT_TRUE(button.isEmpty());
            EXPECT_TRUE(w.label->pixmap(Qt::ReturnByValue).isNull());
        } else {
            EXPECT_EQ(button, QRect(QPoint(181, 2), QPoint(196, 17)));
            EXPECT_TRUE(same_image(w.label->pixmap(Qt::ReturnByValue), style->image(2 * kind)));
            EXPECT_FALSE(widget_shows(w.edit, button, style->image(2 * kind + 1)));
            EXPECT_FALSE(widget_shows(w.edit, button, style->image(2 * kind)));
        }
        EXPECT_TRUE(window_screenshot(&w.window, shot + "_idle"));

        pointer_to(w.label, w.label->rect().center());
        if (kind >= 0) {
            EXPECT_TRUE(window_wait([&] { return same_image(w.label->pixmap(Qt::ReturnByValue), style->image(2 * kind + 1)); }));
            EXPECT_TRUE(window_screenshot(&w.window, shot + "_label_hovered"));
        }

        // In the field, off the button: the hover image and the I-beam.
        pointer_to(w.edit, QPoint(20, 10));
        if (kind >= 0) {
            EXPECT_TRUE(window_wait([&] { return same_image(w.label->pixmap(Qt::ReturnByValue), style->image(2 * kind)); }));
            EXPECT_TRUE(window_wait([&] { return widget_shows(w.edit, button, style->image(2 * kind + 1)); }));
        }
        EXPECT_EQ(w.edit->cursor().shape(), Qt::IBeamCursor);
        EXPECT_TRUE(window_screenshot(&w.window, shot + "_field_hovered"));

        // Over the button: the normal image and the arrow.
        pointer_to(w.edit, QPoint(188, 10));
        if (kind >= 0) {
            EXPECT_TRUE(window_wait([&] { return w.edit->cursor().shape() == Qt::ArrowCursor; }));
            EXPECT_TRUE(widget_shows(w.edit, button, style->image(2 * kind)));
            EXPECT_TRUE(w.edit->over_button());
            EXPECT_TRUE(window_screenshot(&w.window, shot + "_button_hovered"));
            // Out of the field straight from the button, back onto the text:
            // the I-beam again, and no button once outside.
            pointer_away();
            EXPECT_TRUE(window_wait([&] { return !widget_shows(w.edit, button, style->image(2 * kind + 1))
                                                 && !widget_shows(w.edit, button, style->image(2 * kind)); }));
            pointer_to(w.edit, QPoint(20, 10));
            EXPECT_TRUE(window_wait([&] { return widget_shows(w.edit, button, style->image(2 * kind + 1)); }));
            EXPECT_EQ(w.edit->cursor().shape(), Qt::IBeamCursor);
            // The owner's always-show draws it without the mouse.
            pointer_away();
            w.edit->always_show = true;
            EXPECT_TRUE(window_wait([&] { return widget_shows(w.edit, button, style->image(2 * kind + 1)); }));
        } else {
            EXPECT_TRUE(window_wait([&] { return w.edit->underMouse(); }));
            EXPECT_FALSE(w.edit->over_button());
            EXPECT_EQ(w.edit->cursor().shape(), Qt::IBeamCursor);
            const QImage plain = w.edit->grab().toImage();
            w.edit->always_show = true;
            EXPECT_EQ(w.edit->grab().toImage(), plain);
        }
    }
}

TEST(CustomWidgets, ImagesFollowThePointerForEveryKind) { RUN_WITH_WINDOWS(&label_and_button_images); }

void button_rectangles()
{
    const struct {
        int width, height;
        QRect button;
    } rows[] = {
        {200, 20, QRect(QPoint(181, 2), QPoint(196, 17))}, // rows 2 to 17, 3 pixels before the edge
        {100, 21, QRect(QPoint(81, 2), QPoint(96, 17))},
        {120, 30, QRect(QPoint(96, 7), QPoint(111, 22))},
    };
    QWidget window;
    auto *edit = new QLineEditAction(&window, 2);
    for (const auto &r : rows) {
        edit->setFixedSize(r.width, r.height);
        window.resize(r.width + 20, r.height + 20);
        window.show();
        EXPECT_TRUE(window_wait([&] { return edit->size() == QSize(r.width, r.height); }));
        EXPECT_EQ(edit->button_rect(), r.button) << r.width << "x" << r.height;
        // Edges included: the corners are over it, one pixel further is not.
        const struct {
            QPoint at;
            bool over;
        } points[] = {{r.button.topLeft(), true},           {r.button.bottomRight(), true},
                      {r.button.topLeft() - QPoint(1, 0), false}, {r.button.bottomRight() + QPoint(0, 1), false}};
        for (const auto &p : points) {
            pointer_to(edit, p.at);
            EXPECT_TRUE(window_wait([&] { return edit->mapFromGlobal(QCursor::pos()) == p.at; }));
            EXPECT_EQ(edit->over_button(), p.over) << p.at.x() << "," << p.at.y();
        }
    }
    edit->setKind(-1);
    EXPECT_TRUE(edit->button_rect().isEmpty());
}

TEST(CustomWidgets, ButtonRectangleFromFieldAndImageSizes) { RUN_WITH_WINDOWS(&button_rectangles); }

void clicks_and_menus()
{
    const struct {
        const char *what;
        int kind;
        bool focus;
        bool over_button;
        bool clicked; // and no menu for a context-menu request
    } rows[] = {
        {"focused, over the button", 1, true, true, true},
        {"focused, on the text", 1, true, false, false},
        {"not focused, over the button", 1, false, true, false},
        {"no button", -1, true, true, false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        kind_window w(r.kind);
        show_active(w.window);
        QWidget *focus = r.focus ? static_cast<QWidget *>(w.edit) : w.other;
        focus->setFocus();
        EXPECT_TRUE(window_wait([&] { return focus->hasFocus(); }));
        const QPoint at = r.over_button ? QPoint(188, 10) : QPoint(20, 10);
        pointer_to(w.edit, at);
        EXPECT_TRUE(window_wait([&] { return w.edit->mapFromGlobal(QCursor::pos()) == at; }));
        QSignalSpy clicked(w.edit, &QLineEditAction::clicked);
        QTest::mouseRelease(w.edit, Qt::LeftButton, {}, at);
        EXPECT_EQ(clicked.count(), r.clicked ? 1 : 0);

        QContextMenuEvent menu(QContextMenuEvent::Mouse, at, w.edit->mapToGlobal(at));
        QApplication::sendEvent(w.edit, &menu);
        QCoreApplication::processEvents();
        QWidget *popup = QApplication::activePopupWidget();
        EXPECT_EQ(popup == nullptr, r.clicked);
        if (popup)
            popup->close();
        EXPECT_TRUE(window_wait([] { return QApplication::activePopupWidget() == nullptr; }));
    }
}

TEST(CustomWidgets, ButtonClicksAndMenusOnlyWithFocus) { RUN_WITH_WINDOWS(&clicks_and_menus); }

void return_and_enter()
{
    const struct {
        int kind;
        Qt::Key key;
        int returns;
        const char *text;
    } rows[] = {
        {2, Qt::Key_Return, 1, "x"},
        {2, Qt::Key_Enter, 1, "x"},
        {-1, Qt::Key_Return, 1, "x"},
        {2, Qt::Key_A, 0, "xa"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.kind) + " " + std::to_string(int(r.key)));
        QDialog dialog;
        auto *column = new QVBoxLayout(&dialog);
        auto *edit = new QLineEditAction(&dialog, r.kind);
        auto *ok = new QPushButton(QString::fromLatin1("OK"), &dialog);
        ok->setDefault(true);
        column->addWidget(edit);
        column->addWidget(ok);
        edit->setText(QString::fromLatin1("x"));
        show_active(dialog);
        edit->setFocus();
        EXPECT_TRUE(window_wait([&] { return edit->hasFocus(); }));
        QSignalSpy returns(edit, &QLineEdit::returnPressed);
        QSignalSpy finished(edit, &QLineEdit::editingFinished);
        QSignalSpy pressed(ok, &QPushButton::clicked);
        QTest::keyClick(edit, r.key);
        EXPECT_EQ(returns.count(), r.returns);
        EXPECT_EQ(finished.count(), 0);
        EXPECT_EQ(pressed.count(), 0); // the default button never sees the key
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(edit->text().toStdString(), r.text);
    }
}

TEST(CustomWidgets, ReturnAndEnterOnlyEmitReturnPressed) { RUN_WITH_WINDOWS(&return_and_enter); }

void label_clicks()
{
    QWidget window;
    auto *label = new QLabelEx(&window, 3);
    label->setGeometry(10, 10, 16, 16);
    window.resize(100, 40);
    show_active(window);
    QSignalSpy clicked(label, &QLabelEx::clicked);
    // A release anywhere, even outside the label, after a press or without one.
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(5, 5));
    QTest::mouseRelease(label, Qt::RightButton, {}, QPoint(60, 30));
    QTest::mousePress(label, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 2);
    label->setType(-1);
    QTest::mouseRelease(label, Qt::LeftButton, {}, QPoint(5, 5));
    EXPECT_EQ(clicked.count(), 3);
}

TEST(CustomWidgets, LabelEmitsClickedOnEveryRelease) { RUN_WITH_WINDOWS(&label_clicks); }

// A header of a fixed height, as the overview's style sheet gives it.
class header_25 : public QHeaderView {
public:
    header_25() : QHeaderView(Qt::Horizontal) {}
    QSize sizeHint() const override { return QSize(QHeaderView::sizeHint().width(), 25); }
};

class exposed_table : public QTableWidgetFixed {
public:
    using QTableWidgetFixed::sizeHintForColumn;
};

void table_sizes()
{
    const struct {
        int rows;
        int height;
    } rows[] = {{100, 1025}, {10, 225}, {0, 25}, {51, 1025}};
    for (const auto &r : rows) {
        exposed_table table;
        table.setHorizontalHeader(new header_25);
        table.setColumnCount(2);
        table.setRowCount(r.rows);
        table.verticalHeader()->setMinimumSectionSize(1);
        for (int i = 0; i < r.rows; ++i)
            table.setRowHeight(i, 20);
        table.resize(300, 200);
        EXPECT_EQ(table.sizeHint(), QSize(300, r.height)) << r.rows;
        table.standard_size_hint = true;
        EXPECT_EQ(table.sizeHint(), table.QAbstractScrollArea::sizeHint()) << r.rows;
        EXPECT_EQ(table.minimumSizeHint(), QSize(0, 10));
    }
    exposed_table table;
    table.setColumnCount(2);
    table.setRowCount(1);
    table.setItem(0, 0, new QTableWidgetItem(QString(40, QLatin1Char('w'))));
    table.setItem(0, 1, new QTableWidgetItem(QString(40, QLatin1Char('w'))));
    table.column_widths[1] = 77;
    EXPECT_EQ(table.sizeHintForColumn(1), 77);
    EXPECT_GT(table.sizeHintForColumn(0), 77);
    table.resizeColumnToContents(1);
    EXPECT_EQ(table.columnWidth(1), std::max(77, table.horizontalHeader()->sectionSizeHint(1)));
}

TEST(TableWidgetFixed, SizeHintFollowsTheRows) { RUN_WITH_WINDOWS(&table_sizes); }

void table_pointer_and_selection()
{
    // Inside a window, as in the overview: a window's own cursor is never unset.
    QWidget window;
    auto *column = new QVBoxLayout(&window);
    auto *inner = new QTableWidgetFixed(&window);
    column->addWidget(inner);
    QTableWidgetFixed &table = *inner;
    table.setColumnCount(1);
    table.setRowCount(7);
    const struct {
        int role; // 0: an item without data, -1: no item
        bool hand;
    } cells[] = {{Qt::UserRole, true},     {0, false},  {Qt::UserRole + 1, true}, {Qt::UserRole + 3, false},
                 {Qt::UserRole + 2, true}, {-1, false}, {Qt::UserRole, true}};
    for (int row = 0; row < 7; ++row) {
        if (cells[row].role < 0)
            continue;
        auto *item = new QTableWidgetItem(QString::fromLatin1("row %1").arg(row));
        if (cells[row].role > 0)
            item->setData(cells[row].role, QString::fromLatin1("link"));
        table.setItem(row, 0, item);
    }
    table.standard_size_hint = true;
    window.resize(300, 280);
    pointer_away();
    show_active(window);
    EXPECT_TRUE(window_screenshot(&window, "custom_widgets_table"));
    for (int row = 0; row < 7; ++row) {
        SCOPED_TRACE("row " + std::to_string(row));
        const QRect cell = table.visualRect(table.model()->index(row, 0));
        pointer_to(table.viewport(), cell.center());
        // Each row flips the state of the one before.
        EXPECT_TRUE(window_wait([&] {
            return cells[row].hand ? table.testAttribute(Qt::WA_SetCursor)
                    && table.cursor().shape() == Qt::PointingHandCursor
                                   : !table.testAttribute(Qt::WA_SetCursor);
        }));
    }

    const struct {
        bool clear;
        int selected;
    } presses[] = {{false, 1}, {true, 0}};
    for (const auto &p : presses) {
        table.clearSelection();
        table.clear_selection = p.clear;
        const QRect cell = table.visualRect(table.model()->index(2, 0));
        QTest::mouseClick(table.viewport(), Qt::LeftButton, {}, cell.center());
        EXPECT_EQ(table.selectedItems().size(), p.selected) << p.clear;
    }
}

TEST(TableWidgetFixed, HandOverActiveCellsAndSelectionCleared) { RUN_WITH_WINDOWS(&table_pointer_and_selection); }

} // namespace
