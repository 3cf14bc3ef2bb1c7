#pragma once
// The relay servers ("grids") this computer can sign in to, as the sign-in
// windows and the upgrade checker list them: the servers registered in the
// user's store, the system-store servers with granted remote users, and the
// one the installation's "DefaultConfiguration.ini" names.
//
// A grid is a string map: "grid_conf" (its entry under "Grid\"), "grid_id",
// "user_conf" (the caller's user configuration name), "server" (its
// "Qel Ondurix::address") and "options" (its packed connect options). Both
// functions read the store and the file afresh, keep no state and report no
// errors: what cannot be read is left out.
#include <mirn-rpt/core/flag.h>

#include <map>
#include <string>

namespace qel_jox {

using grid_map = std::map<std::string, std::string>;

// The newer reading of the default grid: "grid_id", "grid_conf" and
// "server" all non-empty, "http"/"https" as "1" or absent.
extern flag::item flag_default_grid_options; // 2018-11-15
// The newer merge order: a granted system-store server wins over the same
// grid registered in the user store.
extern flag::item flag_all_grid_options; // 2018-11-15

// The "QelOndurix" section of the installation's DefaultConfiguration.ini,
// every key as written, with "options" and "user_conf" set; the empty map
// when the file names no usable grid.
grid_map get_default_grid(const std::string &user_conf);

// Adds every usable grid to `grids` under its grid_conf (an entry of the
// same grid_conf is replaced); each grid id is listed once, and the default
// grid never replaces a listed one.
void get_all_grids(std::map<std::string, grid_map> &grids, const std::string &user_conf);

} // namespace qel_jox
