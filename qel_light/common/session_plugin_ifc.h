#pragma once
// The two interfaces every plug-in implements and the host calls:
// plugin_abi::session_plugin_ifc, one object per session, made by the
// plug-in's session factory; plugin_abi::socket_sink, the plug-in's
// receiving side of one linked peer channel. Slot orders are fixed for
// ever. The host brackets every call with AddRef and Release
// (qel_light::session_plugin_ref, socket_sink_ref).
#include <cstdint>

namespace plugin_abi {

class socket_trans;
class socket_sink;

class session_plugin_ifc {
public:
    virtual int32_t AddRef() = 0;        // 0
    virtual int32_t Release() = 0;       // 1
    virtual int32_t version() { return 2; } // 2: the interface level

protected:
    ~session_plugin_ifc() = default;
};

class session_plugin_ifc_v1 : public session_plugin_ifc {
public:
    virtual void close() = 0;                                 // 3
    virtual int32_t start() = 0;                              // 4: protocol level, 0 for none
    virtual int32_t set_remote_version(int32_t level) = 0;    // 5: non-zero accepts
    virtual socket_sink *attach_socket(socket_trans *t) = 0;  // 6

protected:
    ~session_plugin_ifc_v1() = default;
};

class session_plugin_ifc_v2 : public session_plugin_ifc_v1 {
public:
    virtual void started() = 0; // 7: once, only for level 2 or more

protected:
    ~session_plugin_ifc_v2() = default;
};

class socket_sink {
public:
    virtual int32_t AddRef() = 0;                 // 0
    virtual int32_t Release() = 0;                // 1
    virtual int32_t version() = 0;                // 2: 1
    virtual void closed() = 0;                    // 3: the peer closed the channel
    virtual void opened() = 0;                    // 4: linked, queued data delivered
    virtual void nop() = 0;                       // 5: does nothing
    virtual void received(void *netbuf_handle) = 0; // 6: one packet of the channel
    virtual void command(void *netbuf_handle) = 0;  // 7: data addressed by name

protected:
    ~socket_sink() = default;
};

} // namespace plugin_abi
