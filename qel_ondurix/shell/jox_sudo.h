#pragma once
// jox_utils::sudo: runs a program again as root once the administrator
// agreed (platform::security authorization).
//
// - The administrator is asked once per process: after a granted request
//   later calls run the program without asking again; a refused request
//   is forgotten, so the next call asks again.
// - The program must be an absolute path (the resolved own executable,
//   never a name looked up on a PATH the caller controls); at most
//   max_words arguments are passed. Anything else, a refusal and a failed
//   start throw mirn::exception; nothing is cut or guessed.
// - Returns once the program is started; it runs on its own.
#include <string>
#include <vector>

namespace jox_utils {

constexpr size_t sudo_max_words = 19;

void sudo(const std::string &program, const std::vector<std::string> &args);

// Forgets the granted right (tests).
void sudo_forget_right();

} // namespace jox_utils
