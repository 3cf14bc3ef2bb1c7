#pragma once
// A private X server for tests: Xvfb on the first free display, found by the
// server itself (-displayfd), so parallel tests never share a display.
//
// The server takes only clients that hold its cookie, as a login's server
// does: start() writes a fresh MIT-MAGIC-COOKIE-1 (16 bytes of getrandom)
// to an authority file, 0600 and this process's user's, in a private folder
// of its own under $TMPDIR (else /tmp), and starts Xvfb with -auth on it.
// Another local user's process reaches neither the file nor the display.
// A client reaches the display with XAUTHORITY naming authority() (or, for
// a client that runs as another uid, authority_for(uid)); export_display()
// sets both variables in this process and run() hands both to its tools.
//
// start() waits at most 10 s for the server to name its display and returns
// false with a reason when Xvfb is missing or cannot start; tests then skip
// with that reason. stop() and the destructor end the server, reap it and
// remove the authority folder with everything in it. run() starts an X
// client tool (xrandr, setxkbmap, ...) against this display, bounded in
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
    // The server's authority file (this process's user's, 0600); "" when
    // the server is not running.
    const std::string &authority() const { return m_authority; }
    // The authority for a client that runs as `uid`: authority() for this
    // process's own user, else a copy of it that `uid` owns, 0600, beside
    // it (the folder then lets others pass by name, never list). "" with
    // the reason in *why when it cannot be made (not running, or this
    // process may not give a file to `uid`).
    std::string authority_for(uid_t uid, std::string *why = nullptr) const;
    // Also sets DISPLAY and XAUTHORITY in this process, for code that opens
    // the default display or starts clients that inherit the environment.
    void export_display() const;
    // DISPLAY and XAUTHORITY ("NAME=value") for a client that runs as
    // `uid` (see authority_for); empty, with the reason in *why, when that
    // user's authority cannot be had.
    std::vector<std::string> client_variables(uid_t uid, std::string *why = nullptr) const;
    // This process's environment ("NAME=value") with DISPLAY and XAUTHORITY
    // of this server in place of its own, for a client started here.
    std::vector<std::string> client_environment() const;
    int run(const std::vector<std::string> &argv, int timeout_ms = 10000) const;

private:
    pid_t m_pid = -1;
    std::string m_display;
    std::string m_folder;
    std::string m_authority;
    std::string m_entry; // the file's bytes, for the copies
};

// gtest helper: starts the server or skips the current test with the reason.
#define XVFB_START_OR_SKIP(server, width, height)                                \
    do {                                                                         \
        std::string why_;                                                        \
        if (!(server).start((width), (height), &why_))                           \
            GTEST_SKIP() << "no X server for this test: " << why_;               \
    } while (0)

} // namespace platform::testing
