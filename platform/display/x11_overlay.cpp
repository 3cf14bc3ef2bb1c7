#include "x11_overlay.h"
#include "x11_native.h"

#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>

namespace platform::display {

struct overlay_window::state {
    connection x;
    Display *dpy = nullptr;
    Window window = 0, input = 0;
    Pixmap mask = 0;
    GC gc = nullptr;
    int32_t width = 1, height = 1;

    explicit state(const char *display) : x(display), dpy(native_display(x)) {}
};

namespace {

uint8_t held_buttons(unsigned state)
{
    return uint8_t(((state & Button1Mask) ? 1 : 0) | ((state & Button2Mask) ? 2 : 0) |
                   ((state & Button3Mask) ? 4 : 0));
}

uint8_t bit_of(unsigned button) { return button == 1 ? 1 : button == 2 ? 2 : button == 3 ? 4 : 0; }

} // namespace

overlay_window::overlay_window(const rect &area, uint32_t rgb, bool takes_input, const char *display)
    : m_area(area), m(std::make_unique<state>(display))
{
    Display *dpy = m->dpy;
    const Window root = DefaultRootWindow(dpy);
    m->width = std::max(1, area.width);
    m->height = std::max(1, area.height);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = rgb;  // a TrueColor root: the pixel is the colour
    a.border_pixel = 0;
    m->window = XCreateWindow(dpy, root, area.x, area.y, unsigned(m->width), unsigned(m->height), 0, CopyFromParent,
                              InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    // Nothing shows and nothing is caught until lines are presented.
    XShapeCombineRectangles(dpy, m->window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineRectangles(dpy, m->window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    m->mask = XCreatePixmap(dpy, m->window, unsigned(m->width), unsigned(m->height), 1);
    m->gc = XCreateGC(dpy, m->mask, 0, nullptr);
    XMapRaised(dpy, m->window);
    if (takes_input) {
        XSetWindowAttributes in{};
        in.override_redirect = True;
        in.event_mask = ButtonPressMask | ButtonReleaseMask | PointerMotionMask | KeyPressMask;
        m->input = XCreateWindow(dpy, root, area.x, area.y, unsigned(m->width), unsigned(m->height), 0, 0, InputOnly,
                                 CopyFromParent, CWOverrideRedirect | CWEventMask, &in);
        XMapRaised(dpy, m->input);
        XSync(dpy, False);
        XSetInputFocus(dpy, m->input, RevertToPointerRoot, CurrentTime);
    }
    clear();
    XSync(dpy, False);
}

overlay_window::~overlay_window()
{
    if (m->x.lost())
        return;
    if (m->input)
        XDestroyWindow(m->dpy, m->input);
    XFreeGC(m->dpy, m->gc);
    XFreePixmap(m->dpy, m->mask);
    XDestroyWindow(m->dpy, m->window);
    XSync(m->dpy, False);
}

void overlay_window::clear()
{
    native_display(m->x);
    XSetForeground(m->dpy, m->gc, 0);
    XFillRectangle(m->dpy, m->mask, m->gc, 0, 0, unsigned(m->width), unsigned(m->height));
}

void overlay_window::line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width)
{
    native_display(m->x);
    XSetForeground(m->dpy, m->gc, 1);
    XSetLineAttributes(m->dpy, m->gc, unsigned(std::max(0, width)), LineSolid, CapRound, JoinRound);
    XDrawLine(m->dpy, m->mask, m->gc, x1, y1, x2, y2);
}

void overlay_window::present()
{
    native_display(m->x);
    XShapeCombineMask(m->dpy, m->window, ShapeBounding, 0, 0, m->mask, ShapeSet);
    XRaiseWindow(m->dpy, m->window);
    if (m->input)
        XRaiseWindow(m->dpy, m->input);
    XFlush(m->dpy);
}

std::vector<overlay_event> overlay_window::pump()
{
    native_display(m->x);
    std::vector<overlay_event> out;
    while (!m->x.lost() && XPending(m->dpy) > 0) {
        XEvent e;
        XNextEvent(m->dpy, &e);
        overlay_event o;
        switch (e.type) {
        case ButtonPress:
        case ButtonRelease:
            // The state is from before the event: this button's bit flips.
            o.kind = e.type == ButtonPress ? overlay_event::press : overlay_event::release;
            o.buttons = uint8_t(held_buttons(e.xbutton.state) ^ bit_of(e.xbutton.button));
            o.x = e.xbutton.x;
            o.y = e.xbutton.y;
            break;
        case MotionNotify:
            o.kind = overlay_event::motion;
            o.buttons = held_buttons(e.xmotion.state);
            o.x = e.xmotion.x;
            o.y = e.xmotion.y;
            break;
        case KeyPress:
            o.kind = overlay_event::key;
            o.keysym = uint32_t(XLookupKeysym(&e.xkey, 0));
            break;
        default:
            continue;
        }
        out.push_back(o);
    }
    native_display(m->x);  // a connection lost meanwhile throws
    return out;
}

unsigned long overlay_window::window_id() const { return m->window; }

} // namespace platform::display
