#pragma once
// The helper's session agent ("--service-agent"): launchd runs one in every
// graphical session, as the session's user. It connects to the root
// service's agent registry (again 2 s after a failed attempt, and after a
// lost connection once the programs it started have ended), reports
// whether its session is on the console, runs the programs the registry
// asks for as its user and reports each one's pid, output (chunks of at
// most 8192 bytes) and exit code (minus the signal when killed, -1 when
// it outlived its output by 5 s and was killed). Session-bound programs
// are killed (through their process handles) when the session leaves the
// console or the computer powers off.
//
// Only a registry run by root is served; the launcher's test variant also
// accepts one of the agent's own user (accept_own_uid).
namespace daemon_impl {

int agent_main();
void agent_accepts_own_uid(bool on);

} // namespace daemon_impl
