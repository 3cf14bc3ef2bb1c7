#include "region.h"

#include <mirn-rpt/core/exception.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kvsc {
namespace {

void reserve(region_rec *r, int64_t wanted)
{
    if (wanted <= r->capacity)
        return;
    auto *grown = static_cast<box *>(std::realloc(r->boxes, size_t(wanted) * sizeof(box)));
    if (!grown)
        throw std::bad_alloc();
    r->boxes = grown;
    r->capacity = wanted;
}

void set_extents(region_rec *r)
{
    if (r->count == 0) {
        r->extents = box{};
        return;
    }
    box e{r->boxes[0].x1, r->boxes[0].y1, r->boxes[0].x2, r->boxes[r->count - 1].y2};
    for (int64_t i = 0; i < r->count; ++i) {
        e.x1 = std::min(e.x1, r->boxes[i].x1);
        e.x2 = std::max(e.x2, r->boxes[i].x2);
    }
    r->extents = e;
}

bool extents_overlap(const box &a, const box &b)
{
    return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

struct interval {
    int64_t x1, x2;
    bool operator==(const interval &) const = default;
};

enum class op { unite, intersect, subtract };

// Combines two sorted, disjoint interval lists of one band.
void combine(const interval *a, size_t na, const interval *b, size_t nb, op kind, std::vector<interval> &out)
{
    out.clear();
    if (kind == op::unite) {
        size_t i = 0, j = 0;
        while (i < na || j < nb) {
            interval next = (j >= nb || (i < na && a[i].x1 <= b[j].x1)) ? a[i++] : b[j++];
            if (!out.empty() && next.x1 <= out.back().x2)
                out.back().x2 = std::max(out.back().x2, next.x2);
            else
                out.push_back(next);
        }
    } else if (kind == op::intersect) {
        size_t i = 0, j = 0;
        while (i < na && j < nb) {
            const int64_t x1 = std::max(a[i].x1, b[j].x1);
            const int64_t x2 = std::min(a[i].x2, b[j].x2);
            if (x1 < x2)
                out.push_back({x1, x2});
            if (a[i].x2 < b[j].x2)
                ++i;
            else
                ++j;
        }
    } else {
        size_t j = 0;
        for (size_t i = 0; i < na; ++i) {
            int64_t x1 = a[i].x1;
            const int64_t x2 = a[i].x2;
            while (j < nb && b[j].x2 <= x1)
                ++j;
            size_t k = j;
            while (k < nb && b[k].x1 < x2) {
                if (b[k].x1 > x1)
                    out.push_back({x1, b[k].x1});
                x1 = std::max(x1, b[k].x2);
                if (x1 >= x2)
                    break;
                ++k;
            }
            if (x1 < x2)
                out.push_back({x1, x2});
        }
    }
}

// The x intervals of the band of r covering [y0, y1), if any; idx walks the
// bands downwards as y grows.
size_t band_at(const region_rec *r, int64_t &idx, int64_t y0, std::vector<interval> &out)
{
    out.clear();
    while (idx < r->count && r->boxes[idx].y2 <= y0)
        ++idx;
    if (idx >= r->count || r->boxes[idx].y1 > y0)
        return 0;
    const int64_t band_y1 = r->boxes[idx].y1;
    for (int64_t k = idx; k < r->count && r->boxes[k].y1 == band_y1; ++k)
        out.push_back({r->boxes[k].x1, r->boxes[k].x2});
    return out.size();
}

void general_op(const region_rec *a, const region_rec *b, region_rec *out, op kind)
{
    thread_local std::vector<int64_t> ys;
    thread_local std::vector<interval> ia, ib, res, prev;
    thread_local std::vector<box> result;
    ys.clear();
    result.clear();
    for (const region_rec *r : {a, b}) {
        for (int64_t i = 0; i < r->count; ++i) {
            if (i == 0 || r->boxes[i].y1 != r->boxes[i - 1].y1) {
                ys.push_back(r->boxes[i].y1);
                ys.push_back(r->boxes[i].y2);
            }
        }
    }
    std::sort(ys.begin(), ys.end());
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    int64_t idx_a = 0, idx_b = 0;
    size_t prev_start = 0;
    bool have_prev = false;
    int64_t prev_y2 = 0;
    for (size_t k = 0; k + 1 < ys.size(); ++k) {
        const int64_t y0 = ys[k], y1 = ys[k + 1];
        band_at(a, idx_a, y0, ia);
        band_at(b, idx_b, y0, ib);
        combine(ia.data(), ia.size(), ib.data(), ib.size(), kind, res);
        if (res.empty()) {
            have_prev = false;
            continue;
        }
        if (have_prev && prev_y2 == y0 && prev == res) {
            for (size_t m = prev_start; m < result.size(); ++m)
                result[m].y2 = y1;
        } else {
            prev_start = result.size();
            for (const interval &iv : res)
                result.push_back({iv.x1, y0, iv.x2, y1});
            prev = res;
        }
        have_prev = true;
        prev_y2 = y1;
    }
    // Arrays grow four times at a time and shrink only below a quarter, so a
    // region filled and cleared every frame keeps its array.
    const int64_t n = int64_t(result.size());
    if (n == 0) {
        if (out->capacity < 4)
            reserve(out, 4);
    } else if (n > out->capacity) {
        int64_t cap = std::max<int64_t>(4, 4 * std::max(a->count, b->count));
        while (cap < n)
            cap *= 4;
        reserve(out, cap);
    } else if (n < out->capacity / 4) {
        auto *shrunk = static_cast<box *>(std::realloc(out->boxes, size_t(n) * sizeof(box)));
        if (shrunk) {
            out->boxes = shrunk;
            out->capacity = n;
        }
    }
    if (n)
        std::memcpy(out->boxes, result.data(), size_t(n) * sizeof(box));
    out->count = n;
    set_extents(out);
}

bool contains(const box &outer, const box &inner)
{
    return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 && outer.y2 >= inner.y2;
}

} // namespace

region_rec *region_create()
{
    auto *r = new region_rec;
    reserve(r, 4);
    return r;
}

void region_destroy(region_rec *r)
{
    if (!r)
        return;
    std::free(r->boxes);
    delete r;
}

int region_copy(region_rec *dst, const region_rec *src)
{
    if (dst == src)
        return 1;
    reserve(dst, src->count);
    dst->count = src->count;
    dst->extents = src->extents;
    if (src->count)
        std::memcpy(dst->boxes, src->boxes, size_t(src->count) * sizeof(box));
    return 1;
}

int region_union(const region_rec *a, const region_rec *b, region_rec *out)
{
    if (a == b || a->count == 0)
        return region_copy(out, b);
    if (b->count == 0)
        return region_copy(out, a);
    if (a->count == 1 && contains(a->extents, b->extents))
        return region_copy(out, a);
    if (b->count == 1 && contains(b->extents, a->extents))
        return region_copy(out, b);
    general_op(a, b, out, op::unite);
    return 1;
}

int region_intersect(const region_rec *a, const region_rec *b, region_rec *out)
{
    if (a->count == 0 || b->count == 0 || !extents_overlap(a->extents, b->extents)) {
        out->count = 0;
        out->extents = box{};
        return 1;
    }
    general_op(a, b, out, op::intersect);
    return 1;
}

int region_subtract(const region_rec *a, const region_rec *b, region_rec *out)
{
    if (a->count == 0 || b->count == 0 || !extents_overlap(a->extents, b->extents))
        return region_copy(out, a);
    general_op(a, b, out, op::subtract);
    return 1;
}

int region_translate(region_rec *r, int64_t dx, int64_t dy)
{
    for (int64_t i = 0; i < r->count; ++i) {
        r->boxes[i].x1 += dx;
        r->boxes[i].x2 += dx;
        r->boxes[i].y1 += dy;
        r->boxes[i].y2 += dy;
    }
    r->extents.x1 += dx;
    r->extents.x2 += dx;
    r->extents.y1 += dy;
    r->extents.y2 += dy;
    return 1;
}

int region_equal(const region_rec *a, const region_rec *b)
{
    if (a->count != b->count)
        return 0;
    if (a->count == 0)
        return 1;
    if (!(a->extents == b->extents))
        return 0;
    return std::memcmp(a->boxes, b->boxes, size_t(a->count) * sizeof(box)) == 0 ? 1 : 0;
}

int rect_in_region(const region_rec *r, int64_t x, int64_t y, int64_t width, int64_t height)
{
    if (r->count == 0 || width <= 0 || height <= 0)
        return 0;
    const box rect{x, y, x + width, y + height};
    if (!extents_overlap(r->extents, rect))
        return 0;
    int64_t covered = 0;
    for (int64_t i = 0; i < r->count; ++i) {
        const box &b = r->boxes[i];
        if (b.y1 >= rect.y2)
            break;
        const int64_t w = std::min(b.x2, rect.x2) - std::max(b.x1, rect.x1);
        const int64_t h = std::min(b.y2, rect.y2) - std::max(b.y1, rect.y1);
        if (w > 0 && h > 0)
            covered += w * h;
    }
    if (covered == 0)
        return 0;
    return covered == width * height ? 1 : 2;
}

Region::Region() { reserve(&m_rec, 4); }

Region::Region(const Rect &rect) : Region() { add_rect(rect); }

Region::Region(const Region &other) : Region() { region_copy(&m_rec, &other.m_rec); }

Region &Region::operator=(const Region &other)
{
    region_copy(&m_rec, &other.m_rec);
    return *this;
}

Region::~Region() { std::free(m_rec.boxes); }

void Region::assign(const Region &other) { region_copy(&m_rec, &other.m_rec); }

void Region::swap(Region &other) noexcept { std::swap(m_rec, other.m_rec); }

void Region::clear()
{
    m_rec.count = 0;
    m_rec.extents = box{};
}

void Region::add_rect(const Rect &rect)
{
    if (rect.width < 0 || rect.height < 0)
        return;
    box single{rect.x, rect.y, int64_t(rect.x) + rect.width, int64_t(rect.y) + rect.height};
    region_rec r{1, 1, &single, single};
    region_union(&m_rec, &r, &m_rec);
}

void Region::translate(int32_t dx, int32_t dy) { region_translate(&m_rec, dx, dy); }
void Region::union_with(const Region &other) { region_union(&m_rec, &other.m_rec, &m_rec); }
void Region::subtract(const Region &other) { region_subtract(&m_rec, &other.m_rec, &m_rec); }
void Region::intersect(const Region &other) { region_intersect(&m_rec, &other.m_rec, &m_rec); }

void Region::intersect_rect(const Rect &rect)
{
    if (rect.width < 0 || rect.height < 0) {
        clear();
        return;
    }
    box single{rect.x, rect.y, int64_t(rect.x) + rect.width, int64_t(rect.y) + rect.height};
    region_rec r{1, 1, &single, single};
    region_intersect(&m_rec, &r, &m_rec);
}

Rect Region::bounding_rect() const
{
    const box &e = m_rec.extents;
    return Rect{int32_t(e.x1), int32_t(e.y1), int32_t(e.x2 - e.x1), int32_t(e.y2 - e.y1)};
}

bool Region::overlaps(const Rect &rect) const
{
    return rect_in_region(&m_rec, rect.x, rect.y, rect.width, rect.height) != 0;
}

bool Region::get_rects(std::vector<Rect> &out, bool left_to_right, bool top_down, int64_t max_area) const
{
    out.clear();
    out.reserve(size_t(m_rec.count));
    if (m_rec.count == 0)
        return false;
    // Band start indices, so bands can be walked in either direction.
    std::vector<int64_t> starts;
    for (int64_t i = 0; i < m_rec.count; ++i)
        if (i == 0 || m_rec.boxes[i].y1 != m_rec.boxes[i - 1].y1)
            starts.push_back(i);
    starts.push_back(m_rec.count);
    const int64_t bands = int64_t(starts.size()) - 1;
    for (int64_t bi = 0; bi < bands; ++bi) {
        const int64_t band = top_down ? bi : bands - 1 - bi;
        const int64_t first = starts[size_t(band)], last = starts[size_t(band) + 1];
        for (int64_t k = 0; k < last - first; ++k) {
            const box &b = m_rec.boxes[left_to_right ? first + k : last - 1 - k];
            if (b.x2 == b.x1)
                throw mirn::exception("div by zero");
            int64_t h = max_area / (b.x2 - b.x1);
            if (h == 0)
                h = b.y2 - b.y1;
            for (int64_t y = b.y1; y < b.y2; y += h)
                out.push_back(Rect{int32_t(b.x1), int32_t(y), int32_t(b.x2 - b.x1), int32_t(std::min(h, b.y2 - y))});
        }
    }
    return !out.empty();
}

Region operator|(const Region &a, const Region &b)
{
    Region r(a);
    r.union_with(b);
    return r;
}

Region operator-(const Region &a, const Region &b)
{
    Region r(a);
    r.subtract(b);
    return r;
}

Region operator&(const Region &a, const Region &b)
{
    Region r(a);
    r.intersect(b);
    return r;
}

bool intersect(Rect &rect, const Rect &other)
{
    const int64_t x1 = std::max<int64_t>(rect.x, other.x);
    const int64_t y1 = std::max<int64_t>(rect.y, other.y);
    const int64_t x2 = std::min<int64_t>(int64_t(rect.x) + rect.width, int64_t(other.x) + other.width);
    const int64_t y2 = std::min<int64_t>(int64_t(rect.y) + rect.height, int64_t(other.y) + other.height);
    if (rect.empty() || other.empty() || x2 <= x1 || y2 <= y1) {
        rect = Rect{};
        return false;
    }
    rect = Rect{int32_t(x1), int32_t(y1), int32_t(x2 - x1), int32_t(y2 - y1)};
    return true;
}

bool overlaps(const Rect &a, const Rect &b)
{
    Rect copy = a;
    return intersect(copy, b);
}

} // namespace kvsc
