#include "delete_items.h"

#include "qline_edit_action.h"

#include <QTimer>
#include <QVBoxLayout>
#include <QVariant>

delete_items::delete_items(const char *marker, QVBoxLayout *layout) : m_parent(layout->parentWidget()), m_layout(layout)
{
    for (int i = 0; i < layout->count(); ++i) {
        QLineEditAction *row = qobject_cast<QLineEditAction *>(layout->itemAt(i)->widget());
        if (!row)
            continue;
        const QVariant mark = row->property(marker);
        if (mark.type() == QVariant::Bool && mark.toBool())
            m_marked.insert(row);
    }
}

bool delete_items::keep(const QString &text, const QString &value)
{
    for (auto it = m_marked.begin(); it != m_marked.end(); ++it) {
        const QVariant v = (*it)->property("value");
        if (v.type() == QVariant::String && v.toString() == value && (*it)->text() == text) {
            m_marked.erase(it);
            return true;
        }
    }
    return false;
}

delete_items::~delete_items()
{
    for (QLineEditAction *row : m_marked) {
        row->hide();
        m_layout->removeWidget(row);
        row->deleteLater();
    }
    // The parent is the timer's context: a window closed meanwhile cancels it.
    if (QWidget *parent = m_parent.data())
        QTimer::singleShot(10, parent, [parent] { parent->repaint(); });
}
