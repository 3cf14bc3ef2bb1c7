#pragma once
// The application's version strings, constant for a build.
namespace qel_jox {

const char *jox_version();       // "4.4.1823.32"
const char *jox_release_date();  // "2019-01-22"
// The version of the translation data format.
const char *jox_trans_version(); // "2"
// Repository, 40-digit commit id, branch, build project, "mac", build plan
// key with build number: six fields separated by single blanks.
const char *jox_build_command();
// The compiler's date of this build ("Dec 17 2026"), one value for every
// caller whatever day each of them was compiled.
const char *jox_build_date();

} // namespace qel_jox
