// libFuzzer target: the requests of the service endpoint "qel_ondurix",
// which every local user reaches, through the handler and the monitor
// launcher's reading of a "stopped" report. Any bytes get the empty reply,
// never a crash; only "message" and "stopped" reach the event receiver.
#include <qel_ondurix/service/jox_svc_mon_osx.h>
#include <qel_ondurix/service/service_ipc_handler.h>

#include <mirn-rpt/core/exception.h>

#include "fuzz_temp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

// Made once, not serving: its socket binds under a private system root,
// and the requests are handed to it here.
jox_service::service_ipc_handler &handler()
{
    static jox_service::service_ipc_handler *h = [] {
        // The folder goes at exit; the handler is kept for the process.
        const std::string root = qel_fuzz::make_temp_folder("service-request-fuzz");
        ::setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        QEL_FUZZ_CHECK(::mkdir((root + "/tmp").c_str(), 0700) == 0);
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
