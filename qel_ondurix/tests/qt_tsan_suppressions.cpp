// Debian's Qt is not built for the thread checker: the futex locks behind
// its event queues are invisible to it, so every hand-over through a queued
// call looks like a race. Reports with a Qt frame are left out, as the Qt
// utility tests do.
extern "C" const char *__tsan_default_suppressions() { return "race:libQt5Core.so\n"; }
