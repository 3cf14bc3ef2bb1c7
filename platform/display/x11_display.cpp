#include "x11_display.h"
#include "x11_native.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace platform::display {

bool read_cursor_image(Display *dpy, int opcode, cursor_image &out);

namespace {

const mirn::fmt_dbg &x11_log()
{
    static const mirn::fmt_dbg log("x11");
    return log;
}

// Xlib's handlers are process-wide; a lost connection cannot be traced back
// to one display from the I/O handler alone, so every connection has its own
// flag, set by its exit handler or by its own look at the socket.
std::atomic<int> g_errors{0};

int on_x_error(Display *, XErrorEvent *event)
{
    ++g_errors;
    x11_log().fmt_verbose("X error %1% request %2%.%3%", int(event->error_code), int(event->request_code),
                          int(event->minor_code));
    return 0;
}

int on_io_error(Display *)
{
    x11_log().fmt_verbose("X connection lost");
    return 0;
}

void on_io_exit(Display *, void *data)
{
    // Reached only when the server goes away during a call (a loss already
    // visible on the socket is found before the call). Returning keeps the
    // process alive; Xlib then fails every later call on this display
    // quickly, and the connection throws.
    static_cast<std::atomic<bool> *>(data)->store(true);
}

} // namespace

void install_handlers()
{
    static std::once_flag once;
    std::call_once(once, [] {
        XInitThreads();
        XSetErrorHandler(on_x_error);
        XSetIOErrorHandler(on_io_error);
    });
}

struct connection::impl {
    Display *dpy = nullptr;
    Window root = 0;
    Visual *visual = nullptr;
    int depth = 24;
    std::atomic<bool> lost{false};
    // XShm segment sized for the whole root, attached on first capture.
    bool shm_tried = false;
    bool shm_ok = false;
    XShmSegmentInfo shm{};
    size_t shm_size = 0;
    int damage_event = 0, damage_error = 0;
    Damage damage = 0;
    int randr_event = 0, randr_error = 0;
    bool randr = false;
    int fixes_event = 0, fixes_error = 0;
    bool fixes = false;
    int fixes_opcode = 0;
    // The pointer watch: XInput 2 raw motion and XFixes cursor events.
    bool pointer_watched = false;
    int xi_opcode = 0;
    // The image whose pixels capture_view lent when there was no shared
    // segment; freed by the next read.
    XImage *lent = nullptr;
    // What the root's events were selected with: XSelectInput replaces the
    // mask, so each watch adds to it.
    long root_mask = 0;
    // The keyboard watch.
    bool keyboard_watched = false;
    int xkb_event = 0;
    Atom rules_atom = None;
    bool caps = false;
    int group = 0;
    uint64_t keyboard_changes = 0;
    std::string rules;

    void select_root(long more)
    {
        root_mask |= more;
        XSelectInput(dpy, root, root_mask);
    }

    bool is_keyboard_event(const XEvent &ev) const
    {
        return keyboard_watched && (ev.type == xkb_event || (ev.type == PropertyNotify && ev.xproperty.window == root &&
                                                            ev.xproperty.atom == rules_atom));
    }

    void read_rules()
    {
        Atom type;
        int format;
        unsigned long n = 0, after = 0;
        unsigned char *data = nullptr;
        rules.clear();
        if (XGetWindowProperty(dpy, root, rules_atom, 0, 1024, False, XA_STRING, &type, &format, &n, &after, &data) ==
                Success &&
            data && format == 8)
            rules.assign(reinterpret_cast<char *>(data), n);
        if (data)
            XFree(data);
    }

    void on_keyboard_event(const XEvent &ev)
    {
        if (ev.type == PropertyNotify) {
            read_rules();
            ++keyboard_changes;
            return;
        }
        const auto &any = reinterpret_cast<const XkbAnyEvent &>(ev);
        if (any.xkb_type == XkbStateNotify) {
            const auto &state = reinterpret_cast<const XkbStateNotifyEvent &>(ev);
            caps = (state.locked_mods & LockMask) != 0;
            if (state.group != group) {
                group = state.group;
                ++keyboard_changes;
            }
        } else if (any.xkb_type == XkbMapNotify || any.xkb_type == XkbNewKeyboardNotify) {
            ++keyboard_changes;
        }
    }

