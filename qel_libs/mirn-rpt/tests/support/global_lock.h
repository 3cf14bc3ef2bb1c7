#pragma once
// The library's global lock, made while the test program starts, so that
// the adapters and filters under test find it when they take it.
#include <mirn-rpt/core/lock.h>

namespace mirn_test {

inline const bool global_lock_ready = (mirn::init_mirnlock(), true);

} // namespace mirn_test
