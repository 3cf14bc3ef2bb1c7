#pragma once
// jox_utils::process: at most one child program of the session monitor.
//
// The child is started from an argument vector (never a shell), in the
// monitor's working directory, as the monitor's user, and reads end-of-file
// on its standard input; the monitor never waits on it but polls done().
// Destroying the wrapper kills a child that still runs. Not locked: the
// monitor's global lock and the starter's counted references guard it.
#include <memory>
#include <string>
#include <vector>

namespace mirn {
class process;
}

namespace jox_utils {

class process {
public:
    process();
    virtual ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    // Throws mirn::exception "start" when a child was already started or
    // `program` is not a regular file the monitor's user may execute.
    // With `ends_with_monitor` the child is sent SIGTERM when the calling
    // thread ends (the monitor killed included); call it so only from the
    // monitor's main thread.
    void start(const std::string &program, const std::vector<std::string> &arguments,
               bool ends_with_monitor = false);

    // 0 before a start, the child's pid while it runs, -1 once it ended.
    virtual int proc_id();
    // SIGKILL, reap, and record `code` as the exit code; nothing when no
    // child runs.
    virtual void kill(int code);
    // True when no child was started or it has ended (or can no longer be
    // waited for).
    virtual bool done();
    // The exit status, minus the signal number, or the code given to kill;
    // -1 when no child was started or it still runs.
    virtual int exit_code();

private:
    std::unique_ptr<mirn::process> m_process;
};

} // namespace jox_utils
