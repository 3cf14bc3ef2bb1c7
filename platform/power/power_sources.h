#pragma once
// platform::power: the computer's power sources, as the system's power-source
// list describes them (a battery per entry, the keys of its description).
//
// Backed by <system root>/sys/class/power_supply: every supply of type
// "Battery" is one source (in name order); the supplies of type "Mains" say
// whether external power is there. A missing folder is a computer without
// batteries (an empty list); a folder that cannot be read is no information
// at all. Reads afresh on each call; any thread may call.
#include <optional>
#include <string>
#include <vector>

namespace platform::power {

// One source's description; a member is empty when the system does not say.
struct source_description {
    std::optional<bool> is_present;              // "Is Present"
    std::optional<long long> current_capacity;   // "Current Capacity"
    std::optional<long long> max_capacity;       // "Max Capacity"
    std::optional<std::string> power_source_state; // "Power Source State": "AC Power" or "Battery Power"
    std::optional<bool> is_charging;             // "Is Charging"
};

struct sources {
    bool info = false; // false: no power-source information at all
    bool list = false; // false: no list of sources
    // An empty entry is a source whose description cannot be had.
    std::vector<std::optional<source_description>> entries;
};

sources copy_power_sources();

} // namespace platform::power
