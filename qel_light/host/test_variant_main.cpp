// The session host's test variant: the same program, but it lists the
// plug-ins the relay offers and accepts packages signed with the project's
// test key, so that tests can download and load plug-ins through it.
#include "main_sequence.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/plugins/builtin_plugins.h>
#include "session_plugins.h"

#include <qel_light/session/plugin_def.h>

#include <mirn_pack_tool/pack_writer.h>

int main(int argc, char **argv)
{
    plugin::set_register_chat_plugin(&register_chat_plugin);
    qel_light::host::variant().server_listing = true;
    qel_light::plugin_def::set_test_keys({mirn_pack::public_key_blob()});
    return qel_light::host::run_main_sequence(argc, argv);
}
