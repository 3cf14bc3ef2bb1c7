#pragma once
// The Qt-side helpers every Qt source file of the GUI program uses: the one
// conversion between QString and UTF-8 std::string, the library-wide
// application name and version, the start-up call, string lists, end of
// line normalisation, window helpers and the naming of single and
// temporary files.
//
// toUtf8 and fromUtf8 are pure and may be called from any thread; the rest
// belong to the GUI thread. The name and version are set during start-up,
// before other threads exist, and read without a lock.
#include <QList>
#include <QRect>
#include <QString>

#include <string>

class QFile;
class QWidget;

namespace QtUtils {

// Every byte of the UTF-8 encoding, an encoded NUL included.
std::string toUtf8(const QString &text);
// All bytes of the string decoded (a NUL does not end it).
QString fromUtf8(const std::string &text);

// A null name takes the stored one back (tests).
void setApplicationName(const QString &name);
void setApplicationVersion(const QString &version);
// The stored name, else the application object's own name.
QString applicationName();
// The stored version, else the application object's own version.
QString applicationVersion();

// Start-up: registers the picture bundles and seeds srand with the time.
// That generator serves only what nobody needs to guess; temporary names
// use the system's cryptographic generator.
void init();

// The non-empty elements joined with the separator.
QString join(const QList<QString> &items, const QString &separator);
// Every CR LF becomes LF, in place; a lone CR stays.
void nativeEndOfLine(QString &text);

// Un-minimises, shows, raises and activates the widget's window, then does
// the same for its visible modal child dialogs.
void putInFront(QWidget *widget);
// Keeps a top-level window wholly on the available area of its screen (the
// screen under its centre, else the primary one): a window larger than the
// area shrinks to it (its scroll areas then scroll), one that reaches past
// an edge moves back inside. The frame counts once the window has one.
void fitOnScreen(QWidget *widget);
// The geometry fitOnScreen gives a frame `frame` on the area `area`.
QRect fittedFrame(const QRect &frame, const QRect &area);
// A frameless tool-tip window that stays on top and shows without taking
// the focus.
void notificationStyle(QWidget *widget);
// Buttons among the direct children lay out by their widget rectangle.
void fixMacLayout(QWidget *widget);
// Nothing to do on this platform.
void flashWindow(QWidget *widget);

// "<temp>/<prefix>_<seconds>_<random 31-bit number><suffix>"; nothing is
// created.
QString temporaryFilePath(const QString &prefix, const QString &suffix);
// A new 0600 file on a temporary path, open read-write, or null when the
// name exists (a link included) or cannot be made. The caller owns it.
QFile *temporaryFile(const QString &prefix, const QString &suffix);
// "<working dir>/<prefix>_<n><suffix>" for the first n in 0..99 that opens:
// never through a link, only a regular file of this user (emptied) or a new
// 0600 file; else temporaryFile. The caller owns it.
QFile *singleFile(const QString &prefix, const QString &suffix);

} // namespace QtUtils
