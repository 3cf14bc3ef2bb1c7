#include "session_flags.h"

namespace qel_light {

flag::item flag_simplify_state_transport("2018-04-06 simplify how session state transport is generated", false);
flag::item flag_rsess_rattach_refactor("2018-08-30 refactor support rsess rattach", false);
flag::item flag_check_loaded_plugins("2018-09-10 check loaded plugins also", false);
flag::item flag_delay_network_interfaces("2018-12-06 delay sending network interfaces", false);
flag::item flag_restart_resume_in_root("2017-11-10 move restart and resume from the desktop plugin to the session host",
                                       false);
flag::item flag_clear_on_connect_file_delete("2017-11-10 disable rnr when connect file is deleted ex", false);

} // namespace qel_light
