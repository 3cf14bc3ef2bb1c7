#pragma once
// kvsc::synthetic::memory_frame: a host image frame in memory for tools and
// tests. Drawing outside the frame is ignored; presenting hands the frame
// to the owner's callback (on the presenting thread) and confirms at once.
// Counted: the last Release deletes it.
#include <mirn-rpt/core/abi_frame.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace kvsc::synthetic {

class memory_frame final : public mirn_abi::image_frame_ifc {
public:
    memory_frame(int32_t w, int32_t h, uint32_t version, std::function<void(const memory_frame &)> on_present)
        : m_w(w), m_h(h), m_version(version), m_pixels(size_t(w) * size_t(h), 0), m_on_present(std::move(on_present))
    {
    }
    int32_t AddRef() override { return m_refs.fetch_add(1) + 1; }
    int32_t Release() override
    {
        const int32_t left = m_refs.fetch_sub(1) - 1;
        if (left == 0)
            delete this;
        return left;
    }
    uint32_t version() override { return m_version; }
    void close() override {}
    void fill_rect(const mirn_abi::Rect &r, uint32_t colour) override
    {
        if (!clip(r))
            return;
        for (int32_t y = r.y; y < r.y + r.height; ++y)
            std::fill_n(&m_pixels[size_t(y) * m_w + r.x], r.width, colour);
    }
    void put_pixels(const mirn_abi::Rect &r, const uint32_t *px, int64_t stride) override
    {
        if (!clip(r))
            return;
        m_put += uint64_t(r.width) * uint64_t(r.height);
        for (int32_t y = 0; y < r.height; ++y)
            std::memcpy(&m_pixels[size_t(r.y + y) * m_w + r.x], reinterpret_cast<const uint8_t *>(px) + y * stride,
                        size_t(r.width) * 4);
    }
    void copy_rect(const mirn_abi::Rect &r, const mirn_abi::Point &from) override
    {
        if (!clip(r) || !clip({from.x, from.y, r.width, r.height}))
            return;
        std::vector<uint32_t> area(size_t(r.width) * size_t(r.height));
        for (int32_t y = 0; y < r.height; ++y)
            std::memcpy(&area[size_t(y) * r.width], &m_pixels[size_t(from.y + y) * m_w + from.x], size_t(r.width) * 4);
        const uint64_t put = m_put;
        put_pixels(r, area.data(), int64_t(r.width) * 4);
        m_put = put;
    }
    void copy_from(const mirn_abi::Rect &r, image_frame_ifc *other) override
    {
        auto *o = static_cast<memory_frame *>(other);
        if (!clip(r) || o->m_w != m_w || o->m_h != m_h)
            return;
        for (int32_t y = r.y; y < r.y + r.height; ++y)
            std::memcpy(&m_pixels[size_t(y) * m_w + r.x], &o->m_pixels[size_t(y) * m_w + r.x], size_t(r.width) * 4);
    }
    void reserved_slot() override {}
    void get_size(int32_t &w, int32_t &h) override
    {
        w = m_w;
        h = m_h;
    }
    void get_pixels(const mirn_abi::Rect &r, uint32_t *px, int64_t stride) override
    {
        if (!clip(r))
            return;
        for (int32_t y = 0; y < r.height; ++y)
            std::memcpy(reinterpret_cast<uint8_t *>(px) + y * stride, &m_pixels[size_t(r.y + y) * m_w + r.x],
                        size_t(r.width) * 4);
    }
    void set_cursor_hidden(bool) override {}
    void set_cursor(int32_t, int32_t, const mirn_abi::Point &, const uint32_t *) override {}
    void present(mirn_abi::image_frame_presented *callback) override
    {
        m_on_present(*this);
        callback->presented();
    }
    const std::vector<uint32_t> &pixels() const { return m_pixels; }
    // Pixels handed in by put_pixels since the frame was made: what the
    // decoder decoded, copies within the frame not counted.
    uint64_t put_count() const { return m_put; }
    int32_t width() const { return m_w; }
    int32_t height() const { return m_h; }

private:
    // Inside and not empty: a rectangle without area draws nothing (a
    // server may send one), and no pixel of it may be addressed.
    bool clip(const mirn_abi::Rect &r) const
    {
        return r.x >= 0 && r.y >= 0 && r.width > 0 && r.height > 0 && int64_t(r.x) + r.width <= m_w &&
               int64_t(r.y) + r.height <= m_h;
    }
    int32_t m_w, m_h;
    uint32_t m_version;
    std::vector<uint32_t> m_pixels;
    uint64_t m_put = 0;
    std::function<void(const memory_frame &)> m_on_present;
    std::atomic<int32_t> m_refs{0};
};

} // namespace kvsc::synthetic
