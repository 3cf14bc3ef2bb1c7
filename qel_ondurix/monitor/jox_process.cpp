#include "jox_process.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/process.h>

#include <csignal>

#include <sys/stat.h>
#include <unistd.h>

namespace jox_utils {

process::process() = default;
process::~process() = default;

void process::start(const std::string &program, const std::vector<std::string> &arguments, bool ends_with_monitor)
{
    // A file that is there but cannot be run would start a child that dies
    // at once, which reads as a program that ran: it is refused here.
    struct stat st {};
    if (m_process || ::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(program.c_str(), X_OK) != 0)
        throw mirn::exception::function("start");
    mirn::process::options options;
    if (ends_with_monitor)
        options.parent_death_signal = SIGTERM;
    m_process = std::make_unique<mirn::process>();
    m_process->init_(program, arguments, options);
    // The program gets end-of-file on its input and a broken pipe on its
    // output: nothing in the monitor reads or writes them.
    m_process->close_write();
    m_process->close_read();
}

int process::proc_id()
{
    if (!m_process)
        return 0;
    return m_process->pid() > 0 ? m_process->pid() : -1;
}

void process::kill(int code)
{
    if (m_process)
        m_process->kill(code);
}

bool process::done()
{
    try {
        return !m_process || m_process->done();
    } catch (const mirn::exception &) {
        // The child can no longer be waited for: it counts as ended.
        return true;
    }
}

int process::exit_code()
{
    if (!m_process || m_process->pid() > 0)
        return -1;
    return int(m_process->exit_code());
}

} // namespace jox_utils
