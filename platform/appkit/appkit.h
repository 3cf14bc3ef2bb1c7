#pragma once
// platform::appkit: how a background process presents itself to the
// desktop. A process that would otherwise show an icon in the Dock turns
// itself into a user-interface element without one. Linux desktops give a
// process no such icon unless it opens a window, so both calls change
// nothing; they are recorded so that a caller's start-up can be checked.
#include <string>
#include <vector>

namespace platform::appkit {

// Turns the current process into a user-interface element.
void transform_to_ui_element();
// The activation policy "accessory": no Dock icon, no menu bar.
void set_activation_policy_accessory();
// The activation policy "regular": Dock icon and menu bar.
void set_activation_policy_regular();
// Turns the current process into a foreground application.
void transform_to_foreground();
// Brings the application to the front, ignoring other applications.
void activate_ignoring_other_apps();
// The Dock icon becomes the named image of the application's resources.
void set_dock_icon(const std::string &image_name);

// The calls made so far in this process, in order ("transform_process_type",
// "activation_policy accessory", "activation_policy regular",
// "transform_process_type foreground", "activate ignoring other apps",
// "dock_icon <name>").
std::vector<std::string> recorded_calls();

} // namespace platform::appkit
