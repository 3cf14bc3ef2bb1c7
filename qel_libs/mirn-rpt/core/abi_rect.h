#pragma once
// mirn_abi::Rect: the rectangle that crosses the plug-in interface, with the
// bounding box, intersection and overlap helpers every user shares. A
// negative width or height makes it empty; zero does not.
#include <algorithm>
#include <cstdint>

namespace mirn_abi {

struct Rect {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool empty() const { return width < 0 || height < 0; }

    // Grows this rectangle to the bounding box of both.
    void merge(const Rect &other)
    {
        if (empty()) {
            *this = other;
            return;
        }
        if (other.empty())
            return;
        const int64_t left = std::min(x, other.x);
        const int64_t top = std::min(y, other.y);
        const int64_t right = std::max(int64_t(x) + width, int64_t(other.x) + other.width);
        const int64_t bottom = std::max(int64_t(y) + height, int64_t(other.y) + other.height);
        x = static_cast<int32_t>(left);
        y = static_cast<int32_t>(top);
        width = static_cast<int32_t>(right - left);
        height = static_cast<int32_t>(bottom - top);
    }
    // Shrinks this rectangle to the part it shares with `other`; false, and
    // all fields 0, when they share no pixel (an empty one shares none).
    // Sums in 64 bits, so edges near the 32-bit limits do not wrap.
    bool intersect(const Rect &other)
    {
        const int64_t left = std::max(x, other.x);
        const int64_t top = std::max(y, other.y);
        const int64_t right = std::min(int64_t(x) + width, int64_t(other.x) + other.width);
        const int64_t bottom = std::min(int64_t(y) + height, int64_t(other.y) + other.height);
        if (empty() || other.empty() || right <= left || bottom <= top) {
            *this = Rect{};
            return false;
        }
        *this = Rect{static_cast<int32_t>(left), static_cast<int32_t>(top), static_cast<int32_t>(right - left),
                     static_cast<int32_t>(bottom - top)};
        return true;
    }
    // Whether the two share at least one pixel.
    bool overlaps(const Rect &other) const
    {
        Rect copy = *this;
        return copy.intersect(other);
    }
    bool operator==(const Rect &o) const
    {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};
static_assert(sizeof(Rect) == 16);

} // namespace mirn_abi
