#pragma once
// plugin_abi::init_ifc: the host's one process-wide interface, handed to
// every plug-in library in its load_plugin_v4 call. Through it a plug-in
// binds its own copy of the base library to the host's services, translates
// texts, reaches the root of the state tree, registers itself, shares named
// host callbacks and counters and joins the host's feature flags.
//
// The slot order is fixed for ever (plug-ins call by slot index); there is
// no counting and no destructor: the object lives as long as the process.
// Every slot may be called from any thread and none lets an exception
// escape. Results are 0 for success and 1 for failure unless noted.
#include "state_ifc.h"

#include <mirn-rpt/core/xapi.h>

#include <cstdint>
#include <map>
#include <string>

namespace flag {
class init_item_api;
}

namespace plugin_abi {

class session_program_ifc;
class session_plugin_ifc;

// A counted host-callback handler; `call` gets the name and the data
// pointer (a netbuf handle in this system) unchanged.
class callback_ifc {
public:
    virtual int32_t AddRef() = 0;                                 // 0
    virtual int32_t Release() = 0;                                // 1
    virtual int32_t call(xapi_in<std::string> name, void *data) = 0; // 2

protected:
    ~callback_ifc() = default;
};

using session_factory = session_plugin_ifc *(*)(session_program_ifc *program);
// Writes the block's length to *size and returns the block (null: none).
using info_function = const void *(*)(int32_t *size);
// Receives a netbuf handle that the callee owns for the call only.
using translate_callback = void (*)(void *user, void *netbuf_handle);
using string_map_in = xapi_in<std::map<std::string, std::string>>;

class init_ifc {
public:
    static constexpr int32_t interface_version = 7;

    virtual int32_t version() = 0;              // 0
    virtual void *get_library_init() = 0;       // 1: the host's mirn::init, whose address is its table's
    virtual int32_t reserved_2() = 0;           // 2: 0
    virtual int32_t translate(const char *text, const char *context, intptr_t unused, translate_callback callback,
                              void *user) = 0;  // 3
    virtual int32_t reserved_4() = 0;           // 4: 1
    virtual state_ifc *get_root_state() = 0;    // 5: no reference taken for the caller
    virtual int32_t reserved_6() = 0;           // 6: 1
    virtual int32_t translate_with_args(const char *text, const char *context, string_map_in replacements,
                                        intptr_t unused, translate_callback callback, void *user) = 0; // 7
    virtual int32_t register_plugin(const char *name, session_factory factory, info_function info) = 0; // 8
    virtual int32_t callback_manage(xapi_in<std::string> name, callback_ifc *handler, bool add) = 0;  // 9
    virtual int32_t callback_invoke(xapi_in<std::string> name, void *data) = 0;                       // 10
    virtual void set_named_pointer(const char *name, void *counter) = 0;                               // 11
    virtual intptr_t frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;                 // 12
    virtual flag::init_item_api *get_flag_api() = 0;                                                   // 13

protected:
    ~init_ifc() = default;
};

// The host's object, once the plug-in layer has started.
extern init_ifc *g_init_ifc;

// The entry point every plug-in library exports as "load_plugin_v4": 0 for
// success.
using load_plugin_v4_fn = int32_t (*)(init_ifc *host);

} // namespace plugin_abi
