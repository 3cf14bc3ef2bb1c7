#include "monitor_main.h"

#include "monitor_ipc_handler.h"
#include "monitor_state.h"
#include "process_starter.h"

#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <osx/osx_app.h>
#include <platform/dispatch/main_queue.h>
#include <platform/launchd/session_environment.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

const mirn::fmt_dbg &monitor_log()
{
    static const mirn::fmt_dbg log("jox_monitor");
    return log;
}

// Dispatches pending quit events without waiting.
void osx_event_loop()
{
    while (platform::dispatch::main_queue::get().run_once(0) > 0) {
    }
}

int quit_handler(const void *, void *, intptr_t)
{
    monitor_running::on_monitor_terminate();
    return 0;
}

void terminate_signal()
{
    monitor_running::on_monitor_terminate();
}

monitor_ipc_handler *g_ipc = nullptr;

} // namespace

// The library lives as long as the process; a global keeps it reachable.
mirn::init *g_monitor_library = nullptr;

std::string monitor_packet(int session, int monitor_pid, int thread_pid, int tray_pid)
{
    std::string p;
    if (tray_pid >= 0)
        mirn_packet<int>::push(p, tray_pid);
    mirn_packet<int>::push(p, thread_pid);
    mirn_packet<int>::push(p, monitor_pid);
    mirn_packet<int>::push(p, session);
    mirn_packet<std::string>::push(p, std::string("monitor"));
    return p;
}

bool register_with_service()
{
    int tray_pid = -1;
    {
        const mirn::global_lock lock;
        auto found = g_processes.find("tray");
        if (found != g_processes.end())
            tray_pid = found->second->proc_id();
    }
    monitor_log().fmt_verbose("registering monitor ...");
    bool sent = false;
    try {
        sent = mirn::ipc::sendCommandEx(k_service_ipc_name,
                                        monitor_packet(g_current_session, int(::getpid()), g_monitor_thread, tray_pid),
                                        mirn::ipc::server_root_only, nullptr);
    } catch (...) {
        sent = false;
    }
    monitor_log().fmt_verbose("registered %1%", sent ? 1 : 0);
    return sent;
}

bool monitor_loop_pass()
{
    if (!monitor_running::loop()) {
        if (qel_jox::flag_stop_fs_notifier_and_ipc.enabled() && g_ipc) {
            g_ipc->stop_notifier();
            g_ipc->stop_ipc();
        }
        return false;
    }
    osx_event_loop();
    if (g_register_monitor.exchange(false))
        register_with_service();

    const mirn::global_lock lock;
    const bool show_tray = monitor_running::show_tray;
    std::vector<std::string> keys;
    for (const auto &entry : g_processes)
        keys.push_back(entry.first);
    for (const std::string &key : keys) {
        auto found = g_processes.find(key);
        if (found == g_processes.end())
            continue;
        mirn::refc_obj<process_starter> starter = found->second;
        if (starter->done()) {
            g_processes.erase(found);
            if (starter->name == "tray")
                continue;
            std::string message;
            if (starter->name.rfind("tray_", 0) == 0) {
                starter->name = starter->name.substr(5);
                if (starter->exit_code() != 1)
                    message = k_refused_message;
            }
            osx_event_loop();
            starter->send_stopped(message);
        } else if (starter->name.rfind("tray_", 0) == 0) {
            starter->tick();
        }
    }
    auto tray = g_processes.find("tray");
    if (tray == g_processes.end()) {
        if (show_tray && g_current_session != 0) {
            mirn::refc_obj<process_starter> started = run_tray({});
            if (!started->done()) {
                g_processes["tray"] = started;
                g_register_monitor = true;
            }
        }
    } else if (!show_tray) {
        monitor_log().fmt_verbose("stopping tray - changed configuration");
        tray->second->terminate();
    }
    return true;
}

void monitor_stop_processes()
{
    osx_event_loop();
    monitor_log().fmt_verbose("stopping processes");
    const mirn::global_lock lock;
    for (auto &[key, starter] : g_processes) {
        if (key == "tray") {
            try {
                starter->terminate();
            } catch (...) {
            }
        } else {
            monitor_log().fmt_verbose("skipping %1%", key);
        }
    }
}

void create_monitor_log(const std::string &path)
{
    // The runtime root is shared by every user: the base log would create
    // a missing file with the umask's mode, so it is made 0600 here first.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

int monitor_main(int argc, char **argv)
{
    (void)argv;
    mirn::limit_debug_dumps();
    g_monitor_library = new mirn::init(nullptr);
    mirn::enable_debug_dump();
    try {
        mirn::change_current_dir(jox_utils::get_path(""));
    } catch (...) {
    }
    g_current_session = int(::geteuid());
    g_monitor_thread = int(::getpid());
    try {
        install_quit_handler(&quit_handler);
    } catch (...) {
        mirn::fmt_dbg("main").fmt_verbose("WARNING: %1%", std::string("no quit event handler"));
    }
    const std::string log_file = "jox_monitor_" + std::to_string(g_current_session) + ".out";
    create_monitor_log(log_file);
    mirn::errlog::set_log_file(log_file);
    mirn::errlog::set_cut_size(0x80000);
    if (argc > 1)
        return 0;
    // Started by the user's own service manager, the monitor may not have
    // been told its login's display: it takes it from the login itself,
    // waiting for one when the user has none yet (a manager started by a
    // remote login); one it cannot learn of leaves no desktop to serve.
    if (!platform::launchd::adopt_session_environment(true).empty() && mirn::system_root().empty()) {
        mirn::errlog::wait_for_flush();
        return 0;
    }

    monitor_running::running = true;
    {
        const mirn::global_lock lock;
        monitor_running::show_tray = false;
    }
    mirn::on_terminate(&terminate_signal, nullptr);
    monitor_log().fmt_verbose("monitor started %1%", (long long)g_current_session);
    if (jox_utils::request_monitor_register((unsigned long)g_current_session)) {
        monitor_log().fmt_verbose("monitor already running");
        mirn::errlog::wait_for_flush();
        mirn::silent_terminate(false);
    }
    try {
        g_ipc = mirn::ipc::create<monitor_ipc_handler>(jox_utils::monitor_pipe_name((unsigned long)g_current_session))
                    .release();
    } catch (const mirn::exception &e) {
        monitor_log().fmt_verbose("cannot create the monitor endpoint: %1%", e.description());
        mirn::errlog::wait_for_flush();
        return 1;
    }
    register_with_service();
    monitor_log().fmt_verbose("running ...");
    while (monitor_loop_pass())
        std::this_thread::sleep_for(std::chrono::seconds(1));
    monitor_stop_processes();
    monitor_log().fmt_verbose("done");
    mirn::errlog::wait_for_flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    mirn::silent_terminate(false);
}