    // Takes the keyboard's events that have arrived off the queue, leaving
    // the others for pump(); reads what the socket holds, never waits.
    void drain_keyboard_events()
    {
        check();
        XEvent ev;
        auto match = [](Display *, XEvent *e, XPointer self) -> Bool {
            return reinterpret_cast<const impl *>(self)->is_keyboard_event(*e);
        };
        while (!gone() && XCheckIfEvent(dpy, &ev, match, reinterpret_cast<XPointer>(this)))
            on_keyboard_event(ev);
        check();
    }

    // Whether the connection is lost: marked so before, or its server gone
    // now (then marked, and kept from Xlib from here on).
    bool gone()
    {
        if (lost.load())
            return true;
        if (!server_gone(dpy))
            return false;
        x11_log().fmt_verbose("X connection lost");
        mark_io_error(dpy);
        lost.store(true);
        return true;
    }

    // Called before the calls that reach the server, and after those during
    // which it may have gone.
    void check()
    {
        if (gone())
            throw mirn::exception("X connection lost");
    }

    // Whether XPending may be asked: it reads the socket only once the
    // queue is empty.
    bool may_read_events() { return XQLength(dpy) > 0 || !gone(); }

    void detach_shm()
    {
        if (shm_ok) {
            XShmDetach(dpy, &shm);
            XSync(dpy, False);
            shmdt(shm.shmaddr);
            shm_ok = false;
        }
    }

    void release_lent()
    {
        if (lent) {
            XDestroyImage(lent);
            lent = nullptr;
        }
    }

    bool is_pointer_event(const XEvent &ev) const
    {
        return pointer_watched && ((ev.type == GenericEvent && ev.xcookie.extension == xi_opcode &&
                                    ev.xcookie.evtype == XI_RawMotion) ||
                                   ev.type == fixes_event + XFixesCursorNotify);
    }

    bool attach_shm(size_t size)
    {
        if (shm_ok && shm_size >= size)
            return true;
        detach_shm();
        if (!XShmQueryExtension(dpy))
            return false;
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id < 0)
            return false;
        shm.shmid = id;
        shm.shmaddr = static_cast<char *>(shmat(id, nullptr, 0));
        shm.readOnly = False;
        if (shm.shmaddr == reinterpret_cast<char *>(-1)) {
            shmctl(id, IPC_RMID, nullptr);
            return false;
        }
        const int before = g_errors.load();
        const bool attached = XShmAttach(dpy, &shm);
        XSync(dpy, False);
        // Marked for removal now: it goes when both sides detach, even
        // after a crash.
        shmctl(id, IPC_RMID, nullptr);
        if (!attached || g_errors.load() != before) {
            shmdt(shm.shmaddr);
            return false;
        }
        shm_ok = true;
        shm_size = size;
        return true;
    }
};

connection::connection(const char *display) : m_impl(std::make_unique<impl>())
{
    install_handlers();
    m_impl->dpy = XOpenDisplay(display);
    if (!m_impl->dpy)
        throw mirn::exception("cannot open X display");
    XSetIOErrorExitHandler(m_impl->dpy, on_io_exit, &m_impl->lost);
    const int screen = DefaultScreen(m_impl->dpy);
    m_impl->root = RootWindow(m_impl->dpy, screen);
    m_impl->visual = DefaultVisual(m_impl->dpy, screen);
    m_impl->depth = DefaultDepth(m_impl->dpy, screen);
    m_impl->randr = XRRQueryExtension(m_impl->dpy, &m_impl->randr_event, &m_impl->randr_error);
    m_impl->fixes = XFixesQueryExtension(m_impl->dpy, &m_impl->fixes_event, &m_impl->fixes_error);
    if (m_impl->fixes) {
        int major = 5, minor = 0;
        XFixesQueryVersion(m_impl->dpy, &major, &minor);
    }
}

