#pragma once
// platform::appkit::running_application: a watched running program (the
// stand-in of NSRunningApplication), followed through a pidfd so that a
// process id reused after the program ended never points at another one.
//
// Guarantees: open() gives null for a process id with no running program
// (none, ended, or a kernel thread). is_terminated() turns true once the
// program has ended, reaped or not, and stays true. Calls are safe from any
// thread on the same object; the pidfd is closed by the destructor.
#include <memory>
#include <string>

namespace platform::appkit {

class running_application {
public:
    static std::unique_ptr<running_application> open(int pid);
    ~running_application();
    running_application(const running_application &) = delete;
    running_application &operator=(const running_application &) = delete;

    // The program's name ("comm"), as the system reports it.
    const std::string &localized_name() const { return m_name; }
    // Asks the program to end (SIGTERM); nothing when it has ended.
    void terminate() const;
    bool is_terminated() const;
    int process_identifier() const { return m_pid; }

private:
    running_application(int pid, int pidfd, std::string name);
    int m_pid;
    int m_pidfd;
    std::string m_name;
};

} // namespace platform::appkit
