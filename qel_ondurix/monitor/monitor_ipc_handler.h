#pragma once
// monitor_ipc_handler: the session monitor's endpoint
// "qel_ondurix_monitor_<uid>" and its watch on the runtime status
// directory, through which it learns the service's show_tray setting.
//
// Only root (the service) and the monitor's own user may connect: "start"
// runs a command line as this user. Commands run on the IPC thread, one at
// a time; a command's failure is logged and answered with an empty reply.
// The tray status is read once on construction (caller's thread) and then
// on the notifier's thread after every change in the status directory.
#include <mirn-rpt/data/fs_notifier.h>
#include <mirn-rpt/data/ipc.h>

#include <mutex>
#include <string>

class monitor_ipc_handler : public mirn::ipc, public mirn::fs_notifier {
public:
    // Throws the base library's system error when the endpoint cannot be
    // made.
    explicit monitor_ipc_handler(const std::string &name);
    ~monitor_ipc_handler() override;

    std::string commandReceived(const std::string &request) override;
    void changed(const std::string &key) override;

    // Re-reads the tray-status file and applies it when its bytes changed.
    void update_tray_status();

private:
    std::string handle(std::string &request);

    std::string m_status_path;
    // The constructor's read and the notifier's may overlap.
    std::mutex m_status_mutex;
    std::string m_last_status;
};

// The tray-status file as the service wrote it: its bytes when it is a
// regular file owned by root, else false (every user may write into the
// status directory).
bool read_tray_status(const std::string &path, std::string &bytes);
