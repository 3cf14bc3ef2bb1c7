#pragma once
// platform::workspace::notice_socket: a one-byte-datagram listener on a
// socket file of this user alone (0600), the fixture backend of the system
// notices that Linux has no source for (workspace session notices, quit
// Apple Events). Each datagram of exactly one byte is handed to the
// callback on the listener's own thread; anything else is ignored.
//
// Guarantees: start() replaces a stale socket file and refuses a path too
// long for a socket address (never cut). The destructor stops and joins
// the thread and removes the file; no callback runs after it returns.
#include <functional>
#include <memory>
#include <string>

namespace platform::workspace {

class notice_socket {
public:
    using callback = std::function<void(char)>;
    // Null when the socket cannot be made.
    static std::unique_ptr<notice_socket> start(const std::string &path, callback on_byte);
    ~notice_socket();
    notice_socket(const notice_socket &) = delete;
    notice_socket &operator=(const notice_socket &) = delete;

    struct state;

private:
    explicit notice_socket(state *s);
    state *m_state;
};

// Sends one byte to the socket at `path`; false when nobody listens.
bool send_notice_byte(const std::string &path, char byte);

} // namespace platform::workspace
