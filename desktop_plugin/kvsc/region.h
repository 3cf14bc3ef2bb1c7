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

// The C-level record: capacity and count in boxes, the array, extents. The
// array is owned (malloc'd) unless it is `local`, a fixed array of
// region_local_boxes inside the record's owner, which the record uses while
// it has room and never frees.
constexpr int64_t region_local_boxes = 4;
struct region_rec {
    int64_t capacity = 0;
    int64_t count = 0;
    box *boxes = nullptr;
    box extents;
    box *local = nullptr;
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
    friend class band_builder;
    // Replaces the region with n boxes already in the banded form.
    void assign_banded(const box *boxes, size_t n);

    // A region of a few boxes (a rectangle, a clip) lives here and
    // allocates nothing; left uninitialised, since only boxes below the
    // count are ever read.
    box *local() { return reinterpret_cast<box *>(m_local); }
    alignas(box) unsigned char m_local[sizeof(box) * region_local_boxes];
    region_rec m_rec;
};

// Builds a region band by band, top down, without a sweep: each band's
// boxes come left to right, disjoint and not touching; a band that touches
// the one above with the same x intervals joins it, so what comes out is in
// the banded form. For sources already in rows, such as a grid of cells.
class band_builder {
public:
    void clear();
    void start_band(int64_t y1, int64_t y2);
    void add(int64_t x1, int64_t x2) { m_boxes.push_back(box{x1, m_y1, x2, m_y2}); }
    void end_band();
    void store(Region &out) const { out.assign_banded(m_boxes.data(), m_boxes.size()); }

private:
    std::vector<box> m_boxes;
    size_t m_band_start = 0, m_prev_start = 0, m_prev_count = 0;
    int64_t m_y1 = 0, m_y2 = 0, m_prev_y2 = INT64_MAX;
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

    // The parts, unmerged: the region so far and the boxes added since (all
    // of positive area). Their union is what this region reads as.
    const Region &merged_part() const { return m_region; }
    const std::vector<box> &pending() const { return m_pending; }
    // Counts every time the pending boxes are merged or dropped; while it
    // stays the same, pending() only grows at its end.
    uint64_t generation() const { return m_generation; }
    // Forgets those of the first `upto` pending boxes for which drop(box)
    // is true: ones the caller knows are about to be removed anyway.
    template <class Pred> void drop_pending(size_t upto, Pred drop)
    {
        size_t kept = 0;
        for (size_t i = 0; i < m_pending.size(); ++i)
            if (i >= upto || !drop(m_pending[i]))
                m_pending[kept++] = m_pending[i];
        m_pending.resize(kept);
        ++m_generation;
    }

private:
    void merge() const;

    mutable Region m_region;
    mutable std::vector<box> m_pending;
    mutable uint64_t m_generation = 0;
};

Region operator|(const Region &a, const Region &b);
Region operator-(const Region &a, const Region &b);
Region operator&(const Region &a, const Region &b);

} // namespace kvsc
