#pragma once
// platform::power assertions: the stand-in of IOKit's power assertions, by
// which a process keeps the computer from idle sleep while it needs it.
//
// Backends:
// - The login manager (platform::logind::bus_in_use(): always on a real
//   machine, under a system root only on a test's private bus): each
//   assertion holds one inhibitor lock on "sleep:idle", mode "block", who
//   the owner name (set_assertion_owner; the program's name until then),
//   why the assertion's name. Release closes it; so does the process's end.
//   No bus or a refusal: creation fails, and one log line says why.
// - Otherwise (a test's system root without a bus) the assertions are only
//   recorded in the process; while <system root>/fake/power_assertion.refuse
//   exists, creation fails (a system that refuses the assertion).
// Under a system root (tests) both record every call in order. Any thread
// may call, and so may static destructors at the process's end.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::power {

constexpr int assertion_level_on = 255;

// 0 and the new assertion's id, or a non-zero status.
int create_assertion(const std::string &type, int level, const std::string &name, uint32_t &id);
// 0, or a non-zero status for an id not held.
int release_assertion(uint32_t id);

// Who holds the inhibitor locks, as the login manager lists them.
void set_assertion_owner(const std::string &who);

// The assertions held now.
int held_assertions();
// "create <type> <level> <name> <id>", "create <type> ... refused",
// "release <id>", in call order.
std::vector<std::string> recorded_assertion_calls();

} // namespace platform::power
