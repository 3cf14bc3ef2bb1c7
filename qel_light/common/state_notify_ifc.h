#pragma once
// plugin_abi::state_notify_ifc: the counted sink of a change notification of
// the shared state tree, implemented by whoever subscribes (a plug-in, or the
// host for its own watchers).
//
// A callback interface: AddRef, Release and its one operation, nothing else
// (no version slot, no destructor slot), in this order for ever. A new
// object starts with its count at 0; the first holder takes a reference.
//
// `changed` receives one changed key, relative to the watched key: empty
// when the watched key itself changed, beginning with "." when a key below
// it changed. The tree calls it on the writing thread, once per changed key
// and bracketed by a temporary reference; the value is not passed, the sink
// reads it itself. It must not let an exception escape.
#include "xapi.h"

#include <cstdint>
#include <string>

namespace plugin_abi {

class state_notify_ifc {
public:
    virtual int32_t AddRef() = 0;                          // slot 0
    virtual int32_t Release() = 0;                         // slot 1
    virtual void changed(xapi_in<std::string> path) = 0;   // slot 2

protected:
    ~state_notify_ifc() = default;
};

} // namespace plugin_abi
