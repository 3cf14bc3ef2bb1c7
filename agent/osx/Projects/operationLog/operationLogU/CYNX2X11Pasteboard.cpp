#include "CYNX2X11Pasteboard.h"

#include "CZQX11Display.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;

struct TargetType
{
    const char *target;
    const char *type;
    bool image;
    bool text;
};

const TargetType kTargets[] = {
    {"UTF8_STRING", "public.utf8-plain-text", false, true},
    {"STRING", "public.plain-text", false, true},
    {"image/png", "public.png", true, false},
    {"image/tiff", "public.tiff", true, false},
    {"image/jpeg", "public.jpeg", true, false},
    {"image/gif", "com.compuserve.gif", true, false},
};

} // namespace

struct CYNX2X11Pasteboard::State
{
    Display *display = nullptr;
    bool lost = false; // the server dropped the connection
    Window window = 0;
    int fixesEvent = 0;
    bool fixes = false;
    Atom clipboard = 0, drag = 0, targets = 0, incr = 0, property = 0, uriList = 0;
    int64_t counts[2] = {0, 0};
    // The current content's cache, dropped when its count moves.
    int64_t cachedCount[2] = {-1, -1};
    std::vector<std::string> uris[2];
    std::vector<std::pair<Atom, std::string>> flavorTargets[2]; // target, type

    Atom selection(CYNX2Pasteboard board) const { return board == CYNX2Pasteboard::General ? clipboard : drag; }
    static int slot(CYNX2Pasteboard board) { return board == CYNX2Pasteboard::General ? 0 : 1; }

    void handle(const XEvent &event)
    {
        if (fixes && event.type == fixesEvent + XFixesSelectionNotify) {
            const auto &notify = reinterpret_cast<const XFixesSelectionNotifyEvent &>(event);
            if (notify.selection == clipboard)
                ++counts[0];
            else if (notify.selection == drag)
                ++counts[1];
        }
    }

    // Asked before each call that reaches the server: a server that is gone
    // is found on the socket and the display kept from Xlib, whose own way to
    // find out unlocks the display twice when the exit handler returns.
    bool alive()
    {
        if (!lost && !CZQX11Display::usable(display))
            lost = true;
        return !lost;
    }

    // XPending reads the socket only once the queue is empty.
    bool mayReadEvents() { return XQLength(display) > 0 || alive(); }

    void pump()
    {
        while (mayReadEvents() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            handle(event);
        }
    }

