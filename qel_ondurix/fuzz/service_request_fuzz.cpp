// libFuzzer target: the requests of the service endpoint "qel_ondurix",
// which every local user reaches, through the handler and the monitor
// launcher's reading of a "stopped" report. Any bytes get the empty reply,
// never a crash; only "message" and "stopped" reach the event receiver.
#include <qel_ondurix/service/jox_svc_mon_osx.h>
#include <qel_ondurix/service/service_ipc_handler.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

char g_root[] = "/tmp/service-request-fuzz-XXXXXX";

// At exit the folder goes; the handler is kept for the process.
void remove_root()
{
    const std::string root = g_root;
    ::unlink((root + "/tmp/qel_ondurix.ipc").c_str());
    ::rmdir((root + "/tmp").c_str());
    ::rmdir(root.c_str());
}

// Made once, not serving: its socket binds under a private system root,
// and the requests are handed to it here.
jox_service::service_ipc_handler &handler()
{
    static jox_service::service_ipc_handler *h = [] {
        QEL_FUZZ_CHECK(::mkdtemp(g_root) != nullptr);
        std::atexit(remove_root);
        ::setenv("QEL_SYSTEM_ROOT", g_root, 1);
        QEL_FUZZ_CHECK(::mkdir((std::string(g_root) + "/tmp").c_str(), 0700) == 0);
        auto &r = jox_service::service_ipc_handler::receivers();
        r.monitor = [](long) {};
        r.event = [](long session, const std::string &command, const std::string &rest) {
            QEL_FUZZ_CHECK(command == "message" || command == "stopped");
            jox_service::JOXMonitor::checkEvent(session, command, rest);
        };
        return new jox_service::service_ipc_handler(jox_service::service_ipc_handler::seams{});
    }();
    return *h;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65536)
        return 0;
    QEL_FUZZ_CHECK(handler().commandReceived(std::string(reinterpret_cast<const char *>(data), size)).empty());
    return 0;
}
