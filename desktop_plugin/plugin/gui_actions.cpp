#include "gui_actions.h"

#include <kvsc/desktop_driver.h>

namespace desktop {

qeljson::element basic_gui_actions::handle_callback(const std::string &name, const qeljson::element &)
{
    qeljson::element out;
    if (name != "monitors")
        return out;
    const std::vector<kvsc::monitor_info> monitors = kvsc::get_monitors();
    if (monitors.empty())
        return out;
    auto &items = out.make_array();
    for (const kvsc::monitor_info &m : monitors) {
        qeljson::element e;
        e.make_string() = m.name;
        items.push_back(e);
    }
    return out;
}

} // namespace desktop
