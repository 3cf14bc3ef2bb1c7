#include "session_plugins.h"

#include "host_session.h"

#include <qel_light/session/plugin_def.h>
#include <qel_light/session/plugin_loader.h>
#include <qel_light/session/plugins.h>

#include <memory>

namespace qel_light::host {

test_variant &variant()
{
    static test_variant v;
    return v;
}

void install_session_plugins(cb &session, const std::string &instance_directory)
{
    qel_light::plugin_def::set_loc_instance(instance_directory);
    auto manager = std::make_shared<qel_light::plugins>(&session);
    auto loader = std::make_shared<qel_light::plugin_loader>();
    manager->set_loader([loader](const qel_light::program_ref &p) { loader->plugin_lib_load(p); });
    session.set_plugins(manager);
}

} // namespace qel_light::host
