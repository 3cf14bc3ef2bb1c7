#include <mirn-rpt/app/tztime.h>

#include <mirn-rpt/core/exception.h>

#include <ctime>

namespace mirn {

void tztime_sys_init() {}

std::string tztime::current_system_timezone(bool quiet)
{
    const time_t now = ::time(nullptr);
    tm local{};
    // localtime_r need not read TZ again; tzset makes a changed TZ count.
    ::tzset();
    if (::localtime_r(&now, &local) && local.tm_zone && *local.tm_zone)
        return local.tm_zone;
    if (quiet)
        return "";
    throw exception::function("current_system_timezone");
}

} // namespace mirn
