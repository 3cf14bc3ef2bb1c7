// QelLightFast: the headless session host that the session monitor starts
// in the user's graphical session once an operator was granted access.
#include "main_sequence.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/plugins/builtin_plugins.h>

int main(int argc, char **argv)
{
    // Chat registers with the host's basic plug-ins, at the plug-in layer's start.
    plugin::set_register_chat_plugin(&register_chat_plugin);
    return qel_light::host::run_main_sequence(argc, argv);
}
