#pragma once
// A recorded screen run: what a desktop driver saw of a real screen, frame
// by frame (the damaged rectangles and their pixels), so that benchmarks and
// the synthetic screen can replay real scenes without an X server.
//
// File format, all integers little-endian:
//   "KVSCRUN1"                                            8 bytes
//   u32 width, u32 height, u32 frame count, u32 name length, name (UTF-8)
//   per frame:
//     u32 rectangle count, then per rectangle i32 x, i32 y, u32 w, u32 h
//     u32 compressed length, then zlib data of the rectangles' pixels:
//     0x00RRGGBB words, row by row, one rectangle after the other
// Frame 0 covers the whole screen. Rectangles lie inside the screen and do
// not overlap. Reading checks every count and size (sums in 64 bits) before
// it allocates, and refuses a file that breaks any of these rules.
#include <kvsc/region.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvsc::synthetic {

struct recorded_frame {
    std::vector<Rect> rects;
    std::vector<uint32_t> pixels;  // the rectangles' pixels, in order
};

struct recorded_run {
    static constexpr int32_t max_side = 16384;
    static constexpr uint32_t max_frames = 100000;

    std::string name;
    int32_t width = 0, height = 0;
    std::vector<recorded_frame> frames;

    // Writes frame's rectangles into a screen of width x height pixels.
    void apply(size_t frame, std::vector<uint32_t> &screen) const;

    std::string serialize() const;
    // False with a reason for a malformed record; `out` is then unspecified.
    static bool parse(const std::string &bytes, recorded_run &out, std::string &error);

    bool save(const std::string &path, std::string &error) const;
    static bool load(const std::string &path, recorded_run &out, std::string &error);
};

} // namespace kvsc::synthetic
