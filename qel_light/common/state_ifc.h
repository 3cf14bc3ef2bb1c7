#pragma once
// plugin_abi::state_ifc: one path of the process-wide state tree, as the
// host hands it to plug-ins. Keys and names given to an object are relative
// to its path. A counted interface whose slot order is fixed for ever: the
// host and plug-ins built apart call it by slot index, so a new operation
// is only ever appended after get_path.
//
// Results: 0 success, 1 failure (a closed tree, a missing key, a refused
// registration); the settings slots answer 1 without a settings view and 2
// for a setting that is not found or refused. No slot lets an exception
// escape; a failure of a named callback arrives in the caller's future.
// Objects may be used from any thread; counting is atomic.
#include "settings_origin.h"
#include "state_callback_ifc.h"
#include "state_notify_ifc.h"

#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/data/json_element.h>

#include <cstdint>
#include <string>

namespace plugin_abi {

class state_ifc {
public:
    using str_in = xapi_in<std::string>;
    using element_in = xapi_in<qeljson::element>;
    using element_out = xapi_out<qeljson::element>;
    using origin_in = xapi_in<settings_origin>;
    using origin_out = xapi_out<settings_origin>;
    using result_fut = mirn::xapi_fut<qeljson::element>;

    static constexpr int32_t interface_version = 6;

    virtual int32_t AddRef() = 0;                                                  // 0
    virtual int32_t Release() = 0;                                                 // 1
    virtual int32_t version() = 0;                                                 // 2
    virtual state_ifc *child(str_in name) = 0;                                     // 3: count 0
    virtual state_ifc *clone() = 0;                                                // 4: count 0
    virtual int32_t set(str_in key, element_in value, int32_t flags) = 0;          // 5
    virtual int32_t get(str_in key, element_out value) = 0;                        // 6
    virtual int32_t exists(str_in key) = 0;                                        // 7
    virtual int32_t del(str_in key) = 0;                                           // 8
    virtual int32_t notify_manage(str_in key, state_notify_ifc *sink, bool add, bool initial) = 0; // 9
    virtual int32_t callback_manage(str_in name, state_callback_ifc *handler, bool add) = 0;        // 10
    virtual void callback_invoke(str_in name, element_in argument, result_fut *result) = 0;        // 11
    virtual int32_t callback_manage(str_in name, state_callback_ifc *handler, bool add, bool wildcard) = 0; // 12
    virtual int32_t settings_init() = 0;                                                            // 13
    virtual int32_t settings_get_str(str_in key, xapi_out<std::string> value, origin_in origin,
                                     origin_out found) = 0;                                         // 14
    virtual int32_t settings_set_str(str_in key, str_in value, origin_in origin) = 0;               // 15
    virtual int32_t settings_get(str_in key, element_out value, origin_in origin, origin_out found) = 0; // 16
    virtual int32_t settings_set(str_in key, element_in value, origin_in origin) = 0;               // 17
    virtual int32_t settings_erase(str_in key, origin_in origin) = 0;                               // 18
    virtual void callback_invoke_ex(str_in name, element_in argument, result_fut *result,
                                    bool allow_missing) = 0;                                        // 19
    virtual int32_t broadcast_init(str_in name, str_in target) = 0;                                 // 20
    virtual void destroy() = 0;                                                                     // 21

protected:
    virtual ~state_ifc() = default; // 22, 23

public:
    virtual void get_path(xapi_out<std::string> path) = 0; // 24
};

} // namespace plugin_abi
