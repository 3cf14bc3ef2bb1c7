#include "png_writer.h"

#include <zlib.h>

#include <cstdio>
#include <vector>

namespace kvsc::synthetic {
namespace {

void be32(std::string &out, uint32_t v)
{
    out.push_back(char(v >> 24));
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8));
    out.push_back(char(v));
}

void chunk(std::string &out, const char *type, const std::string &data)
{
    be32(out, uint32_t(data.size()));
    std::string body(type, 4);
    body += data;
    out += body;
    be32(out, uint32_t(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
}

} // namespace

std::string encode_png(const uint32_t *pixels, int32_t width, int32_t height, int64_t stride)
{
    std::string raw;
    raw.reserve(size_t(height) * (size_t(width) * 3 + 1));
    for (int32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // no filter
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t p = pixels[y * stride + x];
            raw.push_back(char(p >> 16));
            raw.push_back(char(p >> 8));
            raw.push_back(char(p));
        }
    }
    uLongf bound = compressBound(uLong(raw.size()));
    std::vector<Bytef> zipped(bound);
    compress2(zipped.data(), &bound, reinterpret_cast<const Bytef *>(raw.data()), uLong(raw.size()), 6);
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    be32(header, uint32_t(width));
    be32(header, uint32_t(height));
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
    chunk(png, "IHDR", header);
    chunk(png, "IDAT", std::string(reinterpret_cast<const char *>(zipped.data()), bound));
    chunk(png, "IEND", "");
    return png;
}

bool write_png(const std::string &path, const uint32_t *pixels, int32_t width, int32_t height, int64_t stride)
{
    const std::string png = encode_png(pixels, width, height, stride);
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool ok = std::fwrite(png.data(), 1, png.size(), f) == png.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace kvsc::synthetic
