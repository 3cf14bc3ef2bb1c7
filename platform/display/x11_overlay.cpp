#include "x11_overlay.h"
#include "x11_native.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace platform::display {

namespace {

// One channel's place in a TrueColor pixel.
struct channel {
    int shift = 0;
    unsigned long max = 0;

    static channel of(unsigned long mask)
    {
        channel c;
        if (!mask)
            return c;
        while (!(mask & 1)) {
            mask >>= 1;
            ++c.shift;
        }
        c.max = mask;
        return c;
    }
    unsigned long put(unsigned value) const { return max ? ((value * max + 127) / 255) << shift : 0; }
    unsigned get(unsigned long pixel) const
    {
        return max ? unsigned((((pixel >> shift) & max) * 255 + max / 2) / max) : 0;
    }
};

struct pixel_format {
    channel r, g, b, a;
    unsigned long pack(unsigned red, unsigned green, unsigned blue, unsigned alpha) const
    {
        return r.put(red) | g.put(green) | b.put(blue) | a.put(alpha);
    }
};

uint8_t held_buttons(unsigned state)
{
    return uint8_t(((state & Button1Mask) ? 1 : 0) | ((state & Button2Mask) ? 2 : 0) |
                   ((state & Button3Mask) ? 4 : 0));
}

uint8_t bit_of(unsigned button) { return button == 1 ? 1 : button == 2 ? 2 : button == 3 ? 4 : 0; }

bool compositor_runs(Display *dpy)
{
    const std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(dpy));
    const Atom selection = XInternAtom(dpy, name.c_str(), False);
    return selection != None && XGetSelectionOwner(dpy, selection) != None;
}

unsigned scale(unsigned value, unsigned by) { return (value * by + 127) / 255; }

} // namespace

struct overlay_window::state {
    connection x;
    Display *dpy = nullptr;
    Window window = 0, input = 0;
    Pixmap mask = 0;    // the shape, without a compositor
    Pixmap content = 0; // what the window shows
    GC gc = nullptr;    // on the mask
    GC draw = nullptr;  // on the content
    Colormap colormap = 0;
    int depth = 0;
    bool argb = false;
    pixel_format format;
    unsigned alpha = 255;        // the window's opacity, 0..255
    unsigned long line_pixel = 0;
    unsigned long clear_pixel = 0;
    int32_t width = 1, height = 1;

    explicit state(const char *display) : x(display), dpy(native_display(x)) {}
};

