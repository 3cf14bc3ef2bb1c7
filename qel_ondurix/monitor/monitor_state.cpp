#include "monitor_state.h"

#include "process_starter.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/timebase.h>

#include <unistd.h>

int g_current_session = -1;
int g_monitor_thread = 0;
std::atomic<bool> g_register_monitor{false};
std::map<std::string, mirn::refc_obj<process_starter>> g_processes;

const char *const k_service_ipc_name = "qel_ondurix";
const char *const k_refused_message = "Remote desktop connection was denied by remote user.";
const char *const k_start_failed_message = "Remote computer cannot start Qel Light Client.";

namespace monitor_running {

std::atomic<bool> running{false};
bool show_tray = false;
int64_t (*clock)() = &mirn::relative_time;
uid_t (*real_uid)() = &::getuid;

void on_monitor_terminate()
{
    mirn::fmt_dbg("jox_monitor").fmt_verbose("got quit command");
    running = false;
}

bool loop()
{
    return running;
}

void update_service(const std::string &content)
{
    const mirn::global_lock lock;
    show_tray = false;
    std::string record = content;
    try {
        mirn_packet<bool>::pop(record, show_tray);
    } catch (const mirn::exception &) {
        show_tray = false;
    }
}

} // namespace monitor_running
