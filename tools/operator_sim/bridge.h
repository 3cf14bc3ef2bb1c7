#pragma once
// The desk's plug-ins played by other programs: with --bridge=PATH the
// simulator listens on a local socket (0600, this user or root only) for the
// desktop plug-in, and with --bridge-plugin=NAME:PATH (repeatable, or a
// comma list) on one socket per further plug-in name. Each socket carries,
// in pavona_host's framing (a kind byte, a 4-byte big-endian length, the
// bytes), the packets of that plug-in's channel ('C': the linked channel of
// the negotiation; chat's fixed channel 2) and the host's raw session sends
// meant for it ('R': "fwd_cmd " commands whose target is that plug-in, and
// for the desktop the plug-in's plain words and the commands of targets
// without a socket; for sysinfo its text command and its legacy packets
// ending in "remote_info"). What a peer sends goes back the same way: 'C' on the
// channel, 'R' on the main stream, 'X' takes the plug-in down
// ("module_plugin_down").
//
// Guarantees: frames keep the order the channel delivered them in; what
// arrives before a peer connects is held and given to the first peer; one
// peer per socket at a time, a new one may connect after the last one left.
// Frames leave the receiving thread: each peer has its own writer thread,
// so a peer that stops reading holds up neither the session nor another
// plug-in's peer. At most 64 MiB wait for one socket (held or unwritten);
// past that the socket reports "overflow", drops the frame, and a connected
// peer that fell that far behind is cut off (its stream is broken anyway).
// Events, each with "name" (the plug-in): {"event":"bridge","state":
// "listening"|"connected"|"closed"|"overflow"|"refused"} and
// {"event":"bridge_error","text":...}.
#include "plugin_peer.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace operator_sim {

class bridge {
public:
    struct hooks {
        peer_io io;
        // The channel a plug-in is linked to now, 0 when it is not.
        std::function<int(const std::string &name)> linked;
        // A command of the plug-in peer's input ("down NAME" for 'X').
        std::function<void(const std::string &line)> command;
    };
    // name -> socket path; listens on each at once (a path that cannot be
    // listened on is reported and left out).
    bridge(const std::map<std::string, std::string> &sockets, hooks h, size_t max_pending = size_t(64) << 20);
    ~bridge();
    bridge(const bridge &) = delete;
    bridge &operator=(const bridge &) = delete;

    // Bytes that came on a channel (-1: the main stream). True when a
    // socket took them for good (a bridged plug-in's channel); main-stream
    // messages for a plug-in are copied to its peer and left for the caller.
    bool received(int channel, const std::string &bytes);

    struct endpoint;

private:
    endpoint *for_channel(int channel);
    hooks m_hooks;
    size_t m_max_pending;
    std::map<std::string, std::unique_ptr<endpoint>> m_endpoints;
};

// The sockets from the simulator's arguments ("bridge", "bridge-plugin").
std::map<std::string, std::string> bridge_sockets(const std::map<std::string, std::string> &args);

// The simulator's one bridge, on when --bridge or --bridge-plugin is given.
void bridge_setup(const std::map<std::string, std::string> &args, peer_io io);
bool bridge_received(int channel, const std::string &bytes);

} // namespace operator_sim
