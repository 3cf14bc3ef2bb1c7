#pragma once
// The session plug-ins compiled into the session host: their registration
// functions, which the host's start-up calls instead of loading a library,
// and their information functions. Each registration publishes the
// plug-in's named counters, registers it with the host and writes its
// defaults; a second call is refused by the host and changes nothing else.
#include <cstdint>

void register_recording_plugin();
void register_chat_plugin();
void register_file_transfer_plugin();
void register_sysinfo_plugin();
void register_port_forward_plugin();

namespace plugin_recording {
const void *info_packet(int32_t *size); // 1084 bytes
}
namespace plugin_sysinfo {
const void *info_packet(int32_t *size); // 330 bytes
}
namespace plugin_port_forward {
const void *info_packet(int32_t *size); // 1056 bytes
}
namespace plugin_file_transfer {
const void *info_packet(int32_t *size); // 703 bytes
}
