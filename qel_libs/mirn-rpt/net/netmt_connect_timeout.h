#pragma once
// Connect time-outs: a connect sink placed in front of the caller's that
// reports "connection timeout" itself when no outcome came in time.
//
// Contract:
// - The caller's sink gets exactly one outcome: whichever of the
//   connector's failed()/connected() and the timer comes first (an atomic
//   counter arbitrates, so the timer and the connector may race on any
//   threads). A connection that arrives later is disconnected; a later
//   failure is ignored. The timer runs on the given executor and is
//   cancelled by the first outcome.
// - Plain form: armed at creation. Staged form: armed only when the lower
//   stage connects (wrap() of the frontend), so the time bounds the later
//   stage alone; a failed lower stage reports on without ever arming. When
//   the time runs out the lower stage's connection is disconnected too, so a
//   later stage whose peer never answers keeps no socket open.
// - The time-out sink drops the caller's sink once it has passed an outcome
//   on. obj_tag() answers the caller's sink's tag while it is held; with the
//   "copy obj_tag string" flag on, a copy taken at creation (also after).
#include "netmt_transport.h"

namespace mirn {

refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout(const executor &timer_executor,
                                                            const refc_obj<i_netmt_connect_sink> &sink,
                                                            long long milliseconds);

// The time-out sink, not yet armed, and in frontend the object whose wrap()
// makes the lower stage's sink that arms it.
refc_obj<i_netmt_connect_sink> create_netmt_connect_timeout_wrapped(refc_obj<i_netmt_connect_sink_frontend> &frontend,
                                                                    const executor &timer_executor,
                                                                    const refc_obj<i_netmt_connect_sink> &sink,
                                                                    long long milliseconds);

} // namespace mirn
