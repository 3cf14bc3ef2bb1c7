// libFuzzer target: the requests of the session monitor's endpoint, which
// the service sends ("register", "kill", "blank", "quit", "lock", "ping",
// "start" with its command line, name, flag and options). Any bytes get a
// reply of "", "ok" or nothing at worst, never a crash.
//
// "start" runs the command line it carries, so this program can start no
// program at all: a filter refuses every execve (EPERM) before the first
// input, the screen counts as locked (real uid 0) and the system bus is a
// path where none listens.
#include <qel_ondurix/monitor/monitor_ipc_handler.h>
#include <qel_ondurix/monitor/monitor_state.h>
#include <qel_ondurix/monitor/process_starter.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/init.h>

#include "fuzz_temp.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace {

void refuse_every_exec()
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    QEL_FUZZ_CHECK(::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0);
    QEL_FUZZ_CHECK(::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0);
}

uid_t as_root() { return 0; }

// The library, kept for the life of the process (a global the compiler
// keeps, so the leak check sees it held).
mirn::init *volatile g_library = nullptr;

// Made once under a private system root, its folder watch stopped.
monitor_ipc_handler &handler()
{
    static monitor_ipc_handler *made = [] {
        refuse_every_exec();
        g_library = new mirn::init(nullptr);
        const std::string root = qel_fuzz::make_temp_folder("monitor-request-fuzz");
        for (const char *d : {"/tmp", "/Library/QelRuntime/status", "/install/Qel Ondurix"})
            std::filesystem::create_directories(root + d);
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + root + "/no-bus").c_str(), 1);
        jox_utils::set_path_install(root + "/install/Qel Ondurix");
        monitor_running::real_uid = &as_root;
        auto *h = new monitor_ipc_handler("monitor_request_fuzz");
        h->stop_notifier();
        return h;
    }();
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string reply = handler().commandReceived(std::string(reinterpret_cast<const char *>(data), size));
    QEL_FUZZ_CHECK(reply.empty() || reply == "ok");
    {
        const mirn::global_lock lock;
        g_processes.clear();
    }
    monitor_running::running = true;
    return 0;
}
