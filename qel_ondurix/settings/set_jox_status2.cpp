/*
 * Calls the service update hook once from a detached thread; with no hook set, the run does
 * nothing.
 */
#include "set_jox_status2.h"

#include <qel_ondurix/shell/jox_main.h>

set_jox_status2::set_jox_status2() : mirn::thread(true, std::string(), 0) { detach(mirn::thread::normal); }

set_jox_status2::~set_jox_status2() = default;

void set_jox_status2::run()
{
    if (jox_main::hooks().service_update)
        jox_main::hooks().service_update(true);
}
