#pragma once
// The opening steps of a connection for both roles, each one restartable
// message (incomplete leaves it to be read again). Failures are
// mirn::exceptions with the protocol's texts; the caller ends the connection.
#include "wire.h"

namespace kvsc::handshake {

// Server: reads the client's version and answers one security type (None).
// Returns whether compact mode is on (the client said 3.9).
// "invalid protocol string" when a field does not parse.
bool server_read_client_version(stream_in &in, stream_out &out);
// Viewer: reads the server's version and answers the agreed one.
protocol_version client_read_server_version(stream_in &in, stream_out &out);
// Viewer: reads the security types and chooses None.
// "no auth scheme", "unsupported auth scheme".
void client_read_security_types(stream_in &in, stream_out &out);
// Server: reads the chosen type; None gets result 0, anything else result 1,
// the reason and "invalid authentication string".
void server_read_security_type(stream_in &in, stream_out &out);
// Viewer: reads the result and sends ClientInit (shared). "invalid authResult".
void client_read_auth_result(stream_in &in, stream_out &out);

// Message types outside the protocol: "unsupported message type" (from a
// viewer), "unknown message" (from a server).
void check_client_message_type(uint8_t type);
void check_server_message_type(uint8_t type);

} // namespace kvsc::handshake
