#include <QtUtils/qtutils_persistent.h>
#include <QtUtils/qtutils_timers.h>
#include <QtUtils/qtutils_util.h>
#include <QtUtils/qtutils_stored_layout.h>

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDataStream>
#include <QDialog>
#include <QEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QList>
#include <QMainWindow>
#include <QSettings>
#include <QSplitter>
#include <QStringList>
#include <QTreeView>
#include <QVariant>
#include <QtEndian>
#include <QtDebug>

namespace QtUtils {

namespace {

QString key(const QObject *widget, const char *suffix) { return widget->objectName() + QLatin1String(suffix); }

// The settings of dialogs, main windows and tree views.
QSettings *library_settings()
{
    return new QSettings(QCoreApplication::organizationName(), applicationName());
}

// The saved column widths, a QList<QVariant> in QDataStream's form, or
// none when the bytes are not such a list. QDataStream's own list reader
// reserves whatever count the bytes claim, so the list is read one element
// at a time, and only elements whose reading allocates no more than the
// bytes hold: numbers, and texts (which restore nothing).
QList<QVariant> storedWidths(const QByteArray &bytes)
{
    QDataStream in(bytes);
    quint32 count = 0;
    in >> count;
    QList<QVariant> widths;
    for (quint32 i = 0; i < count && in.status() == QDataStream::Ok; ++i) {
        const QByteArray type = in.device()->peek(4);
        if (type.size() < 4)
            return {};
        switch (qFromBigEndian<quint32>(type.constData())) {
        case QMetaType::Bool:
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
        case QMetaType::Double:
        case QMetaType::QString:
            break;
        default:
            return {};
        }
        QVariant width;
        in >> width;
        widths.append(width);
    }
    if (in.status() != QDataStream::Ok)
        return {};
    return widths;
}

// Qt's readers of these layouts trust the bytes; a settings file that was
// damaged or written by someone else would crash the widget each time it
// opens. The stored value stays until the widget saves its own layout.
void refused(const char *kind, const QWidget *widget, const QString &fault)
{
    qWarning().noquote() << QStringLiteral("Stored layout of %1 \"%2\" not restored (%3): it opens with its default layout")
                                .arg(QLatin1String(kind), widget->objectName(), fault);
}

ThrottledSignal *make_throttle(QObject *owner)
{
    auto *throttle = new ThrottledSignal(100, true, false);
    throttle->setParent(owner);
    throttle->connectOutput(owner, SLOT(save()));
    return throttle;
}

} // namespace

void persistentState(QWidget *widget)
{
    if (!widget)
        return;
    const char *class_name = widget->metaObject()->className();
    if (widget->objectName().isEmpty()) {
        qDebug() << "Cannot save state for unnamed widget of type" << class_name;
        return;
    }
    if (auto *window = qobject_cast<QMainWindow *>(widget))
        new PersistentStateQMainWindow(window);
    else if (auto *view = qobject_cast<QTreeView *>(widget))
        new PersistentStateQTreeView(view);
    else if (auto *splitter = qobject_cast<QSplitter *>(widget))
        new PersistentStateQSplitter(splitter);
    else if (qobject_cast<QDialog *>(widget))
        new PersistentStateQWidget(widget);
    else
        qDebug() << "Persistent state not yet supported for class" << class_name;
}

PersistentStateQWidget::PersistentStateQWidget(QWidget *widget)
    : QObject(widget), m_widget(widget), m_throttle(make_throttle(this))
{
    widget->installEventFilter(this);
    // A dialog that ends by accept or reject gets no close event and is
    // usually destroyed right after, with its throttle.
    if (auto *dialog = qobject_cast<QDialog *>(widget))
        connect(dialog, &QDialog::finished, this, &PersistentStateQWidget::save);
    QScopedPointer<QSettings> settings(library_settings());
    const QByteArray geometry = settings->value(key(widget, "#geometry")).toByteArray();
    if (!geometry.isEmpty())
        widget->restoreGeometry(geometry);
}

void PersistentStateQWidget::save()
{
    if (!m_widget)
        return;
    QScopedPointer<QSettings> settings(library_settings());
    save_func(*settings);
}

void PersistentStateQWidget::save_func(QSettings &settings)
{
    settings.setValue(key(m_widget, "#geometry"), m_widget->saveGeometry());
}

void PersistentStateQWidget::update_clipboard(QStringList &lines)
{
    lines.append(QStringLiteral("restoreGeometry(QByteArray::fromBase64(\"%1\"));")
                     .arg(QString::fromLatin1(m_widget->saveGeometry().toBase64())));
}

bool PersistentStateQWidget::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyRelease: {
        auto *key_event = static_cast<QKeyEvent *>(event);
        if (key_event->key() == Qt::Key_R && key_event->modifiers() == (Qt::ControlModifier | Qt::ShiftModifier)) {
            if (m_widget) {
                QStringList lines;
                update_clipboard(lines);
                QApplication::clipboard()->setText(join(lines, QStringLiteral(" ")));
            }
            return true;
        }
        break;
    }
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::ApplicationLayoutDirectionChange:
        m_throttle->emitSignal();
        break;
    case QEvent::Close:
        save();
        break;
    default:
        break;
    }
    return false;
}

