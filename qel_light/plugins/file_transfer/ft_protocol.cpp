/*
 * Builds and reads messages as a stack: a push adds at the end and a pop takes from the end, so a
 * reader takes fields in the reverse of the order in which they were pushed. Frames therefore
 * carry the type last, and optional fields lie deepest, where a reader finds them by testing
 * whether anything is left. The text helpers below prepare identifiers, paths and names that the
 * transfer code uses in keys and on disk.
 */
#include "ft_protocol.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/crypto_random.h>

#include <cstring>

namespace ft_impl {

namespace {

// Indexed by the code itself: 22 entries for 0 to 21, which the range test in reason_code must
// match.
const char *const k_reason_texts[] = {
    "ok", "Invalid message was received.", "User aborted operation.", "eot", "Unable to create file.",
    "Unable to read file.", "Unable to create directory.", "File Transfer is disabled.", "notransfer", "allfull",
    "Unable to write file.", "invalid_md5", "12", "13", "14", "15", "16", "17", "18", "19", "skip_file", "get_md5",
};

// How a command message ends: the string "ioctl" and its length.
const char k_ioctl_tail[] = "ioctl\x05\x01";

bool ends_as_command(const mirn::netbuf &m)
{
    // The array's size counts the terminating zero, so 8 less 1 leaves the 7 bytes that are
    // compared.
    const int n = int(sizeof k_ioctl_tail) - 1;
    if (m.size() < n)
        return false;
    return mirn::netbuf(m, m.size() - n, n).to_string() == std::string(k_ioctl_tail, size_t(n));
}

} // namespace

std::string reason_code(long code)
{
    if (code < 0 || code > 21)
        return "na";
    return k_reason_texts[code];
}

void push_frame(mirn::netbuf &m, const std::string &id, long type)
{
    mirn_packet<std::string>::push(m, id);
    mirn_packet<long>::push(m, type);
}

mirn::netbuf command_message(const std::string &name)
{
    mirn::netbuf m;
    mirn_packet<std::string>::push(m, name);
    mirn_packet<std::string>::push(m, std::string("ioctl"));
    return m;
}

mirn::netbuf ack_message(const std::string &id, long code, std::optional<uint64_t> payload)
{
    mirn::netbuf m;
    // Pushed before the code so that it is popped after it; a reader that finds the message empty
    // after the code knows there is no number.
    if (payload)
        mirn_packet<unsigned long long>::push(m, *payload);
    mirn_packet<long>::push(m, code);
    push_frame(m, id, msg_ack);
    return m;
}

transfer_frame pop_frame(const mirn::netbuf &message)
{
    // Tested first, because the tail of a command message could otherwise be popped as if it were
    // a type and an identifier.
    if (ends_as_command(message))
        throw mirn::exception("a command message");
    transfer_frame f;
    f.rest = message;
    mirn_packet<long>::pop(f.rest, f.type);
    mirn_packet<std::string>::pop(f.rest, f.id);
    return f;
}

command_frame pop_command(const mirn::netbuf &message)
{
    command_frame c;
    mirn::netbuf m = message;
    mirn_packet<std::string>::pop(m, c.command);
    if (c.command == "ioctl")
        mirn_packet<std::string>::pop(m, c.name);
    return c;
}

bool valid_identifier(const std::string &id)
{
    if (id.empty() || id.size() > 64)
        return false;
    for (char c : id)
        if (c < '0' || c > '9')
            return false;
    return true;
}

std::string make_identifier(int local_number)
{
    unsigned char bytes[8];
    xstd::crypto_random_bytes(bytes, int(sizeof bytes), true);
    uint64_t r = 0;
    for (unsigned char b : bytes)
        r = (r << 8) | b;
    // The two numbers are joined without a separator: local number 3 and random number 17 give
    // "317". At most 10 and 20 digits keep the result below the 64 that valid_identifier allows.
    return std::to_string(local_number) + std::to_string(r);
}

std::optional<std::string> checked_relative_path(const std::string &wire, std::string &why)
{
    std::string path = wire;
    // Done before the checks, so that "a\..\b" is seen as "a/../b" and refused for its ".." part.
    for (char &c : path)
        if (c == '\\')
            c = '/';
    if (path.empty()) {
        why = "empty path";
        return std::nullopt;
    }
    if (path.size() > 4096) {
        why = "path over 4096 bytes";
        return std::nullopt;
    }
    if (path[0] == '/') {
        why = "absolute path";
        return std::nullopt;
    }
    // Read as unsigned, since bytes above 127 of a UTF-8 name could be negative as plain char and
    // would then count as control bytes.
    for (unsigned char c : path)
        if (c < 32) {
            why = "control byte in path";
            return std::nullopt;
        }
    // The last part is checked as well: "a/" splits into "a" and an empty part and is refused.
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (part.empty() || part == "." || part == "..") {
            why = "empty, \".\" or \"..\" part";
            return std::nullopt;
        }
        if (part.size() > 255) {
            why = "part over 255 bytes";
            return std::nullopt;
        }
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return path;
}

std::string glob_escape(const std::string &path)
{
    std::string out;
    out.reserve(path.size());
    for (char c : path) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            out += '\\';
        out += c;
    }
    return out;
}

std::string numbered_name(const std::string &name, int k)
{
    if (k <= 1)
        return name;
    const size_t dot = name.rfind('.');
    // Only the last dot counts: k = 2 turns "a.tar.gz" into "a.tar(1).gz", "notes" into "notes(1)"
    // and ".conf" into "(1).conf".
    const size_t at = dot == std::string::npos ? name.size() : dot;
    return name.substr(0, at) + "(" + std::to_string(k - 1) + ")" + name.substr(at);
}

} // namespace ft_impl
