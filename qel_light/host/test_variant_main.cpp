// The session host's test variant: the same program, but it lists the
// plug-ins the relay offers and accepts packages signed with the project's
// test key, so that tests can download and load plug-ins through it. Each
// "--test-state=KEY=VALUE" (taken off the command line before the program
// reads it) is written into the root state once the plug-ins registered,
// as the user interface writes its customization there.
#include "main_sequence.h"

#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/plugins/builtin_plugins.h>
#include "session_plugins.h"

#include <qel_light/session/plugin_def.h>

#include <mirn_pack_tool/pack_writer.h>

#include <cstring>
#include <vector>

int main(int argc, char **argv)
{
    plugin::set_register_chat_plugin(&register_chat_plugin);
    qel_light::host::variant().server_listing = true;
    qel_light::plugin_def::set_test_keys({mirn_pack::public_key_blob()});
    const char prefix[] = "--test-state=";
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        const char *a = argv[i];
        const char *eq = i > 0 && std::strncmp(a, prefix, sizeof prefix - 1) == 0
                             ? std::strchr(a + sizeof prefix - 1, '=')
                             : nullptr;
        if (eq)
            qel_light::host::variant().root_state.emplace_back(std::string(a + sizeof prefix - 1, eq),
                                                                std::string(eq + 1));
        else
            args.push_back(argv[i]);
    }
    args.push_back(nullptr);
    return qel_light::host::run_main_sequence(int(args.size() - 1), args.data());
}
