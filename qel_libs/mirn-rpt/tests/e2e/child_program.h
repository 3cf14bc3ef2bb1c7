#pragma once
// The helper program (e2e_child.cpp) that the end-to-end tests start; its
// path comes from the build.
#include <string>

namespace e2e {

inline const std::string child = MIRN_E2E_CHILD;

} // namespace e2e
