#pragma once
// The desk's half of the plug-in traffic of a session: the negotiation
// messages ("module_plugin_" + kind), the data of linked channels, forwarded
// commands and remote calls, read and written as the peer of the session
// host. One instance per simulator; every call comes from the channel's
// thread or the input loop, serialised by its own lock.
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace operator_sim {

struct peer_io {
    // Sends bytes on a channel of the reliable channel (-1: the main stream).
    std::function<void(int channel, const std::string &bytes)> send;
    // Prints one JSON line: the event and the further members, already JSON.
    std::function<void(const std::string &event, const std::string &members)> say;
    // A JSON string for any bytes.
    std::function<std::string(const std::string &bytes)> json_text;
};

// Options, from the simulator's arguments:
//   --plugins=desktop:10,sysinfo:5  our plug-ins and levels (the default)
//   --ask-first         "check" and "req" go before our "version"
//   --accept-ok=false   our verdict in "accept" records
//   --channel=-1        every channel we assign in "channels" is -1
void plugin_peer_setup(const std::map<std::string, std::string> &args, peer_io io);

// What goes on the main stream before our "version" (empty unless
// --ask-first).
std::vector<std::string> plugin_peer_first_messages();

// A main-stream message; true when it was plug-in traffic ("module_plugin_",
// remote calls "q" and "r").
bool plugin_peer_main_stream(const std::string &text);

// Data on a numbered channel; true when the channel is one we linked.
bool plugin_peer_channel(int channel, const std::string &data);

// The channel the plug-in is linked to now, 0 when it is not linked.
int plugin_peer_linked(const std::string &name);

// An input line; true when it was one of ours:
//   check | req [name ...] | down name ...   negotiation messages
//   packets <name> <n>      "#1" ... "#n" on the plug-in's linked channel
//   fwd <target> <text>     "fwd_cmd <text>" for that target
//   sysinfo <text>          a sysinfo packet ending in "remote_info"
//   q <name> [json]         a remote call of ours
// Numbered packets that come back on a linked channel are counted: every
// thousandth prints {"event":"numbered",...,"last":k,"faults":f}, where a
// fault is a number other than the next one.
bool plugin_peer_command(const std::string &line);

} // namespace operator_sim
