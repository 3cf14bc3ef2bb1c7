#pragma once
// The files through which the service tells the tray, the session monitor
// and the overview window what it is doing, in the runtime status directory
// jox_utils::get_path("status"):
// - "tray": whether remote access is off as a whole, and one packet per
//   registered connection (grid name, clients granted, disabled, connected,
//   waiting on demand);
// - "tray_status": the writing service's pid and whether the tray is wanted;
// - change markers "<name>" ("overview", "connections"): the Unix time of
//   the change in decimal digits.
//
// Guarantees:
// - A file is never seen missing or half written: its bytes go to a fresh
//   file of the directory (created exclusively, never through a link, mode
//   0644, owned by the writer: root in the service) that is then renamed
//   over the old one.
// - A status directory made here is owned by the writer and has mode 1777:
//   the users' windows write the markers and the session programs their own
//   status files there, while the sticky bit keeps everyone's files from the
//   others.
// - A marker name is one file-name component; any other name writes nothing.
// - Nothing here throws; every write reports only whether it took place.
// Any thread may call.
#include <string>
#include <vector>

namespace qel_jox {

// The status directory and one file in it.
std::string status_path();
std::string status_path(const std::string &name);

// Creates the status directory when it is missing (see above).
bool make_status_dir();

// Replaces status/<name> with exactly `bytes`.
bool replace_status_file(const std::string &name, const std::string &bytes);

// One connection's element of the "tray" file.
struct tray_connection {
    std::string grid_conf;
    bool has_clients = false;
    bool disabled = false;
    bool connected = false;
    bool on_demand = false;
};

// The bytes of the "tray" file and of one of its elements.
std::string tray_connection_packet(const tray_connection &c);
std::string tray_connections_record(bool all_disabled, const std::vector<tray_connection> &connections);
// The bytes of the "tray_status" file.
std::string tray_options_record(int pid, bool show_tray);

// Writes the marker status/<name> with the current time.
bool update_change(const std::string &name);

} // namespace qel_jox