connection::~connection()
{
    // A lost display is closed too: Xlib then only frees it.
    m_impl->release_lent();
    if (!m_impl->gone()) {
        if (m_impl->damage)
            XDamageDestroy(m_impl->dpy, m_impl->damage);
        m_impl->detach_shm();
    } else if (m_impl->shm_ok) {
        shmdt(m_impl->shm.shmaddr);
    }
    XCloseDisplay(m_impl->dpy);
}

bool connection::lost() const { return m_impl->gone(); }

int32_t connection::root_width()
{
    m_impl->check();
    return DisplayWidth(m_impl->dpy, DefaultScreen(m_impl->dpy));
}

int32_t connection::root_height()
{
    m_impl->check();
    return DisplayHeight(m_impl->dpy, DefaultScreen(m_impl->dpy));
}

std::vector<monitor> connection::monitors()
{
    m_impl->check();
    std::vector<monitor> out;
    if (m_impl->randr) {
        int n = 0;
        XRRMonitorInfo *list = XRRGetMonitors(m_impl->dpy, m_impl->root, True, &n);
        m_impl->check();
        for (int i = 0; list && i < n; ++i) {
            m_impl->check();
            monitor m;
            if (char *name = XGetAtomName(m_impl->dpy, list[i].name)) {
                m.name = name;
                XFree(name);
            }
            m.area = {list[i].x, list[i].y, list[i].width, list[i].height};
            m.primary = list[i].primary;
            out.push_back(std::move(m));
        }
        if (list)
            XRRFreeMonitors(list);
    }
    std::stable_partition(out.begin(), out.end(), [](const monitor &m) { return m.primary; });
    if (out.empty())
        out.push_back({"screen", {0, 0, root_width(), root_height()}, true});
    return out;
}

std::vector<display_info> connection::displays(size_t limit)
{
    m_impl->check();
    std::vector<display_info> out;
    if (!m_impl->randr)
        return out;
    XRRScreenResources *res = XRRGetScreenResourcesCurrent(m_impl->dpy, m_impl->root);
    m_impl->check();
    if (!res)
        return out;
    const RROutput primary = XRRGetOutputPrimary(m_impl->dpy, m_impl->root);
    for (int c = 0; c < res->ncrtc && out.size() < limit; ++c) {
        XRRCrtcInfo *crtc = XRRGetCrtcInfo(m_impl->dpy, res, res->crtcs[c]);
        m_impl->check();
        if (!crtc)
            continue;
        if (crtc->mode != None && crtc->noutput > 0) {
            display_info d;
            d.bounds = {crtc->x, crtc->y, int32_t(crtc->width), int32_t(crtc->height)};
            switch (crtc->rotation & 0xf) {
            case RR_Rotate_90: d.rotation = 90; break;
            case RR_Rotate_180: d.rotation = 180; break;
            case RR_Rotate_270: d.rotation = 270; break;
            default: d.rotation = 0;
            }
            for (int o = 0; o < crtc->noutput; ++o)
                if (crtc->outputs[o] == primary)
                    d.main = true;
            if (XRROutputInfo *info = XRRGetOutputInfo(m_impl->dpy, res, crtc->outputs[0])) {
                d.output.assign(info->name, size_t(info->nameLen));
                XRRFreeOutputInfo(info);
            }
            d.builtin = d.output.rfind("eDP", 0) == 0 || d.output.rfind("LVDS", 0) == 0;
            for (int m = 0; m < res->nmode; ++m) {
                const XRRModeInfo &mode = res->modes[m];
                if (mode.id == crtc->mode && mode.dotClock && mode.hTotal && mode.vTotal) {
                    d.has_refresh = true;
                    d.refresh_rate = double(mode.dotClock) / (double(mode.hTotal) * double(mode.vTotal));
                }
            }
            out.push_back(std::move(d));
        }
        XRRFreeCrtcInfo(crtc);
    }
    XRRFreeScreenResources(res);
    if (!out.empty() && std::none_of(out.begin(), out.end(), [](const display_info &d) { return d.main; }))
        out.front().main = true;
    return out;
}

