#include "jox_connection_set.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/xstd_text.h>
#include <mirn-rpt/relay/connection_def.h>

namespace qel_jox {

flag::item flag_default_grid_options("2018-11-15 get default grid opts", false);
flag::item flag_all_grid_options("2018-11-15 get all grid opts", false);

namespace {

std::string value_of(const grid_map &m, const char *key)
{
    const auto found = m.find(key);
    return found == m.end() ? std::string() : found->second;
}

std::string packed(const std::map<std::string, std::string> &options)
{
    std::string bytes;
    mirn_packet<std::map<std::string, std::string>>::push(bytes, options);
    return bytes;
}

grid_map stored_grid(xstd::StorageLocation location, const std::string &grid_conf, const std::string &grid_id,
                     const std::string &user_conf)
{
    mirn::connection_def def(location);
    def.grid_conf = grid_conf;
    return {{"grid_conf", grid_conf},
            {"grid_id", grid_id},
            {"user_conf", user_conf},
            {"server", def.get_grid_setting("Qel Ondurix::address")},
            {"options", def.get_grid_setting("Qel Ondurix::connect_options")}};
}

// The system-store grids with granted remote users, in grid_conf order.
void add_granted(std::map<std::string, grid_map> &grids, std::map<std::string, std::string> &seen,
                 const std::string &user_conf)
{
    for (const auto &[grid_conf, clients] : jox_utils::fill_all_access()) {
        if (grids.count(grid_conf))
            continue;
        mirn::connection_def def(xstd::system);
        def.grid_conf = grid_conf;
        const std::string grid_id = def.get_grid_id();
        if (seen.count(grid_id))
            continue;
        grid_map grid = stored_grid(xstd::system, grid_conf, grid_id, user_conf);
        if (grid["server"].empty())
            continue;
        grids[grid_conf] = std::move(grid);
        seen[grid_id] = grid_conf;
    }
}

} // namespace

grid_map get_default_grid(const std::string &user_conf)
{
    mirn::ini_sections sections;
    try {
        mirn::kvs_load_file(jox_utils::get_path_install("DefaultConfiguration.ini"), sections);
    } catch (const mirn::exception &) {
        sections.clear(); // a missing or unreadable file names no grid
    }
    grid_map grid = sections["QelOndurix"];
    std::map<std::string, std::string> options = {{"httpt_port", value_of(grid, "port")}};
    if (flag_default_grid_options.enabled()) {
        for (const char *key : {"grid_id", "grid_conf", "server"})
            if (value_of(grid, key).empty())
                return {};
        if (xstd::lc(value_of(grid, "use_http")) == "true")
            options.emplace("http", "1");
        if (xstd::lc(value_of(grid, "use_https")) == "true")
            options.emplace("https", "1");
    } else {
        if (!grid.count("grid_id") || !grid.count("grid_conf"))
            return {};
        options["http"] = xstd::lc(value_of(grid, "use_http"));
        options["https"] = xstd::lc(value_of(grid, "use_https"));
    }
    grid["options"] = packed(options);
    grid["user_conf"] = user_conf;
    return grid;
}

void get_all_grids(std::map<std::string, grid_map> &grids, const std::string &user_conf)
{
    // grid id -> grid_conf of the grids already listed
    std::map<std::string, std::string> seen;
    if (!flag_all_grid_options.enabled()) {
        seen = jox_utils::list_grids(xstd::user);
        for (const auto &[grid_id, grid_conf] : seen) {
            grid_map grid = stored_grid(xstd::user, grid_conf, grid_id, user_conf);
            if (!grid["server"].empty())
                grids[grid_conf] = std::move(grid);
        }
        add_granted(grids, seen, user_conf);
    } else {
        add_granted(grids, seen, user_conf);
        for (const auto &[grid_id, grid_conf] : jox_utils::list_grids(xstd::user)) {
            if (grids.count(grid_conf) || seen.count(grid_id))
                continue;
            grid_map grid = stored_grid(xstd::user, grid_conf, grid_id, user_conf);
            if (grid["server"].empty())
                continue;
            grids[grid_conf] = std::move(grid);
            seen[grid_id] = grid_conf;
        }
    }
    grid_map fallback = get_default_grid(user_conf);
    if (!fallback.count("grid_id") || !fallback.count("grid_conf"))
        return;
    const std::string grid_conf = fallback["grid_conf"];
    if (!seen.count(fallback["grid_id"]) && !grids.count(grid_conf))
        grids[grid_conf] = std::move(fallback);
}

} // namespace qel_jox
