#pragma once
// basic_gui_actions: answers the GUI's "monitors" callback on the
// "desktop" state with this computer's monitor names, in the driver's
// order (null when there are none). Runs on the calling host thread.
#include "plugin_globals.h"

#include <qel_light/common/plugin_state.h>

namespace desktop {

class basic_gui_actions final : public plugin::state_callback_proxy {
public:
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    qeljson::element handle_callback(const std::string &name, const qeljson::element &value) override;

private:
    instance_count<&g_actions_count> m_count;
};

} // namespace desktop
