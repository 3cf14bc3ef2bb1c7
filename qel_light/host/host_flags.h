#pragma once
// The session host's feature flags. Each is named by its dated description;
// where the product's flag table carries the same row the registry turns it
// on, otherwise its default holds.
#include <mirn-rpt/core/flag.h>

namespace qel_light::host {

extern flag::item flag_resume_streaming;
extern flag::item flag_no_obsolete_restart;
extern flag::item flag_port_forward_plugin;
extern flag::item flag_lock_on_session_end;
extern flag::item flag_hide_gui_in_headless;
extern flag::item flag_no_rsess_on_pf;
extern flag::item flag_no_rattach_on_jox;

} // namespace qel_light::host
