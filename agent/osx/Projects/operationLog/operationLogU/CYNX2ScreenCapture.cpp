#include "CYNX2ScreenCapture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

bool CYNX2ScreenCapture::requestOneImage()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window root = DefaultRootWindow(display);
    XWindowAttributes attributes{};
    bool taken = false;
    if (XGetWindowAttributes(display, root, &attributes)) {
        XImage *image = XGetImage(display, root, 0, 0, static_cast<unsigned>(attributes.width),
                                  static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
        if (image) {
            taken = true;
            XDestroyImage(image);
        }
    }
    XCloseDisplay(display);
    return taken;
}