    // Waits for an event on our window matching `match`, handling the others;
    // false at the deadline.
    template <class Match>
    bool waitFor(XEvent &out, Clock::time_point deadline, Match match)
    {
        for (;;) {
            if (!alive())
                return false;
            while (mayReadEvents() && XPending(display) > 0) {
                XNextEvent(display, &out);
                if (match(out))
                    return true;
                handle(out);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return false;
            pollfd fd{ConnectionNumber(display), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left)) < 0 && errno != EINTR)
                return false;
        }
    }

    // One property read with delete; false when malformed or too large.
    bool takeProperty(std::string &data, Atom &type, size_t room)
    {
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char *raw = nullptr;
        const long maxLongs = static_cast<long>((room + 3) / 4);
        if (!alive())
            return false;
        if (XGetWindowProperty(display, window, property, 0, maxLongs, True, AnyPropertyType, &type, &format, &items,
                               &after, &raw) != Success)
            return false;
        bool ok = after == 0 && (format == 8 || format == 16 || format == 32 || items == 0);
        if (ok && raw) {
            const size_t unit = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
            const size_t bytes = items * unit;
            if (bytes > room)
                ok = false;
            else if (format == 32) {
                // Xlib hands 32-bit items as longs; keep 4 bytes of each.
                const auto *values = reinterpret_cast<const unsigned long *>(raw);
                for (unsigned long i = 0; i < items; ++i) {
                    const uint32_t v = static_cast<uint32_t>(values[i]);
                    data.append(reinterpret_cast<const char *>(&v), 4);
                }
            } else {
                data.append(reinterpret_cast<const char *>(raw), bytes);
            }
        }
        if (raw)
            XFree(raw);
        if (!ok && alive())
            XDeleteProperty(display, window, property);
        return ok;
    }

    // The selection converted to `target`, INCR transfers included.
    bool convert(Atom sel, Atom target, std::string &data, Atom &type)
    {
        data.clear();
        if (!alive())
            return false;
        XDeleteProperty(display, window, property);
        XConvertSelection(display, sel, target, property, window, CurrentTime);
        XFlush(display);
        XEvent event;
        auto deadline = Clock::now() + std::chrono::milliseconds(REPLY_TIMEOUT_MS);
        if (!waitFor(event, deadline, [&](const XEvent &e) {
                return e.type == SelectionNotify && e.xselection.requestor == window &&
                       e.xselection.selection == sel;
            }))
            return false;
        if (event.xselection.property == None)
            return false;
        if (!takeProperty(data, type, MAX_TRANSFER_BYTES))
            return false;
        if (type != incr)
            return true;
        // Chunks follow as new values of the property; an empty one ends it.
        data.clear();
        if (!alive())
            return false;
        XFlush(display);
        for (;;) {
            deadline = Clock::now() + std::chrono::milliseconds(REPLY_TIMEOUT_MS);
            if (!waitFor(event, deadline, [&](const XEvent &e) {
                    return e.type == PropertyNotify && e.xproperty.window == window &&
                           e.xproperty.atom == property && e.xproperty.state == PropertyNewValue;
                }))
                return false;
            const size_t before = data.size();
            Atom chunkType = None;
            if (!takeProperty(data, chunkType, MAX_TRANSFER_BYTES - before) || !alive())
                return false;
            XFlush(display);
            if (data.size() == before)
                return true;
        }
    }

    void refresh(CYNX2Pasteboard board)
    {
        const int s = slot(board);
        if (cachedCount[s] == counts[s])
            return;
        cachedCount[s] = counts[s];
        uris[s].clear();
        flavorTargets[s].clear();
        std::string raw;
        Atom type = None;
        if (!convert(selection(board), targets, raw, type) || type != XA_ATOM)
            return;
        const size_t count = std::min(raw.size() / 4, MAX_TARGETS);
        std::vector<Atom> atoms;
        for (size_t i = 0; i < count; ++i) {
            uint32_t value = 0;
            std::memcpy(&value, raw.data() + i * 4, 4);
            atoms.push_back(value);
        }
        bool hasUris = false;
        for (Atom atom : atoms)
            hasUris = hasUris || atom == uriList;
        if (hasUris) {
            std::string body;
            if (convert(selection(board), uriList, body, type))
                uris[s] = splitUriList(body);
            return;
        }
        for (Atom atom : atoms) {
            if (!alive())
                return;
            char *name = XGetAtomName(display, atom);
            if (!name)
                continue;
            const std::string target(name);
            XFree(name);
            bool known = false;
            for (const TargetType &entry : kTargets)
                if (target == entry.target) {
                    flavorTargets[s].emplace_back(atom, entry.type);
                    known = true;
                }
            if (!known && target.compare(0, 6, "image/") == 0)
                flavorTargets[s].emplace_back(atom, target);
        }
    }
};

CYNX2X11Pasteboard &CYNX2X11Pasteboard::shared()
{
    // Never destroyed: a detached clipboard thread may still poll it while
    // the process exits.
    static CYNX2X11Pasteboard *pasteboard = new CYNX2X11Pasteboard();
    return *pasteboard;
}

