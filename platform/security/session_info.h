#pragma once
// platform::security: the caller's security session (SessionGetInfo) and
// an administrator authorization (AuthorizationCreate with a right and a
// prompt), the stand-ins of the Security framework's session and
// authorization services.
//
// Linux has neither, so both answer from fixtures when a system root is
// set: "<root>/etc/security/session" holds "<id> <attribute bits>" in
// decimal, "<root>/etc/security/authorization" the status an authorization
// request gets (0 granted, -60006 the user cancelled). Without a system
// root the session is this process's audit session, with graphic access
// when its user is at the console and a terminal when its input is one;
// an authorization is the product's polkit action
// "com.qelondurix.ondurix.admin" (polkit.h), asked through the session's
// agent: 0 granted, -60005 refused, -60007 when no polkit authority
// answers (no interaction possible).
// Any thread may call; nothing is cached.
#include <cstdint>
#include <string>

namespace platform::security {

constexpr uint32_t session_has_graphic_access = 0x10;
constexpr uint32_t session_has_tty = 0x20;
constexpr int authorization_canceled = -60006;
constexpr int authorization_interaction_not_allowed = -60007;

struct session {
    uint32_t id = 0;
    uint32_t attributes = 0;
};

// 0 and the session, or a non-zero status (-60500, no such session).
int get_session_info(session &out);

// The status of asking for `right` with `prompt` shown to the user.
int create_authorization(const std::string &right, const std::string &prompt);

} // namespace platform::security
