#include "view_quality.h"

namespace kvsc {
namespace {

// id, text, encoding, bpp, depth, true colour, max b/g/r, shift b/g/r, JPEG level, dual
const view_quality_preset presets[] = {
    {"best_quality", "Best Quality", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {"high_speed", "High Speed", 16, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_24", "Full Color (32-bit Color, ZRLE)", 16, 32, 24, 1, 255, 255, 255, 0, 8, 16, 0, 0},
    {"ZRLE_16", "High Color (64k Colors, ZRLE)", 16, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0},
    {"ZRLE_8", "Medium Color (256 Colors, ZRLE)", 16, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
    {"ZRLE_6", "Low Color (64 Colors, ZRLE)", 16, 8, 6, 1, 3, 3, 3, 0, 2, 4, 0, 0},
    {"ZRLE_3", "Very Low Color (8 Colors, ZRLE)", 16, 8, 6, 1, 1, 1, 1, 0, 1, 2, 0, 0},
    {"KVSC_24_low", "Full Color (32-bit Color, KVSC Triple 60%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 0},
    {"KVSC_24_lowest", "Full Color (32-bit Color, KVSC Triple 15%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2, 0},
    {"KVSC_24_low_lossy", "Full Color (32-bit Color, KVSC Dual 60%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 1, 1},
    {"KVSC_24_lowest_lossy", "Full Color (32-bit Color, KVSC Dual 15%)", 19, 32, 24, 1, 255, 255, 255, 0, 8, 16, 2,
     1},
    {"KVSC_16_low", "High Color (64k Colors, KVSC Triple 60%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {"KVSC_16_lowest", "High Color (64k Colors, KVSC Triple 15%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 0},
    {"KVSC_16_low_lossy", "High Color (64k Colors, KVSC Dual 60%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 1},
    {"KVSC_16_lowest_lossy", "High Color (64k Colors, KVSC Dual 15%)", 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 2, 1},
    {"best_quality_ZRLE", nullptr, 16, 16, 16, 1, 31, 63, 31, 0, 5, 11, 0, 0},
    {"best_quality_KVSC", nullptr, 19, 16, 16, 1, 31, 63, 31, 0, 5, 11, 1, 0},
    {nullptr, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

} // namespace

pixel_format view_quality_preset::format() const
{
    pixel_format f;
    f.bits_per_pixel = bits_per_pixel;
    f.depth = depth;
    f.big_endian = false;
    f.true_colour = true_colour != 0;
    f.red_max = red_max & 0xFFFF;
    f.green_max = green_max & 0xFFFF;
    f.blue_max = blue_max & 0xFFFF;
    f.red_shift = red_shift & 0xFF;
    f.green_shift = green_shift & 0xFF;
    f.blue_shift = blue_shift & 0xFF;
    f.derive();
    return f;
}

const view_quality_preset *view_quality_presets() { return presets; }

std::vector<std::map<std::string, std::string>> view_quality_presets_list()
{
    std::vector<std::map<std::string, std::string>> list;
    for (const view_quality_preset *p = presets; p->id; ++p)
        if (p->text)
            list.push_back({{"id", p->id}, {"text", p->text}});
    return list;
}

const view_quality_preset *find_view_quality(const std::string &id)
{
    for (const view_quality_preset *p = presets; p->id; ++p)
        if (id == p->id)
            return p;
    return nullptr;
}

} // namespace kvsc
