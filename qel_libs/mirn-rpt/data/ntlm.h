#pragma once
// NTLM (version 1) answers to a proxy's or server's NTLM challenge: the
// negotiate message (type 1) for the first request and the authenticate
// message (type 3) for the next request on the same connection, carrying
// the NTLM response, or the NTLM2 session response when the challenge offers
// it. An LM hash of the password is never sent.
//
// The credentials field must never be logged. No shared state; any thread.
#include <string>

#include <mirn-rpt/data/http.h>

namespace xnet {

// "NTLM " and the Base64 of the 32-byte type 1 message.
void set_ntlm_ff_auth1(xstd::http &request, bool proxy);
// Reads the type 2 message of the response's first authenticate value;
// throws "/xnet/set_ntlm_ff_auth3:No message type 2 response found" when that
// value is not "NTLM <base64>". A challenge that cannot be answered sets the
// field to "NTLM " alone. Texts are UTF-8.
void set_ntlm_ff_auth3(xstd::http &request, bool proxy, const xstd::http &response, const std::string &domain,
                       const std::string &user, const std::string &password);

// The messages themselves, with the workstation name and the NTLM2 client
// challenge (8 bytes; null for random bytes) given by the caller. The type 3
// message is empty when the challenge cannot be answered.
std::string ntlm_type1_message();
std::string ntlm_type3_message(const std::string &challenge, const std::string &domain, const std::string &user,
                               const std::string &password, const std::string &host,
                               const unsigned char *client_challenge = nullptr);
// DESL: an 8-byte value encrypted under the three DES keys spread from a
// 16-byte hash and five zero bytes; 24 bytes.
std::string ntlm_desl(const std::string &hash16, const std::string &value8);

} // namespace xnet
