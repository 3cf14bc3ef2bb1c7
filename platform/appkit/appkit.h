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

// The calls made so far in this process, in order ("transform_process_type",
// "activation_policy accessory").
std::vector<std::string> recorded_calls();

} // namespace platform::appkit
