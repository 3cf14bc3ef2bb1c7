#include "jox_connection_srv.h"
#include "jox_typed_rpc.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/config_store.h>

namespace qel_jox {

namespace {

const char test_tag[] = "jox_test_connection";
const char check_tag[] = "jox_check_address";

template <class C>
std::string pack(const C &value)
{
    std::string out;
    mirn_packet<C>::push(out, value);
    return out;
}

template <class C>
bool unpack(const std::string &text, C &out)
{
    try {
        std::string work = text;
        C decoded;
        mirn_packet<C>::pop(work, decoded);
        out = std::move(decoded);
        return true;
    } catch (...) {
        return false;
    }
}

// A value that lives only in this process: the probes' definitions are never
// written to disk.
void set_memory_setting(const connection_def &def, const std::string &name, const std::string &value)
{
    xstd::set_config_string_ex(def.location, def.get_grid_conf() + "\\" + name, value, xstd::memory);
}


} // namespace

const char test_record_key[] = "Qel Ondurix\\test";

rpc_starter &rpc_start_hook()
{
    static rpc_starter starter = &control_rpc::start_connect_rpc;
    return starter;
}

void reset_rpc_start_hook() { rpc_start_hook() = &control_rpc::start_connect_rpc; }

mirn::refc_obj<control_rpc> start_rpc(const connection_def &def, mirn::refc_obj<control_rpc_notification> sink,
                                      mirn::refc_obj<on_demand_rpc> listener)
{
    return rpc_start_hook()(def, std::move(sink), std::move(listener));
}

// The connection test.

const char test_server_connection::grid_name[] = "__test_server_connection__";

test_server_connection::test_server_connection(QObject *parent, const std::string &packed)
    : qt_rpc_connection(parent), m_def(xstd::system)
{
    m_start = mirn::relative_time();
    if (!unpack(packed, m_request) || !m_request.count("server") || !m_request.count("options")) {
        jox_log(test_tag, "invalid test request");
        deleteLater();
        return;
    }
    // Made from a Qt slot: a record that cannot be written is logged, and
    // the test runs all the same.
    try {
        xstd::set_config_string_ex(xstd::system, test_record_key, "running:" + std::to_string(m_start), xstd::file);
    } catch (const mirn::exception &e) {
        jox_log(test_tag, "cannot store the test record: %1%", e.description());
    }
    update_rpc_signals();
    jox_log(test_tag, "test server connection %1%", m_request["server"]);
    m_def.grid_conf = grid_name;
    m_def.temporary = 1;
    set_memory_setting(m_def, "__append__server__", "test_");
    set_memory_setting(m_def, "Qel Ondurix::address", m_request["server"]);
    set_memory_setting(m_def, "Qel Ondurix::connect_options", m_request["options"]);
    rpc = start_rpc(m_def, bridge, {});
}

test_server_connection::~test_server_connection()
{
    std::vector<std::string> shown;
    unpack(m_result, shown);
    std::string joined;
    for (const std::string &s : shown)
        joined += (joined.empty() ? "" : ", ") + s;
    jox_log(test_tag, "done testing connection: [%1%]", joined);
    if (!m_result.empty()) {
        try {
            xstd::set_config_string_ex(xstd::system, test_record_key, "done:" + m_result, xstd::file);
        } catch (const mirn::exception &e) {
            jox_log(test_tag, "cannot store the test result: %1%", e.description());
        }
    }
}

void test_server_connection::stop()
{
    if (rpc)
        rpc->co_stop(3);
}

void test_server_connection::on_rpc_protocol_ok(const std::string &, const std::string &, const std::string &)
{
    try {
        if (!rpc)
            return;
        typed(rpc)->register_comp(nullptr);
    } catch (...) {
        stop();
    }
}

void test_server_connection::on_rpc_registered(bool)
{
    const int64_t elapsed = mirn::relative_time() - m_start;
    m_result = pack(std::vector<std::string>{
        "[]Connection to <_arg _T=\"grid\">%1</_arg> established in <_arg _T=\"sec\">%2</_arg>ms.",
        m_request["grid_conf"], std::to_string(elapsed)});
    stop();
}

void test_server_connection::on_rpc_broken()
{
    if (m_result.empty())
        m_result = pack(std::vector<std::string>{"[]Connection to <_arg _T=\"grid\">%1</_arg> failed.",
                                                 m_request["grid_conf"]});
    if (rpc) {
        try {
            rpc->clear_notifications();
        } catch (...) {
        }
    }
    deleteLater();
}

void test_server_connection::on_rpc_restart_con() { deleteLater(); }

// The address check.

const char check_server_address::grid_prefix[] = "__check_server_address__";

bool check_server_address::acceptable(const std::string &address)
{
    if (address.empty() || address.size() > 255)
        return false;
    if (address.find('\\') != std::string::npos || address.find('/') != std::string::npos ||
        address.find("..") != std::string::npos)
        return false;
    for (unsigned char c : address)
        if (c < 0x20 || c == 0x7f)
            return false;
    return true;
}

std::string check_server_address::probe_name(const std::string &address)
{
    std::string safe = address;
    mirn::connection_def::fix_reg_conf(safe);
    return grid_prefix + safe;
}

check_server_address::check_server_address(QObject *parent, const std::string &address, const connection_def &grid)
    : qt_rpc_connection(parent), m_address(address), m_def(grid.location), m_grid(grid)
{
    jox_log(check_tag, "checking new server address %1%", m_address);
    m_def.grid_conf = probe_name(m_address);
    m_def.user_conf = grid.user_conf;
    m_def.temporary = 1;
    set_memory_setting(m_def, "Qel Ondurix::address", m_address);
    update_rpc_signals();
    rpc = start_rpc(m_def, bridge, {});
}

void check_server_address::stop()
{
    if (rpc)
        rpc->co_stop(3);
}

void check_server_address::discard(const char *why)
{
    jox_log(check_tag, why);
    jox_log(check_tag, "address discarded");
    stop();
}

void check_server_address::on_rpc_protocol_ok(const std::string &grid_id, const std::string &grid_conf,
                                              const std::string &)
{
    try {
        if (grid_id != m_grid.get_grid_setting("grid_id") || grid_conf != m_grid.grid_conf) {
            jox_log(check_tag, "address check failed for: %1%", m_address);
            stop();
            return;
        }
        if (m_grid.location == xstd::user) {
            accept();
            return;
        }
        if (!rpc)
            return;
        typed(rpc)->register_comp(nullptr);
    } catch (...) {
        jox_log(check_tag, "address check failed for: %1%", m_address);
        stop();
    }
}

void check_server_address::on_rpc_registered(bool)
{
    try {
        if (rpc)
            rpc->co_get_list(4);
    } catch (...) {
        stop();
    }
}

void check_server_address::on_rpc_update_cli_list(const std::vector<std::map<std::string, std::string>> &info)
{
    // Only a system-store grid has granted clients to compare.
    if (m_grid.location != xstd::system)
        return;
    string_set granted;
    m_grid.load_jox_clients(granted);
    for (const auto &entry : info) {
        auto id = entry.find("co_id");
        if (id == entry.end() || !granted.erase(id->second)) {
            discard("list does not match (server different)");
            return;
        }
    }
    if (!granted.empty()) {
        discard("list does not match (local not empty)");
        return;
    }
    accept();
}

void check_server_address::accept()
{
    if (m_grid.location == xstd::user || control_rpc::g_server_mode.load()) {
        jox_log(check_tag, "new address is accepted %1%", m_address);
        try {
            m_grid.set_grid_setting("Qel Ondurix::address", m_address);
        } catch (const mirn::exception &e) {
            jox_log(check_tag, "cannot store the new address: %1%", e.description());
        }
    } else {
        jox_log(check_tag, "address is valid but we are not in service mode");
    }
    stop();
}

void check_server_address::on_rpc_broken()
{
    if (rpc) {
        try {
            rpc->clear_notifications();
        } catch (...) {
        }
    }
    deleteLater();
}

void check_server_address::on_rpc_restart_con() { deleteLater(); }

} // namespace qel_jox
