#pragma once
// platform::power assertions: the stand-in of IOKit's power assertions, by
// which a process keeps the computer from idle sleep while it needs it.
//
// Linux desktops have no process-wide equivalent the application could
// hold without a session bus, so assertions are recorded in the process:
// each created one is held until released, and every call is recorded in
// order. While <system root>/fake/power_assertion.refuse exists, creation
// fails (a system that refuses the assertion). Any thread may call.
#include <cstdint>
#include <string>
#include <vector>

namespace platform::power {

constexpr int assertion_level_on = 255;

// 0 and the new assertion's id, or a non-zero status.
int create_assertion(const std::string &type, int level, const std::string &name, uint32_t &id);
// 0, or a non-zero status for an id not held.
int release_assertion(uint32_t id);

// The assertions held now.
int held_assertions();
// "create <type> <level> <name> <id>", "create <type> ... refused",
// "release <id>", in call order.
std::vector<std::string> recorded_assertion_calls();

} // namespace platform::power
