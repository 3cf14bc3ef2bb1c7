#pragma once
// A private X server for tests: Xvfb on the first free display, found by the
// server itself (-displayfd), so parallel tests never share a display.
//
// start() waits at most 10 s for the server to name its display and returns
// false with a reason when Xvfb is missing or cannot start; tests then skip
// with that reason. The destructor ends the server and reaps it. run() starts
// an X client tool (xrandr, setxkbmap, ...) against this display, bounded in
// time, and returns its exit status (-1 when it could not run or timed out).
#include <string>
#include <vector>
#include <sys/types.h>

namespace platform::testing {

class xvfb {
public:
    xvfb() = default;
    xvfb(const xvfb &) = delete;
    xvfb &operator=(const xvfb &) = delete;
    ~xvfb();

    bool start(int width = 1024, int height = 768, std::string *why = nullptr);
    void stop();
    // ":N"
    const std::string &display() const { return m_display; }
    // Also sets DISPLAY in this process, for code that opens the default.
    void export_display() const;
    int run(const std::vector<std::string> &argv, int timeout_ms = 10000) const;

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// gtest helper: starts the server or skips the current test with the reason.
#define XVFB_START_OR_SKIP(server, width, height)                                \
    do {                                                                         \
        std::string why_;                                                        \
        if (!(server).start((width), (height), &why_))                           \
            GTEST_SKIP() << "no X server for this test: " << why_;               \
    } while (0)

} // namespace platform::testing
