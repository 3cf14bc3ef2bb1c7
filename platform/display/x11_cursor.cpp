// The cursor image request of XFixes, sent by hand: libXfixes returns no
// image for a cursor that carries a name (every themed cursor), so the
// version-1 request without the name is used whatever the server offers.
#include "x11_display.h"

#include <X11/Xlibint.h>
#include <X11/extensions/xfixesproto.h>

namespace platform::display {

bool read_cursor_image(Display *dpy, int opcode, cursor_image &out)
{
    LockDisplay(dpy);
    xXFixesGetCursorImageReq *req;
    GetReq(XFixesGetCursorImage, req);
    req->reqType = CARD8(opcode);
    req->xfixesReqType = X_XFixesGetCursorImage;
    xXFixesGetCursorImageReply rep;
    if (!_XReply(dpy, reinterpret_cast<xReply *>(&rep), 0, xFalse)) {
        UnlockDisplay(dpy);
        SyncHandle();
        return false;
    }
    const unsigned long npixels = static_cast<unsigned long>(rep.width) * rep.height;
    if (rep.length != npixels) {
        _XEatDataWords(dpy, rep.length);
        UnlockDisplay(dpy);
        SyncHandle();
        return false;
    }
    out.argb.resize(npixels);
    _XRead(dpy, reinterpret_cast<char *>(out.argb.data()), long(npixels * 4));
    UnlockDisplay(dpy);
    SyncHandle();
    out.serial = rep.cursorSerial;
    out.width = rep.width;
    out.height = rep.height;
    out.xhot = rep.xhot;
    out.yhot = rep.yhot;
    return true;
}

} // namespace platform::display
