/*
 * Small helpers for the Qt code: text conversion, application name and version overrides, window
 * placement and the creation of files. The file functions first open a descriptor with strict
 * flags and then let wrap turn it into a QFile on the same file; singleFile falls back to
 * temporaryFile when none of its numbered names can be used.
 */
#include <QtUtils/qtutils_util.h>
#include <QtUtils/qtutils_messagebox.h>

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QVBoxLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

namespace QtUtils {

void register_resources(); // qtutils_notification.cpp

namespace {

// An optional tells "not set" from "set to an empty text": only the former falls back to
// QCoreApplication.
std::optional<QString> &stored_name()
{
    static std::optional<QString> name;
    return name;
}

std::optional<QString> &stored_version()
{
    static std::optional<QString> version;
    return version;
}

quint32 random31()
{
    quint32 value = 0;
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from the bytes already received.
    while (got < sizeof value) {
        const ssize_t n = ::getrandom(reinterpret_cast<char *>(&value) + got, sizeof value - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    // Clearing the top bit keeps the result between 0 and 2147483647.
    return value & 0x7fffffffu;
}

// A named QFile on the file that `fd` holds open (checked by device and
// inode, so a name swapped meanwhile is refused); `fd` is closed either way.
QFile *wrap(int fd, const QString &path)
{
    // The descriptor stays open until the comparison is done; closed earlier, a deleted file's
    // inode number could be reused and a different file would match.
    struct stat mine;
    const bool known = ::fstat(fd, &mine) == 0;
    QFile *file = new QFile(path);
    bool same = false;
    if (known && file->open(QIODevice::ReadWrite)) {
        struct stat opened;
        same = ::fstat(file->handle(), &opened) == 0 && opened.st_dev == mine.st_dev && opened.st_ino == mine.st_ino;
    }
    ::close(fd);
    if (!same) {
        delete file;
        return nullptr;
    }
    // The file is returned open for reading and writing, and the caller owns it.
    return file;
}

} // namespace

std::string toUtf8(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // The size is passed along, so zero bytes inside the text survive.
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

QString fromUtf8(const std::string &text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

void setApplicationName(const QString &name)
{
    if (name.isNull())
        stored_name().reset();
    else
        stored_name() = name;
}
void setApplicationVersion(const QString &version) { stored_version() = version; }

QString applicationName() { return stored_name() ? *stored_name() : QCoreApplication::applicationName(); }
QString applicationVersion() { return stored_version() ? *stored_version() : QCoreApplication::applicationVersion(); }

void init()
{
    // Qt's own time-seeded generator is gone from this Qt (QRandomGenerator
    // seeds itself); the C library's is seeded for the callers of rand().
    std::srand(static_cast<unsigned>(::time(nullptr)));
    register_resources();
}

// Empty items take no separator: "a", "" and "b" joined with ", " give "a, b".
QString join(const QList<QString> &items, const QString &separator)
{
    QString out;
    bool first = true;
    for (const QString &item : items) {
        if (item.isEmpty())
            continue;
        if (!first)
            out += separator;
        out += item;
        first = false;
    }
    return out;
}

void nativeEndOfLine(QString &text) { text.replace(QStringLiteral("\r\n"), QStringLiteral("\n")); }

void putInFront(QWidget *widget)
{
    if (!widget)
        return;
    // Only the minimized bit is cleared, so a maximized window stays maximized.
    widget->setWindowState(widget->windowState() & ~Qt::WindowMinimized);
    widget->show();
    widget->raise();
    widget->activateWindow();
    // Visible modal dialogs are raised after their parent and so end up above it; the recursion
    // does the same for dialogs they opened themselves.
    for (QObject *child : widget->children()) {
        auto *dialog = qobject_cast<QDialog *>(child);
        if (dialog && dialog->isVisible() && dialog->windowModality() != Qt::NonModal)
            putInFront(dialog);
    }
}

QRect fittedFrame(const QRect &frame, const QRect &area)
{
    // The size is cut first, so the moves below can always bring the whole frame inside. With an
    // area of 1000x800 at (0,0), a 300x900 frame at (900,-50) becomes 300x800, moves left to x 700
    // because its right edge may be at most 999, and then down to y 0.
    QRect fitted(frame.topLeft(), frame.size().boundedTo(area.size()));
    if (fitted.right() > area.right())
        fitted.moveRight(area.right());
    if (fitted.bottom() > area.bottom())
        fitted.moveBottom(area.bottom());
    if (fitted.left() < area.left())
        fitted.moveLeft(area.left());
    if (fitted.top() < area.top())
        fitted.moveTop(area.top());
    return fitted;
}

void fitOnScreen(QWidget *widget)
{
    if (!widget)
        return;
    QWidget *window = widget->window();
    QScreen *screen = QGuiApplication::screenAt(window->frameGeometry().center());
    // No screen is found when the window's centre lies outside all of them, for instance after a
    // monitor was unplugged.
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    const QRect frame = window->frameGeometry();
    const QRect fitted = fittedFrame(frame, area);
    if (fitted == frame)
        return;
    // The frame's decorations stay as they are; the client area takes the
    // difference.
    const QSize decoration = frame.size() - window->size();
    // resize counts the client area but move counts the frame, so only the size is corrected. A
    // frame of 820x640 around an 800x600 window has 20x40 of decoration; fitted to 820x500, the
    // client area becomes 800x460. The lower bound covers an area smaller than the decoration.
    window->resize((fitted.size() - decoration).expandedTo(QSize(1, 1)));
    window->move(fitted.topLeft());
}

void notificationStyle(QWidget *widget)
{
    // Setting the flags hides a widget that is already visible, so this belongs before show().
    widget->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    widget->setAttribute(Qt::WA_ShowWithoutActivating);
    widget->setAttribute(Qt::WA_MacAlwaysShowToolWindow);
}

void fixMacLayout(QWidget *widget)
{
    for (QObject *child : widget->children())
        if (auto *button = qobject_cast<QAbstractButton *>(child))
            button->setAttribute(Qt::WA_LayoutUsesWidgetRect);
}

void flashWindow(QWidget *) {}

QString temporaryFilePath(const QString &prefix, const QString &suffix)
{
    // Qt gives an empty path for a TMPDIR that does not exist: never "/".
    QString dir = QDir::tempPath();
    if (dir.isEmpty())
        dir = QStringLiteral("/tmp");
    // The call with several arguments replaces all markers in one pass, so a "%1" inside the
    // prefix or suffix is left alone.
    return QStringLiteral("%1/%2_%3_%4%5")
        .arg(dir, prefix, QString::number(static_cast<qulonglong>(::time(nullptr))),
             QString::number(random31()), suffix);
}

QFile *temporaryFile(const QString &prefix, const QString &suffix)
{
    const QString path = temporaryFilePath(prefix, suffix);
    // O_EXCL makes the open fail when the name already exists, even as a link, and the mode leaves
    // the file to its owner. There is one attempt; a failure gives null.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return nullptr;
    return wrap(fd, path);
}

QFile *singleFile(const QString &prefix, const QString &suffix)
{
    const QString dir = QDir::currentPath();
    // Without O_EXCL an existing file is emptied and used again, so repeated calls normally return
    // the same "_0" file. A higher number is tried only when the lower ones fail.
    for (int n = 0; n < 100; ++n) {
        const QString path = QStringLiteral("%1/%2_%3%4").arg(dir, prefix, QString::number(n), suffix);
        // Non-blocking so that a pipe put there cannot hold the open.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
        if (fd < 0)
            continue;
        struct stat st;
        // The truncation comes last, so a file of another user or something that is not a regular
        // file is passed over with its contents untouched.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::ftruncate(fd, 0) != 0) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (QFile *file = wrap(fd, path))
            return file;
    }
    // Reached when all numbers from 0 to 99 fail, as in a current directory that cannot be
    // written.
    return temporaryFile(prefix, suffix);
}

int CheckMessageBox(QMessageBox::Icon icon, const QString &title, const label_text &text, const QString &checkText,
                    bool &checked, QWidget *parent, QMessageBox::StandardButtons buttons,
                    QMessageBox::StandardButton defaultButton)
{
    QMessageBox box(icon, title, QString(), buttons, parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    text.applyTo(&box);
    box.setDefaultButton(defaultButton);
    auto *column = new QVBoxLayout;
    auto *check = new QCheckBox(checkText);
    check->setChecked(checked);
    column->addWidget(check);
    if (auto *grid = qobject_cast<QGridLayout *>(box.layout()))
        grid->addLayout(column, 1, 1, 1, -1);
    const int result = box.exec();
    // The state is copied back whichever button closed the box, so a caller that should ignore it
    // on cancel must look at the result first.
    checked = check->isChecked();
    return result;
}

} // namespace QtUtils
