#pragma once
// plugin_abi::state_callback_ifc: the handler of a named callback of the
// shared state tree, implemented by whoever registers a name (a plug-in or
// the host). A counted callback interface: AddRef, Release and its one
// operation, in this order for ever.
//
// `state_callback_f` receives the name relative to where it was registered,
// the argument, and the caller's result future, which the caller deletes
// after the call: a handler that answers later keeps its own copy
// (xapi_copy). 0 means accepted (the handler completes the future, now or
// later); any other value means "not handled". It must not let an exception
// escape.
#include <mirn-rpt/core/fut.h>

#include <cstdint>
#include <string>

namespace plugin_abi {

class state_callback_ifc {
public:
    virtual int32_t AddRef() = 0;  // slot 0
    virtual int32_t Release() = 0; // slot 1
    virtual int32_t state_callback_f(xapi_in<std::string> name, xapi_in<qeljson::element> argument,
                                     mirn::xapi_fut<qeljson::element> *result) = 0; // slot 2

protected:
    ~state_callback_ifc() = default;
};

} // namespace plugin_abi
