#include "CZQX11WindowList.h"

#include "CZQX11Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

namespace {

// A list longer than this is not a real desktop; the rest is passed over.
constexpr long kMaxWindows = 4096;
constexpr long kMaxNameBytes = 4096;

// One property of `window` as raw items; empty when absent or of another type.
std::vector<unsigned char> property(Display *display, Window window, Atom name, Atom type, int format, long maxLongs,
                                    unsigned long &items)
{
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    items = 0;
    std::vector<unsigned char> out;
    if (XGetWindowProperty(display, window, name, 0, maxLongs, False, type, &actualType, &actualFormat, &items, &after,
                           &data) != Success)
        return out;
    if (data && actualType == type && actualFormat == format) {
        const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
        out.assign(data, data + items * unit);
    } else {
        items = 0;
    }
    if (data)
        XFree(data);
    return out;
}

std::optional<std::string> textProperty(Display *display, Window window, Atom name, Atom type)
{
    unsigned long items = 0;
    Atom actualType = None;
    int actualFormat = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, name, 0, kMaxNameBytes / 4, False, type, &actualType, &actualFormat,
                           &items, &after, &data) != Success)
        return std::nullopt;
    std::optional<std::string> out;
    if (data && actualType == type && actualFormat == 8)
        out = std::string(reinterpret_cast<char *>(data), items);
    if (data)
        XFree(data);
    return out;
}

std::vector<Window> stacking(Display *display, Window root)
{
    std::vector<Window> windows;
    unsigned long items = 0;
    const Atom list = XInternAtom(display, "_NET_CLIENT_LIST_STACKING", False);
    std::vector<unsigned char> raw = property(display, root, list, XA_WINDOW, 32, kMaxWindows, items);
    if (items > 0) {
        const auto *ids = reinterpret_cast<const unsigned long *>(raw.data());
        windows.assign(ids, ids + items);
    } else {
        Window rootReturn = 0, parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, root, &rootReturn, &parent, &children, &count))
            return windows;
        windows.assign(children, children + std::min<unsigned>(count, kMaxWindows));
        if (children)
            XFree(children);
    }
    // Both lists run bottom to top.
    std::reverse(windows.begin(), windows.end());
    return windows;
}

} // namespace

CZQX11WindowList &CZQX11WindowList::shared()
{
    static CZQX11WindowList list;
    return list;
}

bool CZQX11WindowList::copyWindowList(std::vector<CZQWindowInfo> &windows)
{
    windows.clear();
    const bool listed = walkWindows([&](const CZQWindowInfo &window) {
        windows.push_back(window);
        return false;
    });
    if (!listed)
        windows.clear();
    return listed;
}

bool CZQX11WindowList::walkWindows(const std::function<bool(const CZQWindowInfo &)> &visit)
{
    // A connection the server dropped since the last call shows only at the
    // first request: one more try on a new one, unless a window was already
    // handed out.
    for (int attempt = 0; attempt < 2; ++attempt) {
        _XDisplay *display = CZQX11Display::forThisThread();
        if (!display)
            return false;
        bool visited = false;
        const bool listed = walkFrom(display, [&](const CZQWindowInfo &window) {
            visited = true;
            return visit(window);
        });
        if (!CZQX11Display::isLost(display) || visited)
            return listed && !CZQX11Display::isLost(display);
    }
    return false;
}

bool CZQX11WindowList::walkFrom(_XDisplay *display, const std::function<bool(const CZQWindowInfo &)> &visit)
{
    const Window root = DefaultRootWindow(display);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netPid = XInternAtom(display, "_NET_WM_PID", False);
    const Atom netType = XInternAtom(display, "_NET_WM_WINDOW_TYPE", False);
    const Atom typeDock = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DOCK", False);
    const Atom typeDesktop = XInternAtom(display, "_NET_WM_WINDOW_TYPE_DESKTOP", False);

    for (Window window : stacking(display, root)) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes) || attributes.map_state != IsViewable)
            continue;
        CZQWindowInfo info;
        info.layer = 0;
        int x = 0, y = 0;
        Window child = 0;
        if (XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child))
            info.bounds = CZQWindowRect{double(x), double(y), double(attributes.width), double(attributes.height)};
        info.name = textProperty(display, window, netName, utf8);
        if (!info.name)
            info.name = textProperty(display, window, XA_WM_NAME, XA_STRING);
        XClassHint hint{};
        if (XGetClassHint(display, window, &hint)) {
            if (hint.res_class)
                info.ownerName = std::string(hint.res_class);
            if (hint.res_name)
                XFree(hint.res_name);
            if (hint.res_class)
                XFree(hint.res_class);
        }
        unsigned long items = 0;
        std::vector<unsigned char> pid = property(display, window, netPid, XA_CARDINAL, 32, 1, items);
        if (items == 1)
            info.ownerPid = static_cast<int32_t>(*reinterpret_cast<const unsigned long *>(pid.data()));
        std::vector<unsigned char> types = property(display, window, netType, XA_ATOM, 32, 32, items);
        const auto *atoms = reinterpret_cast<const unsigned long *>(types.data());
        for (unsigned long i = 0; i < items; ++i) {
            if (atoms[i] == typeDock)
                info.layer = CZQSystemGUIX::STATUS_WINDOW_LAYER;
            if (atoms[i] == typeDesktop) {
                info.ownerName = std::string("Window Server");
                info.name = std::string("Desktop");
            }
        }
        if (visit(info))
            break;
    }
    return true;
}
