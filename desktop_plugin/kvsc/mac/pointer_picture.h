#pragma once
// The annotation pointer's picture: a PNG file decoded into the overlay's
// picture form (straight alpha, blue-green-red-alpha bytes).
//
// Guarantees: never throws. A file that is missing, unreadable, not a PNG,
// damaged, or larger than max_side on either side gives no picture and the
// reason in `why_not`; a picture is either whole or not there.
#include <platform/display/x11_overlay.h>

#include <optional>
#include <string>

namespace kvsc::mac {

constexpr int32_t pointer_picture_max_side = 1024;

std::optional<platform::display::argb_picture> load_pointer_picture(const std::string &path, std::string &why_not);

} // namespace kvsc::mac
