#pragma once
// restart_gui: starts the session's external GUI dialog and keeps it
// running: each round polls the dialog every 3 s and starts it again 2 s
// after it exited, for as long as the process's IPC server exists. Rounds
// run on the scheduler pool, one at a time per chain; each holds the object.
// A dialog that cannot be started is logged once and not retried.
#include <mirn-rpt/data/process.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qel_light::host {

class restart_gui : public std::enable_shared_from_this<restart_gui> {
public:
    // Runs `task` once `delay_ms` from now; tests replace it.
    using scheduler = std::function<void(int64_t delay_ms, std::function<void()> task)>;

    restart_gui(std::string program, std::vector<std::string> args, scheduler schedule = {});
    void run(int unused);

    static scheduler default_scheduler();

private:
    std::string m_program;
    std::vector<std::string> m_args;
    std::shared_ptr<mirn::process> m_process;
    scheduler m_schedule;
};

} // namespace qel_light::host
