#pragma once
// Two short-lived control connections that check a relay server without
// touching the grid's real connection. Each owns its control RPC on a
// definition of its own (probe marker 1, values in the store's memory
// overlay only) and deletes itself when its connection ends.
//
// - test_server_connection (service): runs the connection test asked for in
//   "Qel Ondurix\test" and writes "running:<ms>" at its start and
//   "done:<packed result>" when it ends with a result.
// - check_server_address: a server said it is reachable at another address;
//   the address is stored only when the server found there is the same grid
//   (grid id and name) and, for the system store, knows exactly the granted
//   remote clients. A GUI process never writes a system-store entry.
//
// The new address names the probe's definition in its storage-safe form,
// and an address that could reach outside its own store entry ("\", "/",
// "..", control bytes, more than 255 bytes) is refused before any probe.
// Log lines carry the server only, never the connect options.
#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_connection_def.h>

#include <mirn-rpt/core/refc.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qel_jox {

class control_rpc;

// How the Qt-side connections start their control RPC; tests put a starter
// of their own here.
using rpc_starter = std::function<mirn::refc_obj<control_rpc>(
    const connection_def &, mirn::refc_obj<control_rpc_notification>, mirn::refc_obj<on_demand_rpc>)>;
rpc_starter &rpc_start_hook();
void reset_rpc_start_hook();
mirn::refc_obj<control_rpc> start_rpc(const connection_def &def, mirn::refc_obj<control_rpc_notification> sink,
                                      mirn::refc_obj<on_demand_rpc> listener);

// The connection test record of the system store.
extern const char test_record_key[];

class test_server_connection : public qt_rpc_connection {
    Q_OBJECT
public:
    // `packed` is the request after "start:".
    test_server_connection(QObject *parent, const std::string &packed);
    ~test_server_connection() override;

    static const char grid_name[];
    const connection_def &probe_definition() const { return m_def; }

public Q_SLOTS:
    void on_rpc_broken();
    void on_rpc_restart_con();
    void on_rpc_protocol_ok(const std::string &grid_id, const std::string &grid_conf, const std::string &address);
    void on_rpc_registered(bool read_list);

private:
    void stop();

    connection_def m_def;
    std::map<std::string, std::string> m_request;
    int64_t m_start = 0;
    std::string m_result;
};

class check_server_address : public qt_rpc_connection {
    Q_OBJECT
public:
    check_server_address(QObject *parent, const std::string &address, const connection_def &grid);

    static const char grid_prefix[];
    // Whether an address may be probed at all.
    static bool acceptable(const std::string &address);
    // The probe definition's grid name for an address.
    static std::string probe_name(const std::string &address);
    const connection_def &probe_definition() const { return m_def; }

public Q_SLOTS:
    void on_rpc_broken();
    void on_rpc_restart_con();
    void on_rpc_protocol_ok(const std::string &grid_id, const std::string &grid_conf, const std::string &address);
    void on_rpc_registered(bool read_list);
    void on_rpc_update_cli_list(const std::vector<std::map<std::string, std::string>> &info);
    void accept();

private:
    void discard(const char *why);
    void stop();

    std::string m_address;
    connection_def m_def;
    connection_def m_grid;
};

} // namespace qel_jox
