#pragma once
// The local time zone's name, as the service reports it to the server.
#include <string>

namespace mirn {

// Start-up hook of the time-zone helpers; nothing to prepare here.
void tztime_sys_init();

namespace tztime {
// The abbreviation of the local zone now (localtime_r's zone field, which
// follows TZ). When the system gives none: "" if quiet, else
// mirn::exception "current_system_timezone".
std::string current_system_timezone(bool quiet);
} // namespace tztime

} // namespace mirn
