/*
 * Images come in pairs: 2 * type is the normal picture and 2 * type + 1 the hover one, so type 3
 * uses 6 and 7. A negative type loads nothing, and mouse releases are accepted without reaching
 * QLabel.
 */
#include "qlabel_ex.h"

#include "custom_style.h"

#include <QMouseEvent>

QLabelEx::QLabelEx(QWidget *parent, int type) : QLabel(parent), m_type(type)
{
    if (m_type >= 0)
        setPixmap(CustomStyle::get()->image(2 * m_type));
}

void QLabelEx::setType(int type)
{
    m_type = type;
    if (m_type >= 0)
        setPixmap(CustomStyle::get()->image(2 * m_type));
    repaint();
}

void QLabelEx::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    emit clicked();
}

void QLabelEx::enterEvent(QEvent *event)
{
    if (m_type >= 0)
        setPixmap(CustomStyle::get()->image(2 * m_type + 1));
    QLabel::enterEvent(event);
}

void QLabelEx::leaveEvent(QEvent *event)
{
    if (m_type >= 0)
        setPixmap(CustomStyle::get()->image(2 * m_type));
    QLabel::leaveEvent(event);
}