bool connection::shm_available() const { return !m_impl->gone() && XShmQueryExtension(m_impl->dpy); }

bool connection::capture(const rect &wanted, uint8_t *dst, int32_t stride)
{
    pixels_view view;
    if (!capture_view(wanted, view))
        return false;
    if (view.area.width <= 0 || view.area.height <= 0)
        return true;
    dst += int64_t(view.area.y - wanted.y) * stride + int64_t(view.area.x - wanted.x) * 4;
    for (int32_t row = 0; row < view.area.height; ++row)
        std::memcpy(dst + int64_t(row) * stride, view.data + int64_t(row) * view.stride, size_t(view.area.width) * 4);
    // The pixels are copied: a frame read without shared memory is not
    // kept until the next read.
    m_impl->release_lent();
    return true;
}

bool connection::capture_view(const rect &wanted, pixels_view &out)
{
    m_impl->check();
    m_impl->release_lent();
    const int32_t rw = root_width(), rh = root_height();
    rect a = wanted;
    if (a.x < 0) {
        a.width += a.x;
        a.x = 0;
    }
    if (a.y < 0) {
        a.height += a.y;
        a.y = 0;
    }
    a.width = std::min(a.width, rw - a.x);
    a.height = std::min(a.height, rh - a.y);
    out = {};
    if (a.width <= 0 || a.height <= 0)
        return true;
    const int before = g_errors.load();
    if (m_use_shm) {
        if (!m_impl->shm_tried || !m_impl->shm_ok) {
            m_impl->shm_tried = true;
            m_impl->attach_shm(size_t(rw) * size_t(rh) * 4);
        }
        if (m_impl->shm_ok) {
            XImage *img = XShmCreateImage(m_impl->dpy, m_impl->visual, unsigned(m_impl->depth), ZPixmap,
                                          m_impl->shm.shmaddr, &m_impl->shm, unsigned(a.width), unsigned(a.height));
            if (img) {
                const bool ok = XShmGetImage(m_impl->dpy, m_impl->root, img, a.x, a.y, AllPlanes) &&
                                g_errors.load() == before && img->bits_per_pixel == 32;
                const int32_t stride = img->bytes_per_line;
                img->data = nullptr;
                XDestroyImage(img);
                m_impl->check();
                if (ok) {
                    out = {a, reinterpret_cast<const uint8_t *>(m_impl->shm.shmaddr), stride};
                    return true;
                }
            }
        }
    }
    XImage *img = XGetImage(m_impl->dpy, m_impl->root, a.x, a.y, unsigned(a.width), unsigned(a.height), AllPlanes,
                            ZPixmap);
    m_impl->check();
    if (!img)
        return false;
    if (img->bits_per_pixel != 32) {
        XDestroyImage(img);
        return false;
    }
    m_impl->lent = img;
    out = {a, reinterpret_cast<const uint8_t *>(img->data), img->bytes_per_line};
    return true;
}

void connection::watch_damage()
{
    m_impl->check();
    if (m_impl->damage)
        return;
    if (!XDamageQueryExtension(m_impl->dpy, &m_impl->damage_event, &m_impl->damage_error))
        throw mirn::exception("XDamage missing");
    m_impl->damage = XDamageCreate(m_impl->dpy, m_impl->root, XDamageReportRawRectangles);
    XFlush(m_impl->dpy);
}

