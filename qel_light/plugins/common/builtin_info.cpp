// The information documents of the built-in plug-ins whose sessions come
// later, and their registration hooks, which register nothing until then.
#include "builtin_frame.h"

#include <qel_light/plugins/builtin_plugins.h>

namespace {

using builtin::connect_cmd;
using builtin::permission;
using builtin::setting;
using element = qeljson::element;

std::string sysinfo_block()
{
    builtin::info_text t;
    t.name = "sysinfo";
    t.visible_name = "System Information";
    return builtin::packed_info(t, 330);
}

std::string port_forward_block()
{
    builtin::info_text t;
    t.name = "port_forward";
    t.visible_name = "Port Forward";
    t.version = "4.1.0beta1";
    t.features["listen"] = permission("Allow desk to accept connections");
    t.features["connect"] = permission("Allow desk to perform connects");
    t.features["allow_remote_address"] =
        permission("Allow accept from and connect to remote hosts not just localhost");
    element listen = setting("text", "Allowed listen filter", "allow_all");
    listen["cmd"] = connect_cmd();
    element connect = setting("text", "Allowed connect filter", "allow_all");
    connect["cmd"] = connect_cmd();
    t.settings["listen_filter"] = listen;
    t.settings["connect_filter"] = connect;
    t.settings["ssh_schema"] = setting("text", "Default ssh schema", "ssh://localhost:{PORT}");
    t.settings["rdp_schema"] = setting("text", "Default rdp schema", "rdp://localhost:{PORT}");
    return builtin::packed_info(t, 1056);
}

std::string file_transfer_block()
{
    builtin::info_text t;
    t.name = "file_transfer";
    t.visible_name = "File Transfer";
    t.features["send"] = permission("Sending files is enabled");
    t.features["recv"] = permission("Receiving files is enabled");
    t.settings["destination"] = setting("folder", "Default destination folder for transferred files");
    t.settings["show_dialog_on_finish"] = setting("boolean", "Show dialog after transfer(s) are completed", "false");
    return builtin::packed_info(t, 703);
}

} // namespace

namespace plugin_sysinfo {
const void *info_packet(int32_t *size)
{
    static const std::string block = sysinfo_block();
    return builtin::info_block(block, size);
}
} // namespace plugin_sysinfo

namespace plugin_port_forward {
const void *info_packet(int32_t *size)
{
    static const std::string block = port_forward_block();
    return builtin::info_block(block, size);
}
} // namespace plugin_port_forward

namespace plugin_file_transfer {
const void *info_packet(int32_t *size)
{
    static const std::string block = file_transfer_block();
    return builtin::info_block(block, size);
}
} // namespace plugin_file_transfer

