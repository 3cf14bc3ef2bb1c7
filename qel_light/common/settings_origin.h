#pragma once
// plugin_abi::settings_origin: where a setting's value lives. -1 means any
// origin (a read searches, a write or erase takes the default write origin);
// 0 to 8 name one origin; every other value is refused.
#include <cstdint>

namespace plugin_abi {

using settings_origin = int32_t;

constexpr settings_origin settings_origin_any = -1;
constexpr settings_origin settings_origin_count = 9;

} // namespace plugin_abi
