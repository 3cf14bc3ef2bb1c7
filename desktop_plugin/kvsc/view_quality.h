#pragma once
// The viewer's view-quality presets: for each, the pixel format and the
// preferred encoding the decoder requests, and the JPEG level and dual flag
// its update requests carry.
#include "wire.h"

#include <map>
#include <string>
#include <vector>

namespace kvsc {

struct view_quality_preset {
    const char *id;
    const char *text;  // null: not offered in the list
    uint32_t encoding;
    uint32_t bits_per_pixel, depth, true_colour;
    uint32_t blue_max, green_max, red_max;
    uint32_t blue_shift, green_shift, red_shift;
    uint32_t jpeg_level;
    uint32_t dual;

    pixel_format format() const;
};

// The table in order, ended by a record whose id is null.
const view_quality_preset *view_quality_presets();
// {"id", "text"} for each preset with a display text, in table order.
std::vector<std::map<std::string, std::string>> view_quality_presets_list();
// Null for an id that is not in the table.
const view_quality_preset *find_view_quality(const std::string &id);

} // namespace kvsc
