#pragma once
// The window list of the X display, front-most first: the window manager's
// stacking list when it keeps one, else the root's children top to bottom;
// viewable windows only. The name is _NET_WM_NAME, else WM_NAME; the owner
// name the class of WM_CLASS; the owner pid _NET_WM_PID. A dock window stands
// on the status layer; the desktop window belongs to "Window Server" and is
// named "Desktop".
#include "CZQSystemGUIX.h"

class CZQX11WindowList : public CZQWindowListSource
{
public:
    static CZQX11WindowList &shared();
    bool copyWindowList(std::vector<CZQWindowInfo> &windows) override;
    // Reads each window only when the walk reaches it.
    bool walkWindows(const std::function<bool(const CZQWindowInfo &)> &visit) override;

private:
    static bool walkFrom(struct _XDisplay *display, const std::function<bool(const CZQWindowInfo &)> &visit);
};
