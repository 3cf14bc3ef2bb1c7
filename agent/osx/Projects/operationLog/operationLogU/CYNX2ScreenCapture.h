#pragma once
// The screen-recording permission request of the user-side program: one
// image of the whole desktop (the root window of the X display), not used.
class CYNX2ScreenCapture
{
public:
    // true when an image was taken; false without a display.
    static bool requestOneImage();
};
