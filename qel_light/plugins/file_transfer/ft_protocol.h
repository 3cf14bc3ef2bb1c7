#pragma once
// The messages of the file transfer channel: the frame of a transfer
// message (type and identifier at its end), the command messages ("ioctl"),
// the reason codes and their texts, and the checks every received field
// passes before it is used (identifiers, relative paths from the peer).
//
// All functions are pure and may be called on any thread. Decoding never
// lets anything but mirn::exception escape.
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <optional>
#include <string>

namespace ft_impl {

enum message_type : long { msg_start = 0, msg_file = 1, msg_data = 2, msg_ack = 3, msg_option = 4, msg_md5 = 5 };

enum state_message : long {
    code_ok = 0,
    code_invalid = 1,
    code_aborted = 2,
    code_eot = 3,
    code_create_file = 4,
    code_read_file = 5,
    code_create_dir = 6,
    code_disabled = 7,
    code_notransfer = 8,
    code_allfull = 9,
    code_write_file = 10,
    code_invalid_md5 = 11,
    code_skip_file = 20,
    code_get_md5 = 21,
};

// The text of a reason code; "na" above 21 (and below 0).
std::string reason_code(long code);
// Codes that keep a transfer running.
inline bool keeps_running(long code) { return code == code_ok || code == code_skip_file || code == code_get_md5; }

// The largest uncompressed data block a peer may announce: 2048 reads of
// the largest read size.
inline constexpr int64_t k_max_block = int64_t(2048) * 16384;

// Frames a transfer message: the identifier, then the type.
void push_frame(mirn::netbuf &m, const std::string &id, long type);
mirn::netbuf command_message(const std::string &name);
mirn::netbuf ack_message(const std::string &id, long code, std::optional<uint64_t> payload = std::nullopt);

// A received message read as a transfer message: the type and identifier
// popped off, the rest left in `rest`. Throws mirn::exception when the frame
// cannot be popped (a command message among others).
struct transfer_frame {
    long type = -1;
    std::string id;
    mirn::netbuf rest;
};
transfer_frame pop_frame(const mirn::netbuf &message);

// A command message: "ioctl" and the name, or the bare command. Throws when
// nothing can be popped.
struct command_frame {
    std::string command;
    std::string name; // for "ioctl"
};
command_frame pop_command(const mirn::netbuf &message);

// 1 to 64 decimal digits.
bool valid_identifier(const std::string &id);
// A new identifier: the local number and a random 64-bit number, both in
// decimal.
std::string make_identifier(int local_number);

// The peer's relative path ("\" read as "/") when it may be joined below a
// destination: not empty, not absolute, at most 4096 bytes, every part
// neither empty, ".", ".." nor over 255 bytes, no byte below 32. Otherwise
// nothing, and `why` says what was wrong.
std::optional<std::string> checked_relative_path(const std::string &wire, std::string &why);

// The path with the glob characters (*, ?, [, \) escaped, so that it
// matches only itself.
std::string glob_escape(const std::string &path);

// The candidate name of a conflict: k = 1 the name itself, otherwise "(k-1)"
// inserted before the last "." (at the end without one).
std::string numbered_name(const std::string &name, int k);

} // namespace ft_impl
