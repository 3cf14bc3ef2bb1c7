#include "host_flags.h"

namespace qel_light::host {

flag::item flag_resume_streaming("2017-11-10 enable resume streaming in Qel Light Fast", false);
flag::item flag_no_obsolete_restart("2017-11-17 remove obsolete code from restart and resume", false);
flag::item flag_port_forward_plugin("2017-11-27 register port forward plugin", false);
flag::item flag_lock_on_session_end("2017-12-13 lock computer on session end", false);
flag::item flag_hide_gui_in_headless("2017-12-28 hide gui in headless", false);
flag::item flag_no_rsess_on_pf("2018-08-30 disable rsess on pf sessions", false);
flag::item flag_no_rattach_on_jox("2019-01-11 disable rattach on jox sessions", false);

} // namespace qel_light::host
