#include "jox_utils.h"

#include "jox_version.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/connection_def.h>

#include <unistd.h>

#include <mutex>

namespace jox_utils {

const char *const default_product_name = "QelOndurix";

namespace {

struct install_info {
    std::string directory;
    std::string product;
    bool custom = false;
};

std::mutex g_mutex;
bool g_computed = false;
install_info g_install;

install_info describe(const std::string &directory)
{
    install_info info;
    info.directory = directory;
    for (char c : mirn::basename(directory))
        if (c != ' ')
            info.product += c;
    info.custom = info.product != default_product_name;
    mirn::fmt_dbg("jox_utils").fmt_verbose("product: %1%, root: %2%", info.product, info.directory);
    return info;
}

install_info installation()
{
    std::lock_guard<std::mutex> l(g_mutex);
    if (!g_computed) {
        std::string directory = ".";
        try {
            directory = mirn::dirname(mirn::expand_filename(mirn::get_exe_path()));
        } catch (const mirn::exception &) {
            // No executable path: the current directory is the best guess.
        }
        g_install = describe(directory);
        g_computed = true;
    }
    return g_install;
}

} // namespace

std::string get_path_install()
{
    return installation().directory;
}

std::string get_path_install(const std::string &name)
{
    return installation().directory + "/" + name;
}

void set_path_install(const std::string &directory)
{
    std::lock_guard<std::mutex> l(g_mutex);
    g_computed = !directory.empty();
    if (g_computed)
        g_install = describe(directory);
}

std::string get_product_name()
{
    return installation().product;
}

bool is_custom_name()
{
    return installation().custom;
}

std::string get_path_install_exe(const std::string &name)
{
    const install_info info = installation();
    const std::string prefix = default_product_name;
    if (!info.custom || name.compare(0, prefix.size(), prefix) != 0)
        return info.directory + "/" + name;
    std::string renamed;
    for (size_t at = 0; at < name.size();) {
        if (name.compare(at, prefix.size(), prefix) == 0) {
            renamed += info.product;
            at += prefix.size();
        } else {
            renamed += name[at++];
        }
    }
    return info.directory + "/" + renamed;
}

std::string get_path(const std::string &name)
{
    return mirn::system_path("/Library/QelRuntime/") + name;
}

std::string grant_lock_name()
{
    return get_path_install("grant_in_progress");
}

std::map<std::string, std::string> list_grids(xstd::StorageLocation location)
{
    std::vector<std::string> keys;
    xstd::list_config_keys_ex(xstd::system, "Grid", keys);
    std::map<std::string, std::string> grids;
    for (const std::string &key : keys) {
        mirn::connection_def def(location);
        def.grid_conf = key;
        const std::string grid_id = def.get_grid_id();
        if (grid_id.empty() || def.get_grid_setting("Qel Ondurix::enabled") == "false")
            continue;
        if (def.get_grid_setting("Qel Ondurix::address").empty() && def.get_grid_setting("address").empty())
            continue;
        grids.emplace(grid_id, key); // the first listed entry of a grid id stays
    }
    return grids;
}

std::string find_grid(xstd::StorageLocation location, const std::string &grid_id)
{
    if (grid_id.empty())
        return std::string();
    const auto grids = list_grids(location);
    const auto found = grids.find(grid_id);
    return found == grids.end() ? std::string() : found->second;
}

std::map<std::string, std::set<std::string>> fill_all_access()
{
    std::map<std::string, std::set<std::string>> all;
    for (const auto &[grid_id, key] : list_grids(xstd::system)) {
        mirn::connection_def def(xstd::system);
        def.grid_conf = key;
        std::string value = def.get_grid_setting("Qel Ondurix::access");
        std::set<std::string> access;
        try {
            mirn_packet<std::set<std::string>>::pop(value, access);
        } catch (const mirn::exception &) {
            continue;
        }
        if (!access.empty())
            all.emplace(key, std::move(access));
    }
    return all;
}

std::string monitor_pipe_name(unsigned long uid)
{
    return "qel_ondurix_monitor_" + std::to_string(uid);
}

bool request_monitor_register(unsigned long uid)
{
    const mirn::fmt_dbg log("jox_utils::request_monitor_register");
    log.fmt_verbose("requesting monitor register");
    try {
        std::string request;
        mirn_packet<std::string>::push(request, std::string("register"));
        // The monitor runs as its user, so that user is the server we expect.
        if (!mirn::ipc::sendCommandEx(monitor_pipe_name(uid), request, mirn::ipc::none, nullptr, long(uid))) {
            // Another user may hold the monitor's name so that it cannot
            // bind: root clears it, and the monitor's next start binds.
            mirn::ipc::clear_squatted_endpoint(monitor_pipe_name(uid), uid_t(uid));
            return false;
        }
        log.fmt_verbose("old monitor already running");
        return true;
    } catch (...) {
        return false;
    }
}

void dump_trace_header()
{
    const mirn::fmt_dbg log("jox");
    log.fmt_verbose("--START--");
    log.fmt_verbose("  os: %1%", mirn::os_version());
    log.fmt_verbose("  version: %1%", qel_jox::jox_version());
    log.fmt_verbose("  released: %1%", qel_jox::jox_release_date());
    log.fmt_verbose("  build command: %1%", qel_jox::jox_build_command());
    log.fmt_verbose("  cwd: %1%", mirn::get_current_dir());
    log.fmt_verbose("  pid: %1%", static_cast<long long>(::getpid()));
    flag::dump_to_log(mirn_flag_init_system());
}

} // namespace jox_utils