PersistentStateQMainWindow::PersistentStateQMainWindow(QMainWindow *window) : PersistentStateQWidget(window)
{
    QScopedPointer<QSettings> settings(library_settings());
    const QByteArray state = settings->value(key(window, "#state")).toByteArray();
    if (state.isEmpty())
        return;
    const QString fault = windowStateFault(state, 0);
    if (!fault.isEmpty()) {
        refused("window", window, fault);
        return;
    }
    window->restoreState(state, 0);
}

bool PersistentStateQMainWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::LayoutRequest)
        m_throttle->emitSignal();
    return PersistentStateQWidget::eventFilter(watched, event);
}

void PersistentStateQMainWindow::save_func(QSettings &settings)
{
    auto *window = static_cast<QMainWindow *>(m_widget.data());
    settings.setValue(key(window, "#state"), window->saveState(0));
    PersistentStateQWidget::save_func(settings);
}

void PersistentStateQMainWindow::update_clipboard(QStringList &lines)
{
    auto *window = static_cast<QMainWindow *>(m_widget.data());
    lines.append(QStringLiteral("restoreState(QByteArray::fromBase64(\"%1\"));")
                     .arg(QString::fromLatin1(window->saveState(0).toBase64())));
    PersistentStateQWidget::update_clipboard(lines);
}

PersistentStateQTreeView::PersistentStateQTreeView(QTreeView *view)
    : QObject(view), m_view(view), m_throttle(make_throttle(this))
{
    m_throttle->connectInput(view->header(), SIGNAL(sectionResized(int, int, int)));
    QScopedPointer<QSettings> settings(library_settings());
    restoreSections(view, settings->value(key(view, "#columns")).toByteArray());
}

void PersistentStateQTreeView::save()
{
    if (!m_view)
        return;
    QHeaderView *header = m_view->header();
    QList<QVariant> widths;
    for (int i = 0; i < header->count(); ++i)
        widths.append(header->isSectionHidden(i) ? header->defaultSectionSize() : header->sectionSize(i));
    QByteArray bytes;
    {
        QDataStream out(&bytes, QIODevice::WriteOnly);
        out << widths;
    }
    QScopedPointer<QSettings> settings(library_settings());
    settings->setValue(key(m_view, "#columns"), bytes);
}

void PersistentStateQTreeView::restoreSections(QTreeView *view, const QByteArray &bytes)
{
    if (!view)
        return;
    const QList<QVariant> widths = storedWidths(bytes);
    QHeaderView *header = view->header();
    for (int i = 0; i < header->count() && i < widths.size(); ++i) {
        bool ok = false;
        const int width = widths.at(i).toInt(&ok);
        if (ok)
            header->resizeSection(i, width);
    }
}

PersistentStateQSplitter::PersistentStateQSplitter(QSplitter *splitter)
    : QObject(splitter), m_splitter(splitter), m_throttle(make_throttle(this))
{
    m_throttle->connectInput(splitter, SIGNAL(splitterMoved(int, int)));
    QSettings settings;
    const QByteArray state = settings.value(key(splitter, "#state")).toByteArray();
    if (state.isEmpty())
        return;
    const QString fault = splitterStateFault(state);
    if (!fault.isEmpty()) {
        refused("splitter", splitter, fault);
        return;
    }
    splitter->restoreState(state);
}

void PersistentStateQSplitter::save()
{
    if (!m_splitter)
        return;
    QSettings settings;
    settings.setValue(key(m_splitter, "#state"), m_splitter->saveState());
}

} // namespace QtUtils
