// Debian's Qt is not built for the thread checker: the futex locks behind
// its event queues are invisible to it, so every hand-over through a queued
// call looks like a race. Reports with a Qt frame are left out, as the Qt
// utility tests do; on the X11 platform also those of GLib's event loop and
// of libxcb, whose reader thread hands events to Qt's.
extern "C" const char *__tsan_default_suppressions()
{
    return "race:libQt5Core.so\nrace:libQt5Gui.so\nrace:libQt5Widgets.so\nrace:libQt5XcbQpa.so\n"
           "race:libglib-2.0.so\nrace:libxcb.so\n";
}

// Qt 5's offscreen platform plug-in keeps its screen objects until the
// library is unloaded, which a process never does before the leak check;
// the system's D-Bus and font libraries, reached from the X11 platform,
// keep allocations for the process's life as well.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libqoffscreen.so\nleak:libdbus-1.so\nleak:libfontconfig.so\n";
}

// Plug-ins that Qt unloads at exit take their names with them, so the leak
// check could neither name nor suppress what they keep: in these builds a
// module stays mapped until the process ends.
extern "C" int dlclose(void *)
{
    return 0;
}