void connection::watch_screen_changes()
{
    m_impl->check();
    if (m_impl->randr)
        XRRSelectInput(m_impl->dpy, m_impl->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    // Monitors set or deleted with RandR 1.5 only reconfigure the root.
    m_impl->select_root(StructureNotifyMask);
    XFlush(m_impl->dpy);
}

void connection::watch_selection(const std::string &selection)
{
    m_impl->check();
    if (!m_impl->fixes)
        return;
    XFixesSelectSelectionInput(m_impl->dpy, m_impl->root, XInternAtom(m_impl->dpy, selection.c_str(), False),
                               XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                   XFixesSelectionClientCloseNotifyMask);
    XFlush(m_impl->dpy);
}

bool connection::wait(int timeout_ms)
{
    m_impl->check();
    if (XPending(m_impl->dpy) > 0)
        return true;
    if (timeout_ms <= 0)
        return false;
    pollfd p{ConnectionNumber(m_impl->dpy), POLLIN, 0};
    int r;
    do
        r = poll(&p, 1, timeout_ms);
    while (r < 0 && errno == EINTR);
    const bool any = r > 0 && !m_impl->gone() && XPending(m_impl->dpy) > 0;
    m_impl->check();
    return any;
}

void connection::pump(event_batch &out)
{
    m_impl->check();
    while (m_impl->may_read_events() && XPending(m_impl->dpy) > 0) {
        XEvent ev;
        XNextEvent(m_impl->dpy, &ev);
        if (m_impl->damage && ev.type == m_impl->damage_event + XDamageNotify) {
            const auto &d = reinterpret_cast<const XDamageNotifyEvent &>(ev);
            out.damage.push_back({d.area.x, d.area.y, d.area.width, d.area.height});
        } else if (m_impl->randr &&
                   (ev.type == m_impl->randr_event + RRScreenChangeNotify || ev.type == m_impl->randr_event + RRNotify)) {
            XRRUpdateConfiguration(&ev);
            out.screen_changed = true;
        } else if (ev.type == ConfigureNotify && ev.xconfigure.window == m_impl->root) {
            out.screen_changed = true;
        } else if (m_impl->fixes && ev.type == m_impl->fixes_event + XFixesSelectionNotify) {
            out.selection_owner_changed = true;
        } else if (m_impl->is_keyboard_event(ev)) {
            m_impl->on_keyboard_event(ev);
        }
    }
    m_impl->check();
}

void connection::sync()
{
    m_impl->check();
    XSync(m_impl->dpy, False);
    m_impl->check();
}

bool connection::cursor(cursor_image &out)
{
    m_impl->check();
    if (!m_impl->fixes)
        return false;
    if (!m_impl->fixes_opcode) {
        int ev, err;
        XQueryExtension(m_impl->dpy, "XFIXES", &m_impl->fixes_opcode, &ev, &err);
    }
    bool ok = read_cursor_image(m_impl->dpy, m_impl->fixes_opcode, out);
    m_impl->check();
    if (!ok) {
        // Xvfb stops answering a connection's cursor requests once another
        // client changed the cursor; a fresh connection still gets it.
        if (Display *fresh = XOpenDisplay(DisplayString(m_impl->dpy))) {
            // A server that goes away meanwhile must not end the process.
            std::atomic<bool> fresh_lost{false};
            XSetIOErrorExitHandler(fresh, on_io_exit, &fresh_lost);
            int opcode = 0, ev, err;
            int major = 5, minor = 0;
            if (XQueryExtension(fresh, "XFIXES", &opcode, &ev, &err) && XFixesQueryVersion(fresh, &major, &minor))
                ok = read_cursor_image(fresh, opcode, out);
            XCloseDisplay(fresh);
        }
    }
    return ok;
}

void connection::pointer(int32_t &x, int32_t &y)
{
    m_impl->check();
    Window r, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    XQueryPointer(m_impl->dpy, m_impl->root, &r, &child, &rx, &ry, &wx, &wy, &mask);
    m_impl->check();
    x = rx;
    y = ry;
}

bool connection::watch_pointer()
{
    m_impl->check();
    if (m_impl->pointer_watched)
        return true;
    int event = 0, error = 0, major = 2, minor = 2;
    if (!m_impl->fixes || !XQueryExtension(m_impl->dpy, "XInputExtension", &m_impl->xi_opcode, &event, &error) ||
        XIQueryVersion(m_impl->dpy, &major, &minor) != Success)
        return false;
    // Raw events reach the root from every device, whatever window the
    // pointer is over and whoever selected its motion.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllDevices, int(sizeof bits), bits};
    XISelectEvents(m_impl->dpy, m_impl->root, &mask, 1);
    XFixesSelectCursorInput(m_impl->dpy, m_impl->root, XFixesDisplayCursorNotifyMask);
    XFlush(m_impl->dpy);
    m_impl->pointer_watched = true;
    m_impl->check();
    return true;
}

unsigned connection::pointer_events()
{
    m_impl->check();
    unsigned out = 0;
    XEvent ev;
    auto match = [](Display *, XEvent *e, XPointer self) -> Bool {
        return reinterpret_cast<const impl *>(self)->is_pointer_event(*e);
    };
    while (!m_impl->gone() && XCheckIfEvent(m_impl->dpy, &ev, match, reinterpret_cast<XPointer>(m_impl.get())))
        out |= ev.type == GenericEvent ? 1u : 2u;
    m_impl->check();
    return out;
}

void connection::screensaver_suspend(bool on)
{
    m_impl->check();
    int ev, err;
    if (XScreenSaverQueryExtension(m_impl->dpy, &ev, &err))
        XScreenSaverSuspend(m_impl->dpy, on);
    XFlush(m_impl->dpy);
}

void connection::fake_motion(int32_t x, int32_t y)
{
    m_impl->check();
    XTestFakeMotionEvent(m_impl->dpy, -1, x, y, CurrentTime);
    XFlush(m_impl->dpy);
}

void connection::fake_button(unsigned button, bool down)
{
    m_impl->check();
    XTestFakeButtonEvent(m_impl->dpy, button, down, CurrentTime);
    XFlush(m_impl->dpy);
}

void connection::fake_key(unsigned keycode, bool down)
{
    m_impl->check();
    XTestFakeKeyEvent(m_impl->dpy, keycode, down, CurrentTime);
    XFlush(m_impl->dpy);
}

unsigned connection::keycode_for_name(const std::string &name)
{
    for (const key_entry &k : keys()) {
        if (k.name == name)
            return k.keycode;
    }
    return 0;
}

std::vector<connection::key_entry> connection::keys()
{
    m_impl->check();
    std::vector<key_entry> out;
    XkbDescPtr desc = XkbGetMap(m_impl->dpy, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!desc)
        return out;
    XkbStateRec state{};
    XkbGetState(m_impl->dpy, XkbUseCoreKbd, &state);
    if (XkbGetNames(m_impl->dpy, XkbKeyNamesMask | XkbKeyAliasesMask, desc) == Success && desc->names) {
        auto entry_for = [&](int kc, const char *name) {
            key_entry k;
            k.name.assign(name, strnlen(name, XkbKeyNameLength));
            k.keycode = unsigned(kc);
            const int groups = XkbKeyNumGroups(desc, kc);
            if (groups > 0) {
                const int group = state.group < groups ? state.group : 0;
                const int width = XkbKeyGroupWidth(desc, kc, group);
                for (int level = 0; level < 4 && level < width; ++level)
                    k.syms[level] = uint32_t(XkbKeySymEntry(desc, kc, level, group));
            }
            return k;
        };
        for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
            if (desc->names->keys[kc].name[0])
                out.push_back(entry_for(kc, desc->names->keys[kc].name));
        }
        // Aliases (LatchToLock, "LWIN" for "LMTA", ...) name the same keys.
        for (int i = 0; i < desc->names->num_key_aliases; ++i) {
            const XkbKeyAliasRec &alias = desc->names->key_aliases[i];
            for (int kc = desc->min_key_code; kc <= desc->max_key_code; ++kc) {
                if (std::strncmp(desc->names->keys[kc].name, alias.real, XkbKeyNameLength) == 0) {
                    out.push_back(entry_for(kc, alias.alias));
                    break;
                }
            }
        }
    }
    XkbFreeKeyboard(desc, 0, True);
    m_impl->check();
    return out;
}

