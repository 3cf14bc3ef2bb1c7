#include <QtUtils/qtutils_stored_layout.h>

#include <QByteArray>
#include <QtEndian>

namespace QtUtils {

namespace {

// The layout as QMainWindow::saveState writes it, in QDataStream's form
// (big-endian; a text is its byte count, then UTF-16):
//
//   int32 0xff, int32 version
//   0xfd, int32 areas, areas x {int32 area, int32 width, int32 height, info},
//         int32 central width, int32 central height, int32 corner areas[4]
//   (0xf9, int32 x, y, width, height, info)*      one per floating tab group
//   0xfc, int32 lines, lines x {int32 area, int32 count,
//         count x {text name, uint8 shown, int32 pos, int32 size,
//                  uint32 geometry[2]}}
//
//   info: (0xfc | 0xfa, int32 current tab), uint8 orientation, int32 count,
//         count x (0xfb, text name, uint8 flags, int32 x 4
//                  | 0xfc, int32 x 4, info)
constexpr quint32 kVersionMarker = 0xff;
constexpr quint8 kDockAreasMarker = 0xfd;
constexpr quint8 kFloatingTabsMarker = 0xf9;
constexpr quint8 kToolBarsMarker = 0xfc;
constexpr quint8 kSequenceMarker = 0xfc;
constexpr quint8 kTabMarker = 0xfa;
constexpr quint8 kWidgetMarker = 0xfb;

// Left, right, top and bottom.
constexpr qint32 kAreaCount = 4;
// The fewest bytes an entry takes, so a count the rest cannot hold is
// refused before anything is read for it.
constexpr qint64 kAreaBytes = 4 + 8 + 6;
constexpr qint64 kItemBytes = 1 + 4 + 1 + 16;
constexpr qint64 kLineBytes = 4 + 4;
constexpr qint64 kToolBarBytes = 4 + 1 + 16;
// QSplitter::saveState writes version 1: int32 0xff, int32 1, int32
// count, count x int32 size, uint8 collapsible, int32 handle width, uint8
// opaque resize, int32 orientation, uint8 opaque resize set.
constexpr qint32 kSplitterVersion = 1;
constexpr qint64 kSplitterTailBytes = 1 + 4 + 1 + 4 + 1;
// Qt makes the handle as wide as stored, with a backing store to match
// (300 MB at 16 million pixels; at 2^31 - 1 the splitter had not opened
// after 30 s); -1 is the style's width.
constexpr qint32 kMaxHandleWidth = 256;
// Qt lays out an area split within a split in a time that grows steeply
// with the depth (two seconds at 100 levels, most of a minute at 200), so
// a stored layout would keep the window from opening. A window splits an
// area once more for each dock widget placed beside another; none has this
// many.
constexpr int kMaxNesting = 16;

class layout_reader {
public:
    explicit layout_reader(const QByteArray &bytes)
        : m_at(reinterpret_cast<const uchar *>(bytes.constData())), m_end(m_at + bytes.size())
    {
    }

    // False, with the fault kept, when the bytes are not such a layout.
    bool window(int version);
    bool splitter();
    const QString &fault() const { return m_fault; }

private:
    qint64 left() const { return m_end - m_at; }
    bool fail(const QString &why)
    {
        if (m_fault.isEmpty())
            m_fault = why;
        return false;
    }
    bool u8(quint8 &value);
    bool i32(qint32 &value);
    bool skip_i32(int count);
    bool text();
    bool count(qint32 &value, qint64 entry_bytes, const char *what);
    bool flag(const char *what);
    bool named_item(const char *what);
    bool head(qint32 version, const char *what);
    bool end();
    bool area(qint32 &value);
    bool dock_areas();
    bool info(int depth);
    bool tool_bars();

