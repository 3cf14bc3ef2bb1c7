#include "recorded_run.h"

#include <zlib.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace kvsc::synthetic {

namespace {

constexpr char magic[8] = {'K', 'V', 'S', 'C', 'R', 'U', 'N', '1'};

void put32(std::string &out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(char((v >> (8 * i)) & 0xff));
}

class reader {
public:
    explicit reader(const std::string &bytes) : m_bytes(bytes) {}
    bool u32(uint32_t &v)
    {
        if (m_bytes.size() - m_at < 4)
            return false;
        v = 0;
        for (int i = 0; i < 4; ++i)
            v |= uint32_t(uint8_t(m_bytes[m_at + size_t(i)])) << (8 * i);
        m_at += 4;
        return true;
    }
    bool bytes(size_t n, std::string &out)
    {
        if (m_bytes.size() - m_at < n)
            return false;
        out.assign(m_bytes, m_at, n);
        m_at += n;
        return true;
    }
    bool at_end() const { return m_at == m_bytes.size(); }

private:
    const std::string &m_bytes;
    size_t m_at = 0;
};

uint64_t area(const std::vector<Rect> &rects)
{
    uint64_t sum = 0;
    for (const Rect &r : rects)
        sum += uint64_t(uint32_t(r.width)) * uint32_t(r.height);
    return sum;
}

} // namespace

void recorded_run::apply(size_t frame, std::vector<uint32_t> &screen) const
{
    const recorded_frame &f = frames.at(frame);
    screen.resize(size_t(width) * size_t(height));
    size_t at = 0;
    for (const Rect &r : f.rects)
        for (int32_t y = 0; y < r.height; ++y, at += size_t(r.width))
            std::memcpy(&screen[size_t(r.y + y) * size_t(width) + size_t(r.x)], &f.pixels[at], size_t(r.width) * 4);
}

std::string recorded_run::serialize() const
{
    std::string out(magic, sizeof magic);
    put32(out, uint32_t(width));
    put32(out, uint32_t(height));
    put32(out, uint32_t(frames.size()));
    put32(out, uint32_t(name.size()));
    out += name;
    for (const recorded_frame &f : frames) {
        put32(out, uint32_t(f.rects.size()));
        for (const Rect &r : f.rects) {
            put32(out, uint32_t(r.x));
            put32(out, uint32_t(r.y));
            put32(out, uint32_t(r.width));
            put32(out, uint32_t(r.height));
        }
        const uLong raw = uLong(f.pixels.size() * 4);
        std::string packed(compressBound(raw), '\0');
        uLongf packed_size = uLongf(packed.size());
        compress2(reinterpret_cast<Bytef *>(packed.data()), &packed_size,
                  reinterpret_cast<const Bytef *>(f.pixels.data()), raw, Z_BEST_COMPRESSION);
        packed.resize(packed_size);
        put32(out, uint32_t(packed.size()));
        out += packed;
    }
    return out;
}

bool recorded_run::parse(const std::string &bytes, recorded_run &out, std::string &error)
{
    reader in(bytes);
    std::string head;
    if (!in.bytes(sizeof magic, head) || std::memcmp(head.data(), magic, sizeof magic) != 0) {
        error = "not a recorded run";
        return false;
    }
    uint32_t w, h, count, name_length;
    if (!in.u32(w) || !in.u32(h) || !in.u32(count) || !in.u32(name_length) || !in.bytes(name_length, out.name)) {
        error = "truncated header";
        return false;
    }
    if (w == 0 || h == 0 || w > uint32_t(max_side) || h > uint32_t(max_side) || count == 0 || count > max_frames) {
        error = "screen size or frame count out of range";
        return false;
    }
    out.width = int32_t(w);
    out.height = int32_t(h);
    out.frames.clear();
    for (uint32_t i = 0; i < count; ++i) {
        recorded_frame f;
        uint32_t n;
        if (!in.u32(n)) {
            error = "truncated frame";
            return false;
        }
        // Non-overlapping rectangles inside the screen: no more than pixels.
        if (uint64_t(n) > uint64_t(w) * h) {
            error = "too many rectangles";
            return false;
        }
        Region seen;
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t x, y, rw, rh;
            if (!in.u32(x) || !in.u32(y) || !in.u32(rw) || !in.u32(rh)) {
                error = "truncated frame";
                return false;
            }
            if (rw == 0 || rh == 0 || x >= w || y >= h || rw > w - x || rh > h - y) {
                error = "rectangle outside the screen";
                return false;
            }
            const Rect r{int32_t(x), int32_t(y), int32_t(rw), int32_t(rh)};
            if (seen.overlaps(r)) {
                error = "overlapping rectangles";
                return false;
            }
            seen.add_rect(r);
            f.rects.push_back(r);
        }
        if (i == 0 && !(seen == Region(Rect{0, 0, int32_t(w), int32_t(h)}))) {
            error = "the first frame does not cover the screen";
            return false;
        }
        uint32_t packed_size;
        std::string packed;
        if (!in.u32(packed_size) || !in.bytes(packed_size, packed)) {
            error = "truncated pixels";
            return false;
        }
        const uint64_t pixels = area(f.rects);
        // zlib packs at most about 1032:1: a claim beyond that is no record,
        // and must not make us allocate for it.
        if (pixels * 4 > uint64_t(packed_size) * 1032 + 64) {
            error = "pixels do not match the rectangles";
            return false;
        }
        f.pixels.resize(size_t(pixels));
        uLongf raw = uLongf(pixels * 4);
        const int z = uncompress(reinterpret_cast<Bytef *>(f.pixels.data()), &raw,
                                 reinterpret_cast<const Bytef *>(packed.data()), uLong(packed.size()));
        if (z != Z_OK || raw != pixels * 4) {
            error = "pixels do not match the rectangles";
            return false;
        }
        out.frames.push_back(std::move(f));
    }
    if (!in.at_end()) {
        error = "bytes after the last frame";
        return false;
    }
    return true;
}

bool recorded_run::save(const std::string &path, std::string &error) const
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    const std::string bytes = serialize();
    if (!f || !f.write(bytes.data(), std::streamsize(bytes.size())) || !f.flush()) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}

bool recorded_run::load(const std::string &path, recorded_run &out, std::string &error)
{
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        error = "cannot read " + path;
        return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return parse(bytes, out, error);
}

} // namespace kvsc::synthetic
