#pragma once
// jox_utils: how every program of the application finds its files and its
// peers: the installation directory and product name (from where the
// executable lies), the runtime root, the registered relay grids of the
// configuration store, the session monitors' endpoints and the header at
// the top of each log.
//
// The installation directory and product name are computed once, on the
// first call that needs them, and then fixed for the process (a test may
// point them elsewhere with set_path_install). Everything else reads the
// configuration store afresh on each call; any thread may call.
#include <mirn-rpt/data/config_store.h>

#include <map>
#include <set>
#include <string>

namespace jox_utils {

// The product name when the installation directory is the default one.
extern const char *const default_product_name; // "QelOndurix"

// The directory of the running executable (links resolved), no trailing "/".
std::string get_path_install();
// get_path_install() + "/" + name.
std::string get_path_install(const std::string &name);
// Tests and tools: makes `directory` the installation directory (and its
// name the product's) in place of the executable's; "" restores it. Call
// before other threads read it.
void set_path_install(const std::string &directory);

// The installation directory's name without blanks.
std::string get_product_name();
// Whether the product name is not the default one.
bool is_custom_name();

// A program that ships in the installation directory: a name beginning
// with "QelOndurix" is looked up under the product's own prefix when the
// product has another name ("QelOndurixTray.app" -> "RaveDezareTray.app").
std::string get_path_install_exe(const std::string &name);

// "/Library/QelRuntime/" under the system root, followed by `name` as
// given (no separator added).
std::string get_path(const std::string &name);

// The file that file_locker locks while an access grant is in progress.
std::string grant_lock_name();

// Grid id -> the key of its entry under "Grid". The keys are always listed
// from the system store; each entry is read in `location`. An entry counts
// with a grid id, not switched off ("Qel Ondurix::enabled" "false") and an
// address ("Qel Ondurix::address" or "address"); of entries sharing a grid
// id the first listed wins.
std::map<std::string, std::string> list_grids(xstd::StorageLocation location);
// The entry key of `grid_id` in list_grids(location), or "".
std::string find_grid(xstd::StorageLocation location, const std::string &grid_id);
// Entry key -> the access entries stored in the system store's setting
// "Qel Ondurix::access" of each listed grid; entries whose value does not
// decode or holds an empty set are left out.
std::map<std::string, std::set<std::string>> fill_all_access();

// "qel_ondurix_monitor_<uid>".
std::string monitor_pipe_name(unsigned long uid);
// Asks the session monitor of `uid` to register with the service again.
// True when a monitor took the request; never throws.
bool request_monitor_register(unsigned long uid);

// The log header: start marker, system, version strings, current
// directory, process id, then every feature flag.
void dump_trace_header();

} // namespace jox_utils
