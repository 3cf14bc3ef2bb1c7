#pragma once
// The desk's desktop plug-in played by another program: with
// --bridge=PATH the simulator listens on a local socket (0600, this user
// or root only) and carries there, in pavona_host's framing (a kind byte, a
// 4-byte big-endian length, the bytes), the packets of the linked "desktop"
// channel ('C') and the host's raw session sends meant for the plug-in
// ('R': "fwd_cmd " commands and the plug-in's plain words). What the peer
// sends goes back the same way: 'C' on the linked channel, 'R' on the main
// stream, 'X' takes the desktop down ("module_plugin_down"). A peer that
// plays against pavona_host therefore plays against a whole session here.
//
// Guarantees: frames keep the order the channel delivered them in; what
// arrives before a peer connects is held (up to 64 MiB, then dropped with an
// event) and given to the first peer; one peer at a time, a new one may
// connect after the last one left. Events: {"event":"bridge","state":
// "listening"|"connected"|"closed"|"overflow"|"refused"} and
// {"event":"bridge_error","text":...}.
#include "plugin_peer.h"

#include <map>
#include <string>

namespace operator_sim {

// Starts listening when --bridge is given; otherwise the bridge stays off.
void bridge_setup(const std::map<std::string, std::string> &args, peer_io io);

// Bytes that came on a channel (-1: the main stream). True when the bridge
// took them for good (the desktop's linked channel); main-stream messages
// for the plug-in are copied to the peer and left for the caller as well.
bool bridge_received(int channel, const std::string &bytes);

} // namespace operator_sim