    const uchar *m_at;
    const uchar *const m_end;
    QString m_fault;
};

bool layout_reader::u8(quint8 &value)
{
    if (left() < 1)
        return fail(QStringLiteral("it ends early"));
    value = *m_at++;
    return true;
}

bool layout_reader::i32(qint32 &value)
{
    if (left() < 4)
        return fail(QStringLiteral("it ends early"));
    value = qFromBigEndian<qint32>(m_at);
    m_at += 4;
    return true;
}

bool layout_reader::skip_i32(int count)
{
    for (int i = 0; i < count; ++i) {
        qint32 ignored = 0;
        if (!i32(ignored))
            return false;
    }
    return true;
}

bool layout_reader::text()
{
    qint32 length = 0;
    if (!i32(length))
        return false;
    if (quint32(length) == 0xffffffffu) // a null text
        return true;
    if (length < 0 || length > left() || length % 2 != 0)
        return fail(QStringLiteral("a name claims %1 bytes of %2 left").arg(quint32(length)).arg(left()));
    m_at += length;
    return true;
}

bool layout_reader::count(qint32 &value, qint64 entry_bytes, const char *what)
{
    if (!i32(value))
        return false;
    if (value < 0 || value > left() / entry_bytes)
        return fail(QStringLiteral("it claims %1 %2 in %3 bytes").arg(value).arg(QLatin1String(what)).arg(left()));
    return true;
}

bool layout_reader::flag(const char *what)
{
    quint8 value = 0;
    if (!u8(value))
        return false;
    if (value > 1)
        return fail(QStringLiteral("its %1 flag is %2").arg(QLatin1String(what)).arg(value));
    return true;
}

// A dock widget (flags visible and floating) or a tool bar (shown and
// vertical): its name, its flags and four numbers.
bool layout_reader::named_item(const char *what)
{
    quint8 flags = 0;
    if (!text() || !u8(flags))
        return false;
    if (flags & ~quint8(3))
        return fail(QStringLiteral("a %1 has flags 0x%2").arg(QLatin1String(what)).arg(flags, 2, 16, QLatin1Char('0')));
    return skip_i32(4);
}

// Qt indexes its array of the four areas with this number unchecked, so
// any other number reads and writes outside it and crashes the window.
bool layout_reader::area(qint32 &value)
{
    if (!i32(value))
        return false;
    if (value < 0 || value >= kAreaCount)
        return fail(QStringLiteral("it names dock area %1").arg(value));
    return true;
}

bool layout_reader::dock_areas()
{
    qint32 areas = 0;
    if (!count(areas, kAreaBytes, "dock areas"))
        return false;
    qint32 previous = -1;
    for (qint32 i = 0; i < areas; ++i) {
        qint32 which = 0;
        if (!area(which))
            return false;
        if (which <= previous)
            return fail(QStringLiteral("dock area %1 comes twice or out of order").arg(which));
        previous = which;
        if (!skip_i32(2) || !info(0))
            return false;
    }
    if (!skip_i32(2))
        return false;
    for (int corner = 0; corner < 4; ++corner) {
        qint32 owner = 0;
        if (!i32(owner))
            return false;
        // Qt::LeftDockWidgetArea, Right, Top, Bottom.
        if (owner != 1 && owner != 2 && owner != 4 && owner != 8)
            return fail(QStringLiteral("a corner belongs to dock area %1").arg(owner));
    }
    return true;
}

bool layout_reader::info(int depth)
{
    if (depth > kMaxNesting)
        return fail(QStringLiteral("its dock areas nest deeper than %1").arg(kMaxNesting));
    quint8 marker = 0;
    if (!u8(marker))
        return false;
    qint32 current = -1;
    if (marker == kTabMarker) {
        if (!i32(current))
            return false;
    } else if (marker != kSequenceMarker) {
        return fail(QStringLiteral("a dock area starts with 0x%1").arg(marker, 2, 16, QLatin1Char('0')));
    }
    quint8 orientation = 0;
    if (!u8(orientation))
        return false;
    if (orientation != 1 && orientation != 2) // Qt::Horizontal, Qt::Vertical
        return fail(QStringLiteral("a dock area has orientation %1").arg(orientation));
    qint32 items = 0;
    if (!count(items, kItemBytes, "docked items"))
        return false;
    if (current < -1 || (current >= 0 && current >= items))
        return fail(QStringLiteral("tab %1 of %2 is current").arg(current).arg(items));
    for (qint32 i = 0; i < items; ++i) {
        quint8 kind = 0;
        if (!u8(kind))
            return false;
        if (kind == kWidgetMarker) {
            // The name is not matched against the window's dock widgets:
            // Qt keeps one it does not know as a placeholder and writes it
            // back.
            if (!named_item("dock widget"))
                return false;
        } else if (kind == kSequenceMarker) {
            if (!skip_i32(4) || !info(depth + 1))
                return false;
        } else {
            return fail(QStringLiteral("a docked item starts with 0x%1").arg(kind, 2, 16, QLatin1Char('0')));
        }
    }
    return true;
}

bool layout_reader::tool_bars()
{
    qint32 lines = 0;
    if (!count(lines, kLineBytes, "tool bar lines"))
        return false;
    for (qint32 i = 0; i < lines; ++i) {
        qint32 which = 0;
        qint32 bars = 0;
        if (!area(which) || !count(bars, kToolBarBytes, "tool bars"))
            return false;
        for (qint32 j = 0; j < bars; ++j)
            if (!named_item("tool bar"))
                return false;
    }
    return true;
}

bool layout_reader::head(qint32 version, const char *what)
{
    qint32 marker = 0;
    qint32 stored = 0;
    if (!i32(marker) || !i32(stored))
        return false;
    if (quint32(marker) != kVersionMarker)
        return fail(QStringLiteral("it does not start as a %1 layout").arg(QLatin1String(what)));
    if (stored != version)
        return fail(QStringLiteral("it is of version %1, not %2").arg(stored).arg(version));
    return true;
}

bool layout_reader::end()
{
    if (left() != 0)
        return fail(QStringLiteral("%1 bytes follow it").arg(left()));
    return true;
}

bool layout_reader::window(int version)
{
    quint8 section = 0;
    if (!head(version, "window") || !u8(section))
        return false;
    if (section != kDockAreasMarker)
        return fail(QStringLiteral("its dock areas are missing"));
    if (!dock_areas())
        return false;
    for (;;) {
        if (!u8(section))
            return false;
        if (section != kFloatingTabsMarker)
            break;
        if (!skip_i32(4) || !info(0))
            return false;
    }
    if (section != kToolBarsMarker)
        return fail(QStringLiteral("its tool bars are missing"));
    return tool_bars() && end();
}

// Qt reserves room for as many sizes as the count claims before it reads
// one, so a count the bytes cannot hold asks for gigabytes and the
// widget dies of the failed allocation.
bool layout_reader::splitter()
{
    qint32 sizes = 0;
    if (!head(kSplitterVersion, "splitter") || !i32(sizes))
        return false;
    if (sizes < 0 || left() - kSplitterTailBytes < 0 || sizes > (left() - kSplitterTailBytes) / 4)
        return fail(QStringLiteral("it claims %1 sizes in %2 bytes").arg(quint32(sizes)).arg(left()));
    qint32 handle = 0;
    qint32 orientation = 0;
    if (!skip_i32(sizes) || !flag("collapsible") || !i32(handle))
        return false;
    if (handle < -1 || handle > kMaxHandleWidth)
        return fail(QStringLiteral("its handle is %1 pixels wide").arg(handle));
    if (!flag("opaque resize") || !i32(orientation))
        return false;
    if (orientation != 1 && orientation != 2) // Qt::Horizontal, Qt::Vertical
        return fail(QStringLiteral("it has orientation %1").arg(orientation));
    return flag("opaque resize set") && end();
}

} // namespace

QString windowStateFault(const QByteArray &state, int version)
{
    layout_reader reader(state);
    reader.window(version);
    return reader.fault();
}

QString splitterStateFault(const QByteArray &state)
{
    layout_reader reader(state);
    reader.splitter();
    return reader.fault();
}

} // namespace QtUtils
