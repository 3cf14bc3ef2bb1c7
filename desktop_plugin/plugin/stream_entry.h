#pragma once
// The screen-streamer process: its entry and the encoder proxy server it
// runs. The server is a hook, so that the encoder's remote-call server can
// take the place of the stand-in below.
#include <optional>
#include <string>
#include <vector>

namespace desktop {

// The streamer's main routine: reads the process's own arguments and
// returns the process's result.
using streamer_main_fn = int (*)();
// Puts `fn` in place (null: the stand-in); the previous one.
streamer_main_fn set_streamer_main(streamer_main_fn fn);

// The channel name after "-ipc"; none when "-ipc" is missing, last, or
// followed by an empty argument.
std::optional<std::string> streamer_target(const std::vector<std::string> &args);

// The stand-in server: without a target logs "no remote target specified"
// (under "proxy") and returns 421; otherwise connects to the target
// (flags 0, messages ignored) and returns 0 once the connection has ended.
int stand_in_streamer_main(const std::vector<std::string> &args);

// The exported entry's body: start-up with "kvsc_stream.out" beside the
// executable, "--- starting %1% ---", the hooked server, "done %1%".
int kvsc_stream_entry();

} // namespace desktop
