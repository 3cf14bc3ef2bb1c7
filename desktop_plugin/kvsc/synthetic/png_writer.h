#pragma once
// Writes a 32-bit frame (0x00RRGGBB little-endian words) as an 8-bit RGB PNG,
// compressed with zlib, so test frames can be compared and looked at.
#include <cstdint>
#include <string>

namespace kvsc::synthetic {

// The PNG file's bytes.
std::string encode_png(const uint32_t *pixels, int32_t width, int32_t height, int64_t stride_pixels);
// False when the file cannot be written.
bool write_png(const std::string &path, const uint32_t *pixels, int32_t width, int32_t height,
               int64_t stride_pixels);

} // namespace kvsc::synthetic
