#pragma once
// Jobs in another user's own launchd (macOS before 10.10): a one-shot job
// whose program arguments are a command, submitted over the user's launchd
// socket "<launchd folder>/sock" in launchd's message format, and removed
// again.
//
// Runs on the caller's thread. The effective uid changes only on the
// calling thread (the raw per-thread system call, never the libc wrapper
// that switches every thread), from socket creation to the end of the
// connect, and is back at 0 on every path out. Sends and receives give up
// after 10 s; a reply claiming more than 1 MiB ends the request before it
// is buffered. Byte buffers are std::string.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace osx {

// One node of a message: a 24-byte head of three little-endian 64-bit
// words, then the data its type needs.
struct launch_data {
    enum : uint64_t { dictionary = 1, array = 2, boolean = 6, string = 7, error = 9 };
    uint64_t type = 0, first = 0, second = 0;

    static std::string add(uint64_t type, uint64_t first, uint64_t second);
    static std::string add_string(const std::string &text);
    // A complete array (type 2) or dictionary (type 1) of the given nodes.
    static std::string add_vect(const std::vector<std::string> &nodes, uint64_t type);
    // A dictionary, its keys in ascending byte order.
    static std::string add_dict(const std::map<std::string, std::string> &entries);
    // Fills the head from the buffer's first 24 bytes and removes them;
    // throws (function "pop") when it holds fewer.
    void pop(std::string &buffer);
};

extern const char launchd_job_label[]; // "tevrin.jobsubmit"
constexpr uint64_t launchd_magic = 0xD2FEA02366B39A41ull;
constexpr size_t launchd_reply_limit = size_t(1) << 20;
constexpr size_t launchd_path_limit = 103;

// The request payloads and a whole message (header + payload).
std::string launchd_remove_request();
std::string launchd_submit_request(const std::vector<std::string> &command);
std::string launchd_message(const std::string &payload);

// Runs `command` in the launchd of user `uid` (low 32 bits): remove, submit,
// remove. Never throws for protocol or socket failures; a user without a
// launchd folder of their own (a real 0700 directory of theirs) logs
// "session not found".
void launchd_exec(uint64_t uid, const std::vector<std::string> &command);
// One request; throws unless the reply's first node is an error number.
void launchd_call(uint32_t uid, const std::string &socket_path, const std::string &payload);
// The socket exchange; returns the reply payload, throws on any failure.
std::string send_to_sock(uint32_t uid, const std::string &socket_path, const std::string &payload);

} // namespace osx
