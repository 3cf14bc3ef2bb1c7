#pragma once
// The Qt-side connections' tests start no real control RPC: the start hook
// hands out test connections that record what they send, and the owner of
// the connection objects records the registry calls.
#include "control_conn_support.h"
#include "qt_app.h"

#include <qel_ondurix/connection/jox_connection.h>
#include <qel_ondurix/connection/jox_connection_srv.h>

#include <QObject>

#include <utility>
#include <vector>

namespace ondurix_test {

class registry_recorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::pair<qel_jox::CtrlConnection *, bool>> registered;
    int rebuilds = 0;

public Q_SLOTS:
    void register_connection(qel_jox::CtrlConnection *c, bool add) { registered.emplace_back(c, add); }
    void rebuild_sys_connections() { ++rebuilds; }
};

class qt_connection_test : public control_conn_test {
protected:
    void SetUp() override
    {
        control_conn_test::SetUp();
        qt_app();
        qel_jox::register_rpc_meta_types();
        qel_jox::CtrlConnection::reset_hooks();
        qel_jox::rpc_start_hook() = [this](const qel_jox::connection_def &def,
                                           mirn::refc_obj<qel_jox::control_rpc_notification> sink,
                                           mirn::refc_obj<qel_jox::on_demand_rpc>) {
            test_connection *rpc = new test_connection(def);
            rpc->channel = 3;
            {
                std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
                rpc->notify = sink;
            }
            started.push_back(rpc);
            kept.emplace_back(rpc);
            return mirn::refc_obj<qel_jox::control_rpc>(rpc);
        };
    }
    void TearDown() override
    {
        qel_jox::reset_rpc_start_hook();
        qel_jox::CtrlConnection::reset_hooks();
        kept.clear();
        control_conn_test::TearDown();
    }
    test_connection *last() { return started.empty() ? nullptr : started.back(); }

    std::vector<test_connection *> started;
    // Every connection handed out stays readable until the test ends.
    std::vector<mirn::refc_obj<test_connection>> kept;
};

} // namespace ondurix_test
