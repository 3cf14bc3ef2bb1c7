#pragma once
// The control connections a test's code starts, as test connections (apart
// from control_conn_support.h: the registry's header brings Qt's keywords).
#include "control_conn_support.h"

#include <qel_ondurix/connection/jox_connection_srv.h>

#include <functional>
#include <vector>

namespace ondurix_test {
// Makes every control connection the code under test starts a
// test_connection on channel 3 that delivers to the code's sink; each one is
// kept alive in `kept` and, when given, reported to `started`.
inline void start_test_connections(std::vector<mirn::refc_obj<test_connection>> &kept,
                                   std::function<void(test_connection *)> started = {})
{
    qel_jox::rpc_start_hook() = [&kept, started](const qel_jox::connection_def &def,
                                                 mirn::refc_obj<qel_jox::control_rpc_notification> sink,
                                                 mirn::refc_obj<qel_jox::on_demand_rpc>) {
        auto *rpc = new test_connection(def);
        rpc->channel = 3;
        {
            std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
            rpc->notify = sink;
        }
        if (started)
            started(rpc);
        kept.emplace_back(rpc);
        return mirn::refc_obj<qel_jox::control_rpc>(rpc);
    };
}

} // namespace ondurix_test