overlay_window::overlay_window(const rect &area, uint32_t rgb, bool takes_input, const char *display, double alpha,
                               uint32_t fill_argb)
    : m_area(area), m(std::make_unique<state>(display))
{
    Display *dpy = m->dpy;
    const Window root = DefaultRootWindow(dpy);
    m->width = std::max(1, area.width);
    m->height = std::max(1, area.height);
    m->alpha = unsigned(std::lround(std::clamp(alpha, 0.0, 1.0) * 255));
    const unsigned red = (rgb >> 16) & 0xFF, green = (rgb >> 8) & 0xFF, blue = rgb & 0xFF;

    XVisualInfo argb_visual{};
    m->argb = compositor_runs(dpy) &&
              XMatchVisualInfo(dpy, DefaultScreen(dpy), 32, TrueColor, &argb_visual) != 0;
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.border_pixel = 0;
    a.background_pixel = 0;
    if (m->argb) {
        m->depth = 32;
        m->colormap = XCreateColormap(dpy, root, argb_visual.visual, AllocNone);
        a.colormap = m->colormap;
        m->format = {channel::of(argb_visual.red_mask), channel::of(argb_visual.green_mask),
                     channel::of(argb_visual.blue_mask),
                     channel::of(0xFFFFFFFFul & ~(argb_visual.red_mask | argb_visual.green_mask |
                                                  argb_visual.blue_mask))};
        m->window = XCreateWindow(dpy, root, area.x, area.y, unsigned(m->width), unsigned(m->height), 0, 32,
                                  InputOutput, argb_visual.visual,
                                  CWOverrideRedirect | CWBackPixel | CWBorderPixel | CWColormap, &a);
        // Premultiplied, as the compositing manager blends them.
        const unsigned la = m->alpha;
        m->line_pixel = m->format.pack(scale(red, la), scale(green, la), scale(blue, la), la);
        const unsigned fa = scale((fill_argb >> 24) & 0xFF, m->alpha);
        m->clear_pixel = m->format.pack(scale((fill_argb >> 16) & 0xFF, fa), scale((fill_argb >> 8) & 0xFF, fa),
                                        scale(fill_argb & 0xFF, fa), fa);
    } else {
        Visual *visual = DefaultVisual(dpy, DefaultScreen(dpy));
        m->depth = DefaultDepth(dpy, DefaultScreen(dpy));
        m->format = {channel::of(visual->red_mask), channel::of(visual->green_mask), channel::of(visual->blue_mask),
                     channel{}};
        m->line_pixel = m->format.pack(red, green, blue, 255);
        // Outside the shape nothing shows: the cleared surface may be the
        // line colour, so a line needs only its shape.
        m->clear_pixel = m->line_pixel;
        m->window = XCreateWindow(dpy, root, area.x, area.y, unsigned(m->width), unsigned(m->height), 0,
                                  CopyFromParent, InputOutput, CopyFromParent,
                                  CWOverrideRedirect | CWBackPixel | CWBorderPixel, &a);
    }
    // Nothing shows and nothing is caught until something is presented.
    XShapeCombineRectangles(dpy, m->window, ShapeBounding, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XShapeCombineRectangles(dpy, m->window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    m->mask = XCreatePixmap(dpy, m->window, unsigned(m->width), unsigned(m->height), 1);
    m->gc = XCreateGC(dpy, m->mask, 0, nullptr);
    m->content = XCreatePixmap(dpy, m->window, unsigned(m->width), unsigned(m->height), unsigned(m->depth));
    m->draw = XCreateGC(dpy, m->content, 0, nullptr);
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
    XFreeGC(m->dpy, m->draw);
    XFreePixmap(m->dpy, m->mask);
    XFreePixmap(m->dpy, m->content);
    XDestroyWindow(m->dpy, m->window);
    if (m->colormap)
        XFreeColormap(m->dpy, m->colormap);
    XSync(m->dpy, False);
}

void overlay_window::clear()
{
    native_display(m->x);
    XSetForeground(m->dpy, m->gc, 0);
    XFillRectangle(m->dpy, m->mask, m->gc, 0, 0, unsigned(m->width), unsigned(m->height));
    XSetForeground(m->dpy, m->draw, m->clear_pixel);
    XFillRectangle(m->dpy, m->content, m->draw, 0, 0, unsigned(m->width), unsigned(m->height));
}

void overlay_window::line(int32_t x1, int32_t y1, int32_t x2, int32_t y2, int32_t width)
{
    native_display(m->x);
    const unsigned w = unsigned(std::max(0, width));
    XSetForeground(m->dpy, m->gc, 1);
    XSetLineAttributes(m->dpy, m->gc, w, LineSolid, CapRound, JoinRound);
    XDrawLine(m->dpy, m->mask, m->gc, x1, y1, x2, y2);
    XSetForeground(m->dpy, m->draw, m->line_pixel);
    XSetLineAttributes(m->dpy, m->draw, w, LineSolid, CapRound, JoinRound);
    XDrawLine(m->dpy, m->content, m->draw, x1, y1, x2, y2);
}

void overlay_window::picture(int32_t x, int32_t y, const argb_picture &p)
{
    native_display(m->x);
    if (p.width <= 0 || p.height <= 0 || p.bgra.size() < size_t(p.width) * size_t(p.height) * 4)
        return;
    // The part of the picture inside the window, in 64 bits so that no
    // position overflows.
    const int64_t left = std::max<int64_t>(0, x), top = std::max<int64_t>(0, y);
    const int64_t right = std::min<int64_t>(m->width, int64_t(x) + p.width);
    const int64_t bottom = std::min<int64_t>(m->height, int64_t(y) + p.height);
    if (left >= right || top >= bottom)
        return;
    const unsigned w = unsigned(right - left), h = unsigned(bottom - top);
    XImage *content = XGetImage(m->dpy, m->content, int(left), int(top), w, h, AllPlanes, ZPixmap);
    XImage *mask = m->argb ? nullptr : XGetImage(m->dpy, m->mask, int(left), int(top), w, h, 1, ZPixmap);
    if (!content || (!m->argb && !mask)) {
        if (content)
            XDestroyImage(content);
        if (mask)
            XDestroyImage(mask);
        return;
    }
    for (unsigned row = 0; row < h; ++row) {
        for (unsigned col = 0; col < w; ++col) {
            const size_t at = (size_t(top - y + row) * size_t(p.width) + size_t(left - x + col)) * 4;
            const unsigned b = p.bgra[at], g = p.bgra[at + 1], r = p.bgra[at + 2], a = p.bgra[at + 3];
            if (m->argb) {
                // Source over the content, both premultiplied.
                const unsigned sa = scale(a, m->alpha);
                if (sa == 0)
                    continue;
                const unsigned long d = XGetPixel(content, int(col), int(row));
                const unsigned keep = 255 - sa;
                XPutPixel(content, int(col), int(row),
                          m->format.pack(scale(r, sa) + scale(m->format.r.get(d), keep),
                                         scale(g, sa) + scale(m->format.g.get(d), keep),
                                         scale(b, sa) + scale(m->format.b.get(d), keep),
                                         sa + scale(m->format.a.get(d), keep)));
            } else if (a >= 128) {
                XPutPixel(content, int(col), int(row), m->format.pack(r, g, b, 255));
                XPutPixel(mask, int(col), int(row), 1);
            }
        }
    }
    XPutImage(m->dpy, m->content, m->draw, content, 0, 0, int(left), int(top), w, h);
    XDestroyImage(content);
    if (mask) {
        XSetForeground(m->dpy, m->gc, 1);
        XPutImage(m->dpy, m->mask, m->gc, mask, 0, 0, int(left), int(top), w, h);
        XDestroyImage(mask);
    }
}

void overlay_window::present()
{
    native_display(m->x);
    if (m->argb)
        XShapeCombineMask(m->dpy, m->window, ShapeBounding, 0, 0, None, ShapeSet);
    else
        XShapeCombineMask(m->dpy, m->window, ShapeBounding, 0, 0, m->mask, ShapeSet);
    XSetWindowBackgroundPixmap(m->dpy, m->window, m->content);
    XClearWindow(m->dpy, m->window);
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

bool overlay_window::translucent() const { return m->argb; }

} // namespace platform::display
