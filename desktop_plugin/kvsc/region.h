#pragma once
// kvsc::Region: a set of pixels as non-overlapping half-open boxes in the
// banded form of the X region algorithm.
//
// Invariants after every operation: boxes sorted by y1 then x1; the boxes of
// a band share y1 and y2 and neither overlap nor touch; vertically adjacent
// bands with the same x intervals are merged; the extents are the bounding
// box (all 0 when empty). A rectangle with a negative width or height adds
// nothing; one of zero width or height becomes a box of zero area.
// Allocation failure throws std::bad_alloc (a silently emptied region would
// lose changed areas). Not synchronised.
#include <mirn-rpt/core/abi_rect.h>

#include <cstdint>
#include <vector>

namespace kvsc {

using Rect = mirn_abi::Rect;

struct box {
    int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    bool operator==(const box &) const = default;
};

// The C-level record: capacity and count in boxes, the owned array, extents.
struct region_rec {
    int64_t capacity = 0;
    int64_t count = 0;
    box *boxes = nullptr;
    box extents;
};

region_rec *region_create();
void region_destroy(region_rec *r);
int region_copy(region_rec *dst, const region_rec *src);
// out may be a or b.
int region_union(const region_rec *a, const region_rec *b, region_rec *out);
int region_intersect(const region_rec *a, const region_rec *b, region_rec *out);
int region_subtract(const region_rec *a, const region_rec *b, region_rec *out);
int region_translate(region_rec *r, int64_t dx, int64_t dy);
int region_equal(const region_rec *a, const region_rec *b);
// 0 outside, 1 completely inside, 2 partly inside.
int rect_in_region(const region_rec *r, int64_t x, int64_t y, int64_t width, int64_t height);

class Region {
public:
    Region();
    explicit Region(const Rect &rect);
    Region(const Region &other);
    Region &operator=(const Region &other);
    // The moved-from region is left valid (empty, or holding this one's old
    // boxes after an assignment).
    Region(Region &&other) : Region() { swap(other); }
    Region &operator=(Region &&other) noexcept
    {
        swap(other);
        return *this;
    }
    virtual ~Region();

    void assign(const Region &other);
    void swap(Region &other) noexcept;
    void clear();
    void add_rect(const Rect &rect);
    // The union with all n rectangles at once: the same region as adding
    // them one by one, built in one sweep.
    void add_rects(const Rect *rects, size_t n);
    void translate(int32_t dx, int32_t dy);
    void union_with(const Region &other);
    void subtract(const Region &other);
    void intersect(const Region &other);
    void intersect_rect(const Rect &rect);

    bool non_empty() const { return m_rec.count > 0; }
    bool empty() const { return m_rec.count == 0; }
    int64_t num_rects() const { return m_rec.count; }
    bool equals(const Region &other) const { return region_equal(&m_rec, &other.m_rec) != 0; }
    bool operator==(const Region &other) const { return equals(other); }
    Rect bounding_rect() const;
    bool overlaps(const Rect &rect) const;
    // Fills out in the chosen order; max_area 0 gives one rectangle a box.
    // "div by zero" for a box of zero width.
    bool get_rects(std::vector<Rect> &out, bool left_to_right = true, bool top_down = true,
                   int64_t max_area = 0) const;

    const region_rec &rec() const { return m_rec; }
    int64_t capacity() const { return m_rec.capacity; }

private:
    friend class batched_region;
    region_rec m_rec;
};

// A region that gathers what is added to it and merges it in one sweep when
// it is next read: many small additions (one per damaged rectangle) cost one
// merge instead of one walk over the region each. It reads as the Region of
// everything added so far; a read may merge, so concurrent reads need the
// owner's lock like writes do.
class batched_region {
public:
    batched_region() = default;
    batched_region(const Region &r) : m_region(r) {}
    batched_region &operator=(const Region &r);

    void add(const Region &r);
    void add_rect(const Rect &rect);
    void union_with(const Region &r) { add(r); }

    const Region &region() const
    {
        merge();
        return m_region;
    }
    Region &region()
    {
        merge();
        return m_region;
    }
    operator const Region &() const { return region(); }
    operator Region &() { return region(); }

    bool empty() const { return m_pending.empty() && m_region.empty(); }
    bool non_empty() const { return !empty(); }
    int64_t num_rects() const { return region().num_rects(); }
    bool equals(const Region &other) const { return region().equals(other); }
    bool operator==(const Region &other) const { return equals(other); }
    Rect bounding_rect() const { return region().bounding_rect(); }
    bool overlaps(const Rect &rect) const { return region().overlaps(rect); }
    bool get_rects(std::vector<Rect> &out, bool left_to_right = true, bool top_down = true,
                   int64_t max_area = 0) const
    {
        return region().get_rects(out, left_to_right, top_down, max_area);
    }
    const region_rec &rec() const { return region().rec(); }

    void clear();
    void assign(const Region &other) { *this = other; }
    void swap(Region &other) { region().swap(other); }
    void swap(batched_region &other) noexcept;
    void translate(int32_t dx, int32_t dy) { region().translate(dx, dy); }
    void subtract(const Region &other) { region().subtract(other); }
    void intersect(const Region &other) { region().intersect(other); }
    void intersect_rect(const Rect &rect) { region().intersect_rect(rect); }

private:
    void merge() const;

    mutable Region m_region;
    mutable std::vector<box> m_pending;
};

Region operator|(const Region &a, const Region &b);
Region operator-(const Region &a, const Region &b);
Region operator&(const Region &a, const Region &b);

} // namespace kvsc
