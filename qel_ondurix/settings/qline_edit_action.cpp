/*
 * Keeps three facts in step: the button's rectangle, whether the cursor is over it, and whether
 * the mouse is inside the field. Mouse moves and setKind() update them, painting reads them, and
 * clicks test the cursor afresh through over_button(). Events that don't belong to the button go
 * on to QLineEdit.
 */
#include "qline_edit_action.h"

#include "custom_style.h"

#include <QContextMenuEvent>
#include <QCursor>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

QLineEditAction::QLineEditAction(QWidget *parent, int kind) : QLineEdit(parent), m_kind(kind)
{
    // The cursor follows the button without a pressed mouse button too.
    setMouseTracking(true);
}

void QLineEditAction::setKind(int kind)
{
    m_kind = kind;
    update_rect();
    if (m_kind < 0)
        leave_button();
    update();
}

void QLineEditAction::update_rect()
{
    const QPixmap &image = CustomStyle::get()->image(2 * m_kind);
    if (m_kind < 0 || image.isNull()) {
        m_rect = QRect();
        return;
    }
    // The gap above the image also serves as the gap to its right. A 200 x 24 field with a 16 x 16
    // image gives f = 12 - 8 = 4, left = 179 and right = 194; QRect corners are inclusive, so the
    // width is 16.
    const int f = height() / 2 - image.height() / 2;
    const int left = width() - 1 - image.width() - f;
    const int right = width() - 2 - f;
    m_rect = QRect(QPoint(left, f), QPoint(right, f + image.height() - 1));
}

bool QLineEditAction::over_button()
{
    update_rect();
    return !m_rect.isEmpty() && m_rect.contains(mapFromGlobal(QCursor::pos()));
}

void QLineEditAction::leave_button()
{
    // A cursor left as the arrow by the button would stay so over the text.
    if (m_over)
        setCursor(Qt::IBeamCursor);
    m_over = false;
}

void QLineEditAction::mouseMoveEvent(QMouseEvent *event)
{
    QLineEdit::mouseMoveEvent(event);
    if (m_kind < 0)
        return;
    const bool over = over_button();
    // Moves that do not cross the button's edge stop here, without setting the cursor or
    // repainting.
    if (over == m_over)
        return;
    m_over = over;
    setCursor(over ? Qt::ArrowCursor : Qt::IBeamCursor);
    update(m_rect);
}

void QLineEditAction::enterEvent(QEvent *event)
{
    if (m_kind >= 0) {
        m_inside = true;
        // Entering starts as not over the button; the next mouse move finds out whether it is.
        leave_button();
        update(m_rect);
    }
    QLineEdit::enterEvent(event);
}

void QLineEditAction::leaveEvent(QEvent *event)
{
    if (m_kind >= 0) {
        m_inside = false;
        leave_button();
        update(m_rect);
    }
    QLineEdit::leaveEvent(event);
}

void QLineEditAction::paintEvent(QPaintEvent *event)
{
    // The text is painted first, so the button lies on top of it.
    QLineEdit::paintEvent(event);
    if (m_kind < 0 || !(m_inside || always_show))
        return;
    update_rect();
    if (m_rect.isEmpty())
        return;
    QPainter painter(this);
    painter.drawPixmap(m_rect, CustomStyle::get()->image(m_over ? 2 * m_kind : 2 * m_kind + 1));
}

void QLineEditAction::mouseReleaseEvent(QMouseEvent *event)
{
    if (hasFocus() && over_button()) {
        event->accept();
        emit clicked();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

void QLineEditAction::contextMenuEvent(QContextMenuEvent *event)
{
    if (hasFocus() && over_button()) {
        event->accept();
        return;
    }
    QLineEdit::contextMenuEvent(event);
}

void QLineEditAction::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        emit returnPressed();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void QLineEditAction::resizeEvent(QResizeEvent *event)
{
    QLineEdit::resizeEvent(event);
    if (m_kind < 0)
        return;
    update_rect();
    update();
}
