// The recording plug-in's registration values: its information document
// and what registration publishes and writes.
#include "recording_session.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/common/builtin_frame.h>

namespace {

using builtin::connect_cmd;
using builtin::setting;
using builtin::text;
using element = qeljson::element;

std::string recording_block()
{
    builtin::info_text t;
    t.name = "recording";
    t.visible_name = "Session Recording";
    element destination = setting("folder", "Default destination folder for recorded files");
    destination["cmd"] = connect_cmd("location");
    element start = setting("text", "When session starts start recording");
    element silent, none;
    silent["id"] = text("silent");
    silent["text"] = text("Start recording without asking");
    none["id"] = text("");
    none["text"] = text("Don't start recording");
    start["values"].make_array() = {silent, none};
    start["cmd"] = connect_cmd("record", "silent");
    element allow_stop = setting("boolean", "Allow stopping of recording", "true");
    allow_stop["cmd"] = connect_cmd();
    element file_template = setting("text", "Default destination file template for recorded files", "");
    file_template["cmd"] = connect_cmd("name");
    element open_at_end = setting("boolean", "Play recording at end of session", "true");
    open_at_end["cmd"] = connect_cmd();
    t.settings["destination"] = destination;
    t.settings["start_recording"] = start;
    t.settings["allow_stop"] = allow_stop;
    t.settings["file_template"] = file_template;
    t.settings["open_at_end"] = open_at_end;
    return builtin::packed_info(t, 1084);
}

} // namespace

namespace plugin_recording {
const void *info_packet(int32_t *size)
{
    static const std::string block = recording_block();
    return builtin::info_block(block, size);
}
} // namespace plugin_recording

void register_recording_plugin()
{
    using namespace plugin_recording;
    builtin::publish_counters({{"recording_socket_count", &g_recording_socket_count},
                               {"recording_session_count", &g_recording_session_count},
                               {"recording_options_count", &g_recording_options_count},
                               {"recording_remote_host_notify_count", &g_recording_remote_host_notify_count}});
    builtin::register_with_host("recording", &make_session, &info_packet);
    builtin::set_default("recording.destination", builtin::desktop_folder());
}
