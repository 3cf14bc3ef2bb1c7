#include <QtUtils/qtutils_notification.h>
#include <QtUtils/qtutils_label_text.h>
#include <QtUtils/qtutils_util.h>

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QMetaObject>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

// The picture bundles of a static library must be registered by name.
static void register_bundles()
{
    Q_INIT_RESOURCE(qtutils_notification);
    Q_INIT_RESOURCE(qtutils_password);
}

static void release_bundles()
{
    Q_CLEANUP_RESOURCE(qtutils_notification);
    Q_CLEANUP_RESOURCE(qtutils_password);
}

namespace {
struct bundles {
    bundles() { register_bundles(); }
    ~bundles() { release_bundles(); }
} g_bundles;
} // namespace

namespace QtUtils {

void register_resources() { register_bundles(); }

Notification::Notification() : QDialog(nullptr)
{
    setupUi();
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
    notificationStyle(this);
    layout()->setContentsMargins(9, 9, 9, 9);
    connect(close, &QToolButton::clicked, this, &QDialog::reject);
}

void Notification::setupUi()
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("QtUtilsNotification"));
    resize(525, 165);
    setWindowTitle(QStringLiteral("Form"));

    auto *hboxLayout = new QHBoxLayout(this);
    hboxLayout->setObjectName(QStringLiteral("hboxLayout"));
    hboxLayout->addItem(new QSpacerItem(9, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    auto *vboxLayout = new QVBoxLayout();
    vboxLayout->setObjectName(QStringLiteral("vboxLayout"));
    vboxLayout->addItem(new QSpacerItem(20, 9, QSizePolicy::Minimum, QSizePolicy::Fixed));
    auto *hboxLayout1 = new QHBoxLayout();
    hboxLayout1->setObjectName(QStringLiteral("hboxLayout1"));
    icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setScaledContents(true);
    hboxLayout1->addWidget(icon);
    hboxLayout1->addItem(new QSpacerItem(9, 5, QSizePolicy::Fixed, QSizePolicy::Minimum));
    message = new QLabel(this);
    message->setObjectName(QStringLiteral("message"));
    message->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    message->setAlignment(Qt::AlignCenter);
    message->setTextFormat(Qt::PlainText);
    hboxLayout1->addWidget(message);
    vboxLayout->addLayout(hboxLayout1);
    auto *hboxLayout2 = new QHBoxLayout();
    hboxLayout2->setObjectName(QStringLiteral("hboxLayout2"));
    hboxLayout2->setContentsMargins(0, 0, 0, 0);
    hboxLayout2->addItem(new QSpacerItem(50, 0, QSizePolicy::Fixed, QSizePolicy::Minimum));
    action = new QLabel(this);
    action->setObjectName(QStringLiteral("action"));
    action->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    action->setAlignment(Qt::AlignCenter);
    action->setTextFormat(Qt::PlainText);
    hboxLayout2->addWidget(action);
    vboxLayout->addLayout(hboxLayout2);
    vboxLayout->addItem(new QSpacerItem(20, 9, QSizePolicy::Minimum, QSizePolicy::Fixed));
    hboxLayout->addLayout(vboxLayout);
    hboxLayout->addItem(new QSpacerItem(9, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    auto *vboxLayout1 = new QVBoxLayout();
    vboxLayout1->setObjectName(QStringLiteral("vboxLayout1"));
    vboxLayout1->setContentsMargins(0, 0, 0, 0);
    close = new QToolButton(this);
    close->setObjectName(QStringLiteral("close"));
    close->setIcon(QIcon(QStringLiteral(":/qtutils_notification/close_info.png")));
    close->setAutoRaise(true);
    vboxLayout1->addWidget(close);
    vboxLayout1->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    hboxLayout->addLayout(vboxLayout1);
}

void Notification::refresh_layouts()
{
    for (QLayout *l : findChildren<QLayout *>())
        l->invalidate();
    if (QLayout *top = layout()) {
        top->invalidate();
        top->activate();
    }
}

bool Notification::limit_qlabel(QLabel *label, int width)
{
    if (width >= label->minimumSizeHint().width())
        return false;
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMaximumSize(width, label->maximumHeight());
    return true;
}

void Notification::changeNotification(QString title, QString text, QIcon icon_)
{
    setWindowTitle(title);
    label_text(title).applyTo(message);
    if (!text.isEmpty()) {
        label_text(text).applyTo(action);
        action->show();
    } else {
        action->hide();
    }
    const QIcon shown = icon_.isNull() ? QIcon(QStringLiteral(":/qtutils_notification/info.png")) : icon_;
    icon->setPixmap(shown.pixmap(24, 24, QIcon::Normal, QIcon::Off));
    icon->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    icon->resize(24, 24);

    // Size hints below are read now, not at the next layout pass.
    refresh_layouts();
    const QScreen *screen = QGuiApplication::primaryScreen();
    const int max_width = screen ? screen->availableGeometry().width() * 5 / 6 : 0;
    const bool limited_message = limit_qlabel(message, max_width);
    const bool limited_action = limit_qlabel(action, max_width);
    refresh_layouts();
    if (limited_message || limited_action) {
        // The labels at the limit leave the icon, the button and the margins
        // outside it; they give up that much more so the window itself
        // keeps to the limit.
        for (int pass = 0; pass < 3; ++pass) {
            const int excess = minimumSizeHint().width() - max_width;
            if (excess <= 0)
                break;
            for (QLabel *label : {message, action})
                if (label->maximumWidth() <= max_width)
                    label->setMaximumSize(qMax(0, label->maximumWidth() - excess), label->maximumHeight());
            refresh_layouts();
        }
        resize(max_width, minimumSizeHint().height());
    } else {
        resize(minimumSizeHint());
    }
}

bool Notification::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent *>(event)->button() == Qt::LeftButton) {
        accept();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void Notification::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    QLinearGradient frame(0, 0, 0, height());
    frame.setColorAt(0, QColor(204, 204, 204));
    frame.setColorAt(1, QColor(102, 102, 102));
    painter.fillRect(rect(), frame);
    QLinearGradient inside(0, 0, 0, height());
    inside.setColorAt(0, QColor(255, 255, 255));
    inside.setColorAt(1, QColor(238, 238, 255));
    painter.fillRect(QRect(QPoint(2, 2), QPoint(width() - 3, height() - 3)), inside);
}

QDialog *createNotification() { return new Notification; }

bool changeNotification(QDialog *popup, const QString &title, const QString &text, const QIcon &icon)
{
    if (!popup)
        return false;
    return QMetaObject::invokeMethod(popup, "changeNotification", Qt::QueuedConnection, Q_ARG(QString, title),
                                     Q_ARG(QString, text), Q_ARG(QIcon, icon));
}

} // namespace QtUtils
