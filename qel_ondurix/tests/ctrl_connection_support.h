#pragma once
// The Qt-side connections' tests start no real control RPC: the start hook
// hands out test connections that record what they send, and the owner of
// the connection objects records the registry calls.
#include "control_conn_support.h"
#include "test_connections.h"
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
        start_test_connections(kept, [this](test_connection *rpc) { started.push_back(rpc); });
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