CYNX2X11Pasteboard::CYNX2X11Pasteboard() : mState(std::make_unique<State>())
{
    CZQX11Display::installHandlers();
    State &s = *mState;
    s.display = XOpenDisplay(nullptr);
    if (!s.display)
        return;
    XSetIOErrorExitHandler(
        s.display,
        [](Display *display, void *lost) {
            *static_cast<bool *>(lost) = true;
            CZQX11Display::markLost(display);
        },
        &s.lost);
    const Window root = DefaultRootWindow(s.display);
    s.window = XCreateSimpleWindow(s.display, root, -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(s.display, s.window, PropertyChangeMask);
    s.clipboard = XInternAtom(s.display, "CLIPBOARD", False);
    s.drag = XInternAtom(s.display, "XdndSelection", False);
    s.targets = XInternAtom(s.display, "TARGETS", False);
    s.incr = XInternAtom(s.display, "INCR", False);
    s.property = XInternAtom(s.display, "VELMO_SELECTION", False);
    s.uriList = XInternAtom(s.display, "text/uri-list", False);
    int errorBase = 0;
    s.fixes = XFixesQueryExtension(s.display, &s.fixesEvent, &errorBase);
    if (s.fixes) {
        for (Atom selection : {s.clipboard, s.drag})
            XFixesSelectSelectionInput(s.display, s.window, selection, XFixesSetSelectionOwnerNotifyMask);
    }
    if (XGetSelectionOwner(s.display, s.clipboard) != None)
        s.counts[0] = 1;
    if (XGetSelectionOwner(s.display, s.drag) != None)
        s.counts[1] = 1;
    XFlush(s.display);
}

CYNX2X11Pasteboard::~CYNX2X11Pasteboard()
{
    if (mState->display && mState->alive()) {
        XDestroyWindow(mState->display, mState->window);
        XCloseDisplay(mState->display);
    }
}

int64_t CYNX2X11Pasteboard::changeCount(CYNX2Pasteboard board)
{
    if (!mState->display || !mState->alive())
        return 0;
    mState->pump();
    return mState->counts[State::slot(board)];
}

bool CYNX2X11Pasteboard::items(CYNX2Pasteboard board, std::vector<CYNX2PasteboardItem> &items)
{
    items.clear();
    if (!mState->display || !mState->alive())
        return false;
    mState->refresh(board);
    const int s = State::slot(board);
    if (!mState->uris[s].empty()) {
        for (size_t i = 0; i < mState->uris[s].size(); ++i)
            items.push_back({CYNX2PasteboardFlavor{"public.file-url", false, false}});
        return true;
    }
    CYNX2PasteboardItem item;
    for (const auto &[atom, type] : mState->flavorTargets[s]) {
        (void)atom;
        const bool text = type == "public.utf8-plain-text" || type == "public.plain-text";
        item.push_back({type, !text, text});
    }
    if (!item.empty())
        items.push_back(std::move(item));
    return true;
}

bool CYNX2X11Pasteboard::flavorData(CYNX2Pasteboard board, size_t index, const std::string &type, std::string &data)
{
    data.clear();
    if (!mState->display || !mState->alive())
        return false;
    mState->refresh(board);
    const int s = State::slot(board);
    if (type == "public.file-url") {
        if (index >= mState->uris[s].size())
            return false;
        data = mState->uris[s][index];
        return true;
    }
    if (index != 0)
        return false;
    for (const auto &[atom, flavorType] : mState->flavorTargets[s])
        if (flavorType == type) {
            Atom actual = None;
            return mState->convert(mState->selection(board), atom, data, actual);
        }
    return false;
}

bool CYNX2X11Pasteboard::fileNames(CYNX2Pasteboard board, std::vector<std::string> &names)
{
    names.clear();
    if (!mState->display || !mState->alive())
        return false;
    mState->refresh(board);
    const int s = State::slot(board);
    if (mState->uris[s].empty())
        return false;
    for (const std::string &uri : mState->uris[s])
        names.push_back(pathOfUri(uri));
    return true;
}

bool CYNX2X11Pasteboard::buttonsPressed()
{
    unsigned int mask = 0;
    if (!mState->display || !mState->alive())
        return false;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    if (!XQueryPointer(mState->display, DefaultRootWindow(mState->display), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return false;
    return (mask & (Button1Mask | Button2Mask | Button3Mask | Button4Mask | Button5Mask)) != 0;
}

bool CYNX2X11Pasteboard::pointer(double &x, double &y)
{
    if (!mState->display || !mState->alive())
        return false;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    if (!XQueryPointer(mState->display, DefaultRootWindow(mState->display), &root, &child, &rx, &ry, &wx, &wy, &mask))
        return false;
    x = rx;
    y = ry;
    return true;
}

std::string CYNX2X11Pasteboard::pathOfUri(const std::string &uri)
{
    const std::string scheme = "file:";
    if (uri.compare(0, scheme.size(), scheme) != 0)
        return std::string();
    std::string rest = uri.substr(scheme.size());
    if (rest.compare(0, 2, "//") == 0) {
        const size_t slash = rest.find('/', 2);
        return slash == std::string::npos ? std::string() : rest.substr(slash);
    }
    return rest.empty() || rest[0] != '/' ? std::string() : rest;
}

std::vector<std::string> CYNX2X11Pasteboard::splitUriList(const std::string &body)
{
    std::vector<std::string> uris;
    size_t start = 0;
    while (start < body.size() && uris.size() < MAX_URIS) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos)
            end = body.size();
        std::string line = body.substr(start, end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty() && line[0] != '#')
            uris.push_back(line);
        start = end + 1;
    }
    return uris;
}