void connection::watch_keyboard()
{
    m_impl->check();
    if (m_impl->keyboard_watched)
        return;
    int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (!XkbQueryExtension(m_impl->dpy, &opcode, &m_impl->xkb_event, &error, &major, &minor))
        throw mirn::exception("XKEYBOARD missing");
    // Selected before the first read, so no change falls between the two.
    XkbSelectEvents(m_impl->dpy, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                    XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
    XkbSelectEventDetails(m_impl->dpy, XkbUseCoreKbd, XkbStateNotify, XkbModifierLockMask | XkbGroupStateMask,
                          XkbModifierLockMask | XkbGroupStateMask);
    m_impl->rules_atom = XInternAtom(m_impl->dpy, "_XKB_RULES_NAMES", False);
    m_impl->select_root(PropertyChangeMask);
    XkbStateRec state{};
    if (XkbGetState(m_impl->dpy, XkbUseCoreKbd, &state) == Success) {
        m_impl->caps = (state.locked_mods & LockMask) != 0;
        m_impl->group = state.group;
    }
    m_impl->read_rules();
    m_impl->keyboard_watched = true;
    m_impl->check();
}

uint64_t connection::keyboard_changes()
{
    if (!m_impl->keyboard_watched)
        return 0;
    m_impl->drain_keyboard_events();
    return m_impl->keyboard_changes;
}

bool connection::caps_lock()
{
    m_impl->check();
    if (m_impl->keyboard_watched) {
        m_impl->drain_keyboard_events();
        return m_impl->caps;
    }
    XkbStateRec state{};
    if (XkbGetState(m_impl->dpy, XkbUseCoreKbd, &state) != Success)
        return false;
    return (state.locked_mods & LockMask) != 0;
}

bool connection::key_down(unsigned keycode)
{
    m_impl->check();
    if (keycode == 0 || keycode > 255)
        return false;
    char keys[32] = {};
    XQueryKeymap(m_impl->dpy, keys);
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

unsigned connection::modifiers()
{
    m_impl->check();
    XkbStateRec state{};
    if (XkbGetState(m_impl->dpy, XkbUseCoreKbd, &state) != Success)
        return 0;
    return state.mods;
}

void connection::set_root_colour(uint32_t rgb)
{
    m_impl->check();
    XSetWindowBackground(m_impl->dpy, m_impl->root, rgb);
    XClearWindow(m_impl->dpy, m_impl->root);
    XFlush(m_impl->dpy);
}

void connection::restore_root()
{
    m_impl->check();
    // None on the root brings back the server's default background.
    XSetWindowBackgroundPixmap(m_impl->dpy, m_impl->root, None);
    XClearWindow(m_impl->dpy, m_impl->root);
    XFlush(m_impl->dpy);
}

std::string connection::root_property(const std::string &name)
{
    m_impl->check();
    if (m_impl->keyboard_watched && name == "_XKB_RULES_NAMES") {
        m_impl->drain_keyboard_events();
        return m_impl->rules;
    }
    const Atom atom = XInternAtom(m_impl->dpy, name.c_str(), True);
    if (atom == None)
        return {};
    Atom type;
    int format;
    unsigned long n = 0, after = 0;
    unsigned char *data = nullptr;
    std::string out;
    if (XGetWindowProperty(m_impl->dpy, m_impl->root, atom, 0, 1024, False, XA_STRING, &type, &format, &n, &after,
                           &data) == Success &&
        data && format == 8)
        out.assign(reinterpret_cast<char *>(data), n);
    if (data)
        XFree(data);
    m_impl->check();
    return out;
}

} // namespace platform::display

namespace platform::display {

Display *native_display(connection &c)
{
    c.raw().check();
    return c.raw().dpy;
}

} // namespace platform::display
