#pragma once
// The login/logout message the detector sends to the daemon's own socket:
// category "log*", command "logi" (a user logged in) or "logo" (logged out),
// body = the name's length as an unsigned 64-bit integer (host order) and the
// name's bytes without a terminator; total length 32 + the name's length.
#include <cstdint>
#include <string>

class CYNX2LocalIOBuffer;

namespace CYNX2LoginMessage {

inline constexpr uint64_t kCategory = 0x6C6F672A; // "log*"
inline constexpr uint64_t kLogin = 0x6C6F6769;    // "logi"
inline constexpr uint64_t kLogout = 0x6C6F676F;   // "logo"

// "logi" with `name`, or "logo" with no name when `name` is empty.
void compose(CYNX2LocalIOBuffer &buffer, const std::string &name);

enum class Parsed {
    User,        // `name` holds the reported user (empty: a logout)
    OtherKind,   // not a login/logout message: skip it
    Malformed,   // the name length disagrees with the body: drop it
};
// The command field is not looked at: a non-empty name is a login.
Parsed parse(const CYNX2LocalIOBuffer &buffer, std::string &name);

} // namespace CYNX2LoginMessage
