#include "appkit.h"

#include <mutex>

namespace platform::appkit {

namespace {

std::mutex g_lock;
std::vector<std::string> &calls()
{
    static auto *c = new std::vector<std::string>;
    return *c;
}

void record(const char *what)
{
    std::lock_guard l(g_lock);
    calls().emplace_back(what);
}

} // namespace

void transform_to_ui_element() { record("transform_process_type"); }
void set_activation_policy_accessory() { record("activation_policy accessory"); }
void set_activation_policy_regular() { record("activation_policy regular"); }
void transform_to_foreground() { record("transform_process_type foreground"); }
void activate_ignoring_other_apps() { record("activate ignoring other apps"); }
void set_dock_icon(const std::string &image_name) { record(("dock_icon " + image_name).c_str()); }

std::vector<std::string> recorded_calls()
{
    std::lock_guard l(g_lock);
    return calls();
}

} // namespace platform::appkit
