#pragma once
// Answers to HTTP authentication challenges (Basic and Digest; NTLM is in
// ntlm.h): the challenges of a 401/407 response are read into a map, and the
// credentials for the next request are written into its header.
//
// The credentials field carries the password (Basic) or a digest of it:
// callers must never log it. Pure functions, any thread.
#include <map>
#include <string>

#include <mirn-rpt/data/http.h>

namespace xnet {

// scheme in lower case -> parameter name in lower case -> value.
using http_challenges = std::map<std::string, std::map<std::string, std::string>>;

std::string get_field_authenticate(bool proxy);
std::string get_field_authorization(bool proxy);

// Throws "/xnet/http_auth/parse:Parse error" for a malformed parameter list.
http_challenges get_http_auth(const xstd::http &response, bool proxy);

// Throws "/xnet/set_basic_auth:Username cannot contain ':'".
void set_basic_auth(xstd::http &request, bool proxy, const std::string &user, const std::string &password);

bool can_digest_auth(const std::map<std::string, std::string> &challenge, bool allow_auth_int);
// Throws "/xnet/set_digest_auth:..." for a user with a double quote or a
// challenge that cannot be answered. The client nonce is 16 random bytes in
// hex unless the caller gives one (for reproducible answers).
void set_digest_auth(xstd::http &request, bool proxy, const std::map<std::string, std::string> &challenge,
                     const std::string &user, const std::string &password, bool allow_auth_int,
                     const std::string &body, const std::string *client_nonce = nullptr);

std::string digest_ha1(const std::string &user, const std::string &realm, const std::string &password,
                       bool session, const std::string &nonce, const std::string &client_nonce);
std::string digest_ha2(const std::string &method, const std::string &uri, bool integrity,
                       const std::string &body_hash);
std::string digest_response(const std::string &ha1, const std::string &ha2, const std::string &nonce,
                            const std::string &qop, const std::string &nonce_count,
                            const std::string &client_nonce);

} // namespace xnet
