#pragma once
// Saved HTTP-proxy credentials for the automatic transport: answers only
// from what was saved for a proxy's realm ("host:port") and never asks
// anybody. The keychain service "AutoTransport HTTP proxy passwords" comes
// first, then the settings domain ("Tevrin", same name) that older
// installations left plain-text records in; that domain is only read.
// A record is the hex text of a packet [remember (bool), user, password].
//
// Any thread may call; one process-wide recursive lock serialises lookups
// and the two callbacks run under it on the caller's thread. Passwords never
// reach a log line (the log names the realm and the user only).
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/relay/rpt_httpt_password.h>

#include <string>

struct http_authentication_dialog_data {
    std::string user;
    std::string password;
    // The credentials were saved for reuse (true when nothing was found).
    bool remember = true;
};

// False when credentials were handed to the two functions; true when the
// user would have to be asked (nothing saved, not to be reused, or
// show_dialog non-zero because the last ones were refused).
bool http_authentication_show_dialog(http_authentication_dialog_data &record, int show_dialog, const char *realm,
                                     void (*user_fn)(void *, const char *), void *user_ctx,
                                     void (*password_fn)(void *, const char *), void *password_ctx);

// The provider's entry point: true when credentials were handed over.
bool http_auth_cache_only(void *unused, int show_dialog, const char *realm, void (*user_fn)(void *, const char *),
                          void *user_ctx, void (*password_fn)(void *, const char *), void *password_ctx);

namespace QtUtils {

// The transport's credentials provider over http_auth_cache_only; ask()
// throws mirn::exception "http_auth_cache_only" when nothing may be handed
// over, so refused credentials are never sent twice.
mirn::object<mirn::httpt_password> saved_proxy_credentials();

} // namespace QtUtils
