#pragma once
// Tokens: a string map as one line of printable text ("z", then Base64 of a
// zlib stream of the packed map), in a plain form and a URL-safe one
// ("+" "/" "=" become "." "_" "-"), and read back. Share information: the
// three fields a file share describes itself with inside a packet.
//
// A token is outside input: decoding never throws, inflates at most
// token_max_inflated bytes and reads at most token_max_entries entries; a
// damaged token gives the entries read before the damage.
#include <mirn-rpt/core/netbuf.h>

#include <cstddef>
#include <map>
#include <string>

namespace jox {

using string_map = std::map<std::string, std::string>;

inline constexpr std::size_t token_max_inflated = 1u << 20;
inline constexpr std::size_t token_max_entries = 4096;

std::string encode_token_data(const string_map &data);
std::string encode_token_data_url(const string_map &data);
string_map decode_token_data(const std::string &token);

namespace share {
enum access { read_only = 0, drop = 1, full = 2 };
enum auth { anonymous = 0, by_grant = 1, by_password = 2 };
// Pushes, for a reader in this order: anonymous (bool), the access word
// ("ro", "drop", "full"), the name (left out when empty).
void push_share_info(mirn::netbuf &packet, access a, auth how, const std::string &name);
} // namespace share

} // namespace jox
