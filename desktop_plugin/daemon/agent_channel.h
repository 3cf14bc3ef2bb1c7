#pragma once
// The channel between the helper's root service and its session agents:
// frames of a 32-bit little-endian length and that many bytes, each one
// mirn_packet message (fields pushed in the order below, read back from
// the end).
//
//   run request  (registry to agent): session-bound, arguments, program, key
//   console      (agent to registry): on console, "console"
//   pid          (agent to registry): pid, "pid", key
//   output       (agent to registry): chunk, "cout", key
//   exit         (agent to registry): code, "exit", key
//
// Frames above max_frame end their connection. Reads and writes retry an
// interrupted call up to 100 times.
#include <cstdint>
#include <string>
#include <vector>

namespace daemon_impl::agent_channel {

constexpr uint32_t max_frame = 1 << 20;

std::string frame(const std::string &message);
// Whole frames only; false at the end of the stream, on an error or on a
// length above max_frame.
bool read_frame(int fd, std::string &message);
bool write_frame(int fd, const std::string &message);

struct run_request {
    std::string key, program;
    std::vector<std::string> args;
    bool session_bound = false;
};
std::string run_message(const run_request &r);
// Throws mirn::exception on a malformed message.
run_request parse_run(const std::string &message);

std::string console_message(bool on_console);
std::string pid_message(const std::string &key, int pid);
std::string output_message(const std::string &key, const std::string &chunk);
std::string exit_message(const std::string &key, int code);

} // namespace daemon_impl::agent_channel
