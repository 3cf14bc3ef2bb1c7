#include "monitor_ipc_handler.h"

#include "monitor_state.h"
#include "process_starter.h"

#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace {

const mirn::fmt_dbg &monitor_log()
{
    static const mirn::fmt_dbg log("jox_monitor");
    return log;
}

} // namespace

bool read_tray_status(const std::string &path, std::string &bytes)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_size <= 4096;
    bytes.clear();
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        bytes.append(buffer, std::size_t(n));
    }
    ::close(fd);
    return ok;
}

monitor_ipc_handler::monitor_ipc_handler(const std::string &name)
    : mirn::ipc(mirn::ipc::throw_on_error, name), m_status_path(jox_utils::get_path("status") + "/tray_status")
{
    add_dir(jox_utils::get_path("status"), 0);
    update_tray_status();
}

monitor_ipc_handler::~monitor_ipc_handler()
{
    stop_notifier();
}

void monitor_ipc_handler::changed(const std::string &)
{
    update_tray_status();
}

void monitor_ipc_handler::update_tray_status()
{
    const std::lock_guard<std::mutex> lock(m_status_mutex);
    std::string bytes;
    if (!read_tray_status(m_status_path, bytes)) {
        // A file that is there but not the service's counts as "no tray".
        struct stat st {};
        if (::lstat(m_status_path.c_str(), &st) != 0)
            return;
        bytes.clear();
    }
    if (bytes == m_last_status)
        return;
    m_last_status = bytes;
    monitor_log().fmt_verbose("changed tray status");
    monitor_running::update_service(bytes);
}

std::string monitor_ipc_handler::commandReceived(const std::string &request)
{
    std::string packet = request;
    try {
        return handle(packet);
    } catch (const mirn::exception &e) {
        monitor_log().fmt_verbose("error: %1%", e.description());
    } catch (...) {
        monitor_log().fmt_verbose("error: NA");
    }
    return std::string();
}

std::string monitor_ipc_handler::handle(std::string &packet)
{
    std::string word;
    mirn_packet<std::string>::pop(packet, word);
    monitor_log().fmt_verbose("got command \"%1%\"", word);
    const bool improved = qel_jox::flag_improve_monitor_starting.enabled();
    if (word == "register") {
        g_register_monitor = true;
        return std::string();
    }
    if (word == "kill") {
        std::set<std::string> names;
        mirn_packet<std::set<std::string>>::pop(packet, names);
        return std::string();
    }
    if (word == "blank")
        return std::string();
    if (word == "quit") {
        monitor_running::on_monitor_terminate();
        return std::string();
    }
    if (word == "lock" && improved) {
        static const mirn::fmt_dbg lock_log("proc_starter");
        if (at_login_window()) {
            lock_log.fmt_verbose("already locked");
        } else {
            lock_screen(5);
            lock_log.fmt_verbose("locked");
        }
        return "ok";
    }
    if (word == "ping" && improved)
        return "ok";
    if (word != "start")
        throw mirn::exception::fileline(__FILE__, __LINE__, "commandReceived");

    mirn::refc_obj<process_starter> starter(new process_starter(std::string()));
    mirn_packet<std::string>::pop(packet, starter->command_line);
    try {
        mirn_packet<std::string>::pop(packet, starter->name);
        mirn_packet<bool>::pop(packet, starter->request_flag);
        mirn_packet<std::map<std::string, std::string>>::pop(packet, starter->options);
    } catch (const mirn::exception &) {
        // The fields after the command line are optional from the end.
    }
    const std::string reply = improved ? "ok" : "";
    if (starter->name == "tray")
        return reply;
    if (starter->option("notify_show") == "true") {
        run_consent_prompt(starter);
        return reply;
    }
    if (starter->start()) {
        const mirn::global_lock lock;
        g_processes[starter->name] = starter;
    } else {
        // An empty message reads as "started" to the service.
        starter->send_stopped(k_start_failed_message);
    }
    return reply;
}
