#pragma once
// The clock of the overview window's weekly upgrade check: Unix time in
// seconds. Tests put a clock of their own here; production reads the
// system's.
#include <cstdint>
#include <functional>

namespace qel_jox {

std::function<int64_t()> &overview_clock();
void reset_overview_clock();

} // namespace qel_jox
