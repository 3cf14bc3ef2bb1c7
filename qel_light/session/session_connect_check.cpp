// The start-up check of whether there is a session to connect.
#include "session.h"

#include <mirn-rpt/core/fmt.h>

namespace qel_light {

bool session::connect_check(std::string *holder)
{
    (void)holder; // only a restore from a connect file waits for a lock
    const std::vector<std::string> args = m_config->get_vector("app_args");
    log(mirn::format("checking %1% arguments for connect", args.size()));
    // The last argument is never taken as an option: it has no value.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg.rfind("--connect", 0) != 0)
            continue;
        if (arg == "--connect") {
            m_config->set("session_params.code", args[i + 1]);
            ++i;
        } else if (arg == "--connect-restore") {
            ++i;
            log(mirn::format("checking %1%", args[i]));
            log("restoring a session from a connect file is not available");
        }
    }
    return !m_config->get_map("connect_params").empty() && !m_config->get_map("session_params").empty();
}

} // namespace qel_light
