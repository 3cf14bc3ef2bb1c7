#pragma once
// plugin_abi::session_program_ifc: what the plug-ins of one session reach the
// host through; plugin_abi::socket_trans: the sending half of one plug-in's
// linked peer channel. Each plug-in session object receives the session's
// program interface from its factory and keeps its own reference.
//
// Guarantees:
// - Slot orders are fixed for ever; plug-ins built apart call by index.
// - Counting is atomic; the last Release deletes the object (slot 24 for the
//   program interface, slot 4 for a transport).
// - Every slot may be called from any thread. Slots with a result catch
//   every failure and answer 1 (0 is success) unless noted; no slot holds a
//   host lock while it calls back into a plug-in.
// - invoke_callback passes a handler's failure on to its caller (after
//   logging it); socket_enable, get_session_broadcast and get_this have no
//   result, so their failures reach the caller too.
// - After the session's shutdown send_raw and every transport's send
//   answer 1; the other slots keep working on what is left.
#include "init_ifc.h"
#include "state_ifc.h"

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/xapi.h>
#include <mirn-rpt/data/json_element.h>

#include <cstdint>
#include <map>
#include <string>

namespace plugin_abi {

class socket_trans {
public:
    static constexpr int32_t interface_version = 1;

    virtual int32_t AddRef() = 0;                        // 0
    virtual int32_t Release() = 0;                       // 1
    virtual int32_t version() = 0;                       // 2: 1
    virtual int32_t send(xapi_in<mirn::netbuf> data) = 0; // 3: 1 when closed or the send fails
    virtual void destroy() = 0;                          // 4

protected:
    virtual ~socket_trans() = default; // 5, 6
};

class session_program_ifc {
public:
    using str_in = xapi_in<std::string>;
    using str_out = xapi_out<std::string>;
    using string_map = std::map<std::string, std::string>;

    static constexpr int32_t interface_version = 7;

    virtual int32_t AddRef() = 0;                                                           // 0
    virtual int32_t Release() = 0;                                                          // 1
    virtual int32_t version() = 0;                                                          // 2: 7
    // The session's node for an empty path, else its child; no reference
    // is added for the caller.
    virtual state_ifc *get_state(str_in path) = 0;                                          // 3
    // Session-level named callbacks: 0 when the list changed.
    virtual int32_t callback_manage(str_in name, callback_ifc *handler, bool add) = 0;      // 4
    // Calls every handler of the name in registration order; data is a
    // netbuf handle.
    virtual int32_t invoke_callback(str_in name, void *data) = 0;                           // 5
    // Binds the plug-in's peer socket of `name` to `channel`: 0 bound.
    virtual int32_t connect_socket(const char *name, int32_t channel) = 0;                  // 6
    virtual int32_t reserved_7() = 0;                                                       // 7: 0
    virtual int32_t is_client() = 0;                                                        // 8
    virtual int32_t is_desk() = 0;                                                          // 9
    virtual int32_t reserved_text(str_out text) = 0;                                        // 10: clears, 0
    // On the command stream (channel -1) of the session's peer channel.
    virtual int32_t send_raw(xapi_in<mirn::netbuf> data) = 0;                               // 11
    virtual intptr_t frame_alloc(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;       // 12
    virtual intptr_t file_select(intptr_t a, intptr_t b, intptr_t c, intptr_t d) = 0;       // 13
    // Hands the line to the "chat.append" handlers as a packet string map.
    virtual int32_t chat_append(xapi_in<string_map> line) = 0;                              // 14
    // The sharing status for the launcher; always 0.
    virtual int32_t set_status(int32_t streaming, int32_t control, int32_t viewing) = 0;    // 15
    virtual int32_t get_instance(str_out directory) = 0;                                    // 16
    virtual int32_t connect_file_save(str_in directory, str_out path) = 0;                  // 17
    virtual int32_t connect_file_clear() = 0;                                               // 18
    virtual void socket_enable(const char *name, int32_t enable) = 0;                       // 19
    virtual void get_session_broadcast(str_out value) = 0;                                  // 20
    virtual void get_this(str_out value) = 0;                                               // 21
    virtual int32_t connect_info_create(str_in directory, xapi_out<qeljson::element> record) = 0; // 22
    virtual int32_t daemon_package_file(str_out path) = 0;                                  // 23
    virtual void destroy() = 0;                                                             // 24

    // One chat line {"text": text}.
    int32_t chat_line(const std::string &text)
    {
        const string_map line{{"text", text}};
        return chat_append(xapi_in<string_map>::from(&line));
    }
    // A status line: shown plainly and translated.
    int32_t chat_line_status(const std::string &text)
    {
        const string_map line{{"text", text}, {"header", "simple"}, {"translate", "true"}};
        return chat_append(xapi_in<string_map>::from(&line));
    }

protected:
    virtual ~session_program_ifc() = default; // 25, 26
};

} // namespace plugin_abi
