#include "plugin_entry.h"

#include "desktop_session.h"
#include "gui_actions.h"
#include "plugin_globals.h"
#include "plugin_info.h"

#include <kvsc/protocol_log.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/init.h>
#include <vector>

namespace desktop {

namespace {
flag::init_item_api *g_flag_api = nullptr;
}

int load_plugin(plugin_abi::init_ifc *host, const std::function<void(const void *table)> &bind)
{
    g_host = host;
    g_flag_api = host->get_flag_api();
    try {
        const void *table = host->get_library_init();
        if (bind) {
            bind(table);
        } else {
            // Kept for the life of the process, as the library is.
            static mirn::init *library = new mirn::init(static_cast<const mirn_api_t *>(table));
            (void)library;
        }
        if (g_flag_api) {
            flag::use_registry(g_flag_api);
            flag::item::init_each_once(g_flag_api);
        }
    } catch (...) {
        return 1;
    }

    auto *actions = new basic_gui_actions;
    actions->AddRef();
    const std::string desk = "desktop";
    plugin_abi::state_ifc *root = host->get_root_state();
    actions->state_init(root ? root->child(xapi_in<std::string>::from(&desk)) : nullptr);
    actions->state_callback_add("monitors");
    // Lives as long as the process, as the host's registration does; held
    // here too, so that the leak checker sees it held.
    static auto *kept = new std::vector<basic_gui_actions *>;
    kept->push_back(actions);

    kvsc::init_protocol_log();
    int n = 0;
    const named_counter *counters = counter_table(&n);
    for (int i = 0; i < n; ++i)
        host->set_named_pointer(counters[i].name, counters[i].counter);
    host->register_plugin("desktop", &make_session, &plugin_info);
    return 0;
}

} // namespace desktop
