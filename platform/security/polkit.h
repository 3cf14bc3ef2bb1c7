#pragma once
// platform::security polkit: asks the polkit authority on the system bus
// whether this process may take one of the product's own actions (the
// .policy file the remote-access component installs), with the
// administrator's password asked through the session's authentication
// agent when the action wants one.
//
// Guarantees:
// - Under a system root (QEL_SYSTEM_ROOT) the bus is used only when
//   DBUS_SYSTEM_BUS_ADDRESS names one (a test's private bus).
// - The subject is this process (pid with its start time, and its uid), so
//   the agent of the caller's own session asks.
// - One call opens its own connection and closes it before it returns; any
//   thread may call. An interactive check waits for the administrator up to
//   interactive_timeout_ms; no authority, no bus or no answer is `absent`,
//   never an exception.
#include <string>

namespace platform::security {

// The product's actions (com.qelondurix.ondurix.policy).
constexpr const char *polkit_admin_action = "com.qelondurix.ondurix.admin";
constexpr const char *polkit_run_action = "com.qelondurix.ondurix.run";
constexpr int interactive_timeout_ms = 120 * 1000;

enum class polkit_answer { authorized, refused, absent };

// Checks `action`; with `interactive` the agent may ask the user.
polkit_answer polkit_check(const std::string &action, bool interactive);

// True when a polkit authority answers on the system bus.
bool polkit_available();

} // namespace platform::security
