/*
 * Carries a connection from the version exchange to ClientInit and vets the message types that
 * follow. Each function reads one message from in and queues its reply on out. No state is kept
 * between calls, so the caller has to make them in protocol order for its role.
 */
#include "handshake.h"

#include <mirn-rpt/core/exception.h>

namespace kvsc::handshake {

bool server_read_client_version(stream_in &in, stream_out &out)
{
    protocol_version v;
    read_protocol_version(in, v);
    if (v.major < 0 || v.minor < 0)
        throw mirn::exception("invalid protocol string");
    // A count of one, then type 1, the list client_read_security_types parses.
    out.u8(1);
    out.u8(1);
    return v.major == 3 && v.minor == 9;
}

protocol_version client_read_server_version(stream_in &in, stream_out &out)
{
    protocol_version server;
    read_protocol_version(in, server);
    const protocol_version agreed = choose_client_version(server);
    write_protocol_version(out, agreed);
    return agreed;
}

void client_read_security_types(stream_in &in, stream_out &out)
{
    const uint8_t count = in.u8();
    if (count == 0)
        throw mirn::exception("no auth scheme");
    // The whole list must be present before it is scanned, because in.pos is indexed directly.
    in.ensure(count);
    bool none = false;
    for (uint8_t i = 0; i < count; ++i)
        none = none || in.pos[i] == 1;
    in.pos += count;
    if (!none)
        throw mirn::exception("unsupported auth scheme");
    out.u8(1);
}

void server_read_security_type(stream_in &in, stream_out &out)
{
    const uint8_t type = in.u8();
    if (type == 1) {
        write_u32(out, 0);
        return;
    }
    // The refusal is written before the throw, so it is already in out when the caller handles the
    // exception.
    write_u32(out, 1);
    write_string(out, "invalid authentication type!");
    throw mirn::exception("invalid authentication string");
}

void client_read_auth_result(stream_in &in, stream_out &out)
{
    if (read_u32(in) != 0)
        throw mirn::exception("invalid authResult");
    out.u8(1);
}

void check_client_message_type(uint8_t type)
{
    // Passes 0 and 2 to 6.
    if (type > 6 || type == 1)
        throw mirn::exception("unsupported message type");
}

void check_server_message_type(uint8_t type)
{
    switch (type) {
    case 0: case 1: case 2: case 3: case 12: case 15: case 16:
        return;
    default:
        throw mirn::exception("unknown message");
    }
}

} // namespace kvsc::handshake
