#pragma once
// A private system bus (dbus-daemon on a socket in a folder of its own) and
// the login manager's stand-in tools/fake_logind on it, for tests of code
// that asks the login manager.
//
// Guarantees:
// - start() points DBUS_SYSTEM_BUS_ADDRESS at the private bus; the
//   destructor ends and reaps both programs, removes the folder and unsets
//   the variable again.
// - Lines of the stand-in are read with a bounded wait: wait_for returns
//   false when the line has not come within the time-out. Lines read while
//   waiting stay in seen().
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform::logind::testing {

class private_logind {
public:
    explicit private_logind(std::string fake_logind);
    ~private_logind();
    private_logind(const private_logind &) = delete;
    private_logind &operator=(const private_logind &) = delete;

    // False with a reason in error() when the bus or the stand-in did not
    // come up. Other users than root and the caller reach the bus only when
    // named in `users` (the daemon knows them through nss_wrapper).
    bool start(const std::vector<uid_t> &users = {});
    const std::string &error() const { return m_error; }
    const std::string &address() const { return m_address; }

    // One command line to the stand-in, then waits for its "sent" answer.
    bool command(const std::string &line, int timeout_ms = 5000);
    // Waits until the stand-in prints a line that starts with `prefix`;
    // the whole line goes to `line` when given. Only lines not yet matched
    // by an earlier wait count.
    bool wait_for(const std::string &prefix, int timeout_ms = 5000, std::string *line = nullptr);
    std::vector<std::string> seen() const { return m_lines; }

    // Ends the stand-in (the bus stays): callers see a login manager gone.
    void stop_logind();
    // Stops the stand-in's process, or lets it go on: while stopped, calls
    // to the login manager wait for its answer.
    bool pause_logind(bool paused);

private:
    bool read_line(std::string &line, int timeout_ms);

    std::string m_fake;
    std::string m_dir;
    std::string m_address;
    std::string m_error;
    pid_t m_daemon = -1;
    pid_t m_logind = -1;
    int m_to_logind = -1;
    int m_from_logind = -1;
    std::string m_pending;
    std::vector<std::string> m_lines;
    std::vector<bool> m_used;
};

} // namespace platform::logind::testing
