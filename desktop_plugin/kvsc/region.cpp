/*
 * Computes unions, intersections and differences of pixel areas held as sorted bands of boxes. The
 * region_* operations first settle the cheap cases (empty, disjoint or containing operands) and
 * hand the rest to general_op, which finds by binary search the part of a that b can change,
 * sweeps it and splices the result between the boxes it keeps. Loose boxes in bulk first go
 * through build_union, so that a batch costs one union. Region puts a small inline array behind
 * the record, and batched_region queues boxes until a read makes it merge them. The scratch
 * vectors are thread_local: they keep their memory between calls, and results are copied out of
 * them before the next use.
 */
#include "region.h"

#include <mirn-rpt/core/exception.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kvsc {
namespace {

// False for a record without a local array, such as one from region_create, whose boxes are on the
// heap.
bool is_local(const region_rec *r) { return r->local && r->boxes == r->local; }

// Only ever grows the array and keeps the first count boxes, so r->count must still describe the
// old contents when this is called.
void reserve(region_rec *r, int64_t wanted)
{
    if (wanted <= r->capacity)
        return;
    box *grown;
    // The local array is part of the owner and cannot be given to realloc, so the first growth
    // beyond it copies into a new heap block.
    if (is_local(r)) {
        grown = static_cast<box *>(std::malloc(size_t(wanted) * sizeof(box)));
        if (grown && r->count)
            std::memcpy(grown, r->boxes, size_t(r->count) * sizeof(box));
    } else {
        grown = static_cast<box *>(std::realloc(r->boxes, size_t(wanted) * sizeof(box)));
    }
    // Nothing in r has changed yet, and a failed realloc leaves the old block alive, so the record
    // is still usable after the throw.
    if (!grown)
        throw std::bad_alloc();
    r->boxes = grown;
    r->capacity = wanted;
}

// Gives back a heap array larger than n boxes, keeping the first n: into the
// local array when they fit there.
void shrink(region_rec *r, int64_t n)
{
    if (is_local(r))
        return;
    if (r->local && n <= region_local_boxes) {
        if (n)
            std::memcpy(r->local, r->boxes, size_t(n) * sizeof(box));
        std::free(r->boxes);
        r->boxes = r->local;
        r->capacity = region_local_boxes;
        return;
    }
    // n is above 0 here, since fit_capacity deals with an empty result before it calls shrink.
    auto *shrunk = static_cast<box *>(std::realloc(r->boxes, size_t(n) * sizeof(box)));
    // A failed shrink is no error: the old, larger block stays valid and capacity still describes
    // it.
    if (shrunk) {
        r->boxes = shrunk;
        r->capacity = n;
    }
}

// The top and bottom come straight from the first and last box because boxes are sorted by band.
// Left and right edges can be anywhere, so they need the full walk.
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
    // Strict comparisons, because boxes are half-open: [0,10) and [10,20) share an edge but no
    // pixel.
    return a.x2 > b.x1 && a.x1 < b.x2 && a.y2 > b.y1 && a.y1 < b.y2;
}

enum class op { unite, intersect, subtract };

// Appends the combination of two sorted, disjoint box runs of one band (x
// intervals only) as boxes spanning [y0, y1).
void combine(const box *a, size_t na, const box *b, size_t nb, op kind, int64_t y0, int64_t y1,
             std::vector<box> &out)
{
    // Marks where this band starts in out, so that the joining below never stretches a box of an
    // earlier band.
    const size_t first = out.size();
    auto emit = [&](int64_t x1, int64_t x2) { out.push_back(box{x1, y0, x2, y1}); };
    if (kind == op::unite) {
        size_t i = 0, j = 0;
        while (i < na || j < nb) {
            // Takes the interval with the smaller left edge from either run, as in a merge sort,
            // so that a new interval can only extend the last one emitted or start after it.
            const box &next = (j >= nb || (i < na && a[i].x1 <= b[j].x1)) ? a[i++] : b[j++];
            // Touching intervals join too: [0,5) and [5,9) become [0,9), as the banded form
            // requires.
            if (out.size() > first && next.x1 <= out.back().x2)
                out.back().x2 = std::max(out.back().x2, next.x2);
            else
                emit(next.x1, next.x2);
        }
    } else if (kind == op::intersect) {
        size_t i = 0, j = 0;
        while (i < na && j < nb) {
            const int64_t x1 = std::max(a[i].x1, b[j].x1);
            const int64_t x2 = std::min(a[i].x2, b[j].x2);
            if (x1 < x2)
                emit(x1, x2);
            // The interval that ends first cannot meet anything further right, so it is the one to
            // leave behind. On a tie b moves on, and a follows in a later round without emitting
            // anything.
            if (a[i].x2 < b[j].x2)
                ++i;
            else
                ++j;
        }
    } else {
        // j carries over from one box of a to the next: a box of b that ends at or before x1
        // cannot reach later boxes of a, which lie further right.
        size_t j = 0;
        for (size_t i = 0; i < na; ++i) {
            int64_t x1 = a[i].x1;
            const int64_t x2 = a[i].x2;
            while (j < nb && b[j].x2 <= x1)
                ++j;
            // Walks with k and leaves j alone, since one box of b may cut several boxes of a. With
            // a = [0,10) and b = [2,4), [6,12): emits [0,2), moves x1 to 4, emits [4,6), moves x1
            // to 12 and stops, with nothing left over.
            for (size_t k = j; k < nb && b[k].x1 < x2; ++k) {
                if (b[k].x1 > x1)
                    emit(x1, b[k].x1);
                x1 = std::max(x1, b[k].x2);
                if (x1 >= x2)
                    break;
            }
            if (x1 < x2)
                emit(x1, x2);
        }
    }
}

void copy_band(const box *a, size_t na, int64_t y0, int64_t y1, std::vector<box> &out)
{
    for (size_t i = 0; i < na; ++i)
        out.push_back(box{a[i].x1, y0, a[i].x2, y1});
}

// Index one past the last box of the band that starts at `start`, which must be a valid index.
// Boxes belong to one band when they have the same y1.
size_t band_end(const region_rec *r, int64_t start)
{
    int64_t k = start;
    while (k < r->count && r->boxes[k].y1 == r->boxes[start].y1)
        ++k;
    return size_t(k);
}

bool degenerate(const box &b) { return b.x1 == b.x2 || b.y1 == b.y2; }

// Whether the band starting at box i of `boxes` has the same x intervals as
// the `count` boxes at `other`.
bool same_intervals(const box *band, size_t count, const box *other, size_t other_count)
{
    if (count != other_count)
        return false;
    for (size_t k = 0; k < count; ++k)
        if (band[k].x1 != other[k].x1 || band[k].x2 != other[k].x2)
            return false;
    return true;
}

// The band just appended to out (from index `before`, spanning [y0, y1)):
// merged into the band above when it touches it with the same x intervals.
struct band_merger {
    size_t prev_start = 0, prev_count = 0;
    // INT64_MAX stands for "no band above": no real band starts there, so the first one is never
    // merged.
    int64_t prev_y2 = INT64_MAX;

    void close(std::vector<box> &out, size_t before, int64_t y0, int64_t y1)
    {
        // An empty band leaves the previous one on record. That cannot cause a false merge across
        // the gap, since the next band starts lower than prev_y2.
        const size_t added = out.size() - before;
        if (added == 0)
            return;
        // Bands [0,10) and [10,20) that both hold x [0,5) end as one box spanning [0,20): the new
        // boxes are dropped and the old ones stretched.
        if (prev_y2 == y0 && same_intervals(out.data() + prev_start, prev_count, out.data() + before, added)) {
            out.resize(before);
            for (size_t k = 0; k < added; ++k)
                out[prev_start + k].y2 = y1;
        } else {
            prev_start = before;
            prev_count = added;
        }
        // Set after a merge as well, while prev_start stays put, so a third matching band can join
        // the same boxes.
        prev_y2 = y1;
    }
};

// Sizes the array for n boxes. Arrays grow four times at a time and shrink
// only below a quarter, so a region filled and cleared every frame keeps its
// array. Shrinking keeps the first n boxes.
void fit_capacity(region_rec *out, int64_t n, int64_t operand_count)
{
    if (n == 0) {
        if (out->capacity < 4)
            reserve(out, 4);
    } else if (n > out->capacity) {
        // With operand_count 10 and n = 50, cap starts at 40 and goes to 160. The headroom spares
        // a region that keeps growing a reallocation on each operation.
        int64_t cap = std::max<int64_t>(4, 4 * operand_count);
        while (cap < n)
            cap *= 4;
        // A capacity of 40 is kept for n = 10 and given back for n = 9; the gap between the two
        // limits stops an array from being resized back and forth.
        reserve(out, cap);
    } else if (n < out->capacity / 4) {
        shrink(out, n);
    }
}

// One sweep down the bands of a (boxes [a0, a1) of it, whole bands) and b:
// each y interval where the set of covering bands is constant gives one
// output band, merged with the band above when it touches it and has the
// same x intervals. `result` may already hold one band, the band above.
void sweep(const region_rec *a, int64_t a0, int64_t a1, const region_rec *b, op kind, std::vector<box> &result)
{
    constexpr int64_t inf = INT64_MAX;
    // A region limited to the boxes [a0, a1) of a.
    region_rec part{0, a1, a->boxes, box{}};
    // part borrows a's array and is never resized or freed. Its count is a1, so band_end and the
    // loop stop there while indices still refer to the whole array.
    a = &part;
    int64_t ia = a0, ib = 0;
    size_t ea = ia < a->count ? band_end(a, ia) : 0, eb = b->count ? band_end(b, 0) : 0;
    int64_t cy = std::min(ia < a->count ? a->boxes[ia].y1 : inf, b->count ? b->boxes[0].y1 : inf);
    band_merger bands;
    // Whatever result already holds is taken as a single band starting at index 0, so the caller
    // may seed it with one band at most.
    bands.prev_count = result.size();
    bands.prev_y2 = result.empty() ? inf : result.back().y2;
    while (ia < a->count || ib < b->count) {
        const box *ba = ia < a->count ? &a->boxes[ia] : nullptr;
        const box *bb = ib < b->count ? &b->boxes[ib] : nullptr;
        // sa and sb are the first y at or below cy that each current band covers, or inf once that
        // region is used up. The smaller one starts the next strip.
        const int64_t sa = ba ? std::max(cy, ba->y1) : inf;
        const int64_t sb = bb ? std::max(cy, bb->y1) : inf;
        const int64_t y0 = std::min(sa, sb);
        const bool on_a = ba && sa == y0, on_b = bb && sb == y0;
        const int64_t ya = ba ? (on_a ? ba->y2 : ba->y1) : inf;
        const int64_t yb = bb ? (on_b ? bb->y2 : bb->y1) : inf;
        // The strip ends at the nearest edge: the bottom of a band that covers y0 or the top of
        // one not reached yet. Band [0,10) of a and [4,6) of b give the strips [0,4), [4,6) and
        // [6,10), with both covering only the middle one.
        const int64_t y1 = std::min(ya, yb);
        const size_t before = result.size();
        // A band of zero height gives y0 == y1 and adds nothing, but the code below still steps
        // past it.
        if (y0 < y1) {
            // Where one region covers the strip alone, a's boxes survive a union or a subtraction
            // and b's only a union; an intersection needs both.
            if (on_a && on_b)
                combine(ba, ea - size_t(ia), bb, eb - size_t(ib), kind, y0, y1, result);
            else if (on_a && kind != op::intersect)
                copy_band(ba, ea - size_t(ia), y0, y1, result);
            else if (on_b && kind == op::unite)
                copy_band(bb, eb - size_t(ib), y0, y1, result);
        }
        bands.close(result, before, y0, y1);
        cy = y1;
        // A band is left only when the strip has reached its bottom; a taller one stays current
        // and gives further strips.
        if (ba && ba->y2 <= cy) {
            ia = int64_t(ea);
            ea = ia < a->count ? band_end(a, ia) : ea;
        }
        if (bb && bb->y2 <= cy) {
            ib = int64_t(eb);
            eb = ib < b->count ? band_end(b, ib) : eb;
        }
    }
}

void general_op(const region_rec *a, const region_rec *b, region_rec *out, op kind)
{
    // The result is built apart from the operands because out may be a or b, whose boxes are read
    // until the sweep ends.
    thread_local std::vector<box> result;
    result.clear();
    // Taken before out is written, since that may change the count of an operand.
    const int64_t operands = std::max(a->count, b->count);
    // The bands of a wholly above or below b come out unchanged (or not at
    // all, for an intersection): only the bands between are swept, so one
    // small rectangle added to or taken from a large region costs a search
    // and a move, not a walk over every box. Zero-area boxes, which a sweep
    // drops, take the full sweep.
    const box *ab = a->boxes;
    // Both searches rely on y1 and y2 never decreasing along the array. With one box in each of
    // the bands [0,10), [10,20), [20,30) and b spanning [12,18), head is 1 and tail is 2, so only
    // the middle box is swept.
    const int64_t head = std::partition_point(ab, ab + a->count, [&](const box &x) { return x.y2 <= b->extents.y1; }) - ab;
    const int64_t tail = std::partition_point(ab + head, ab + a->count, [&](const box &x) { return x.y1 < b->extents.y2; }) - ab;
    // The shortcut needs at least one box of a outside b's extents and an out that is not b;
    // otherwise everything goes through the full sweep.
    bool plain = out != b && (head > 0 || tail < a->count);
    for (int64_t i = 0; plain && i < b->count; ++i)
        plain = !degenerate(b->boxes[i]);
    // The swept boxes as the whole result.
    auto store = [&] {
        // Runs after the sweep, when the operands are no longer needed, so resizing and
        // overwriting out is fine even if it is one of them.
        const int64_t n = int64_t(result.size());
        fit_capacity(out, n, operands);
        if (n)
            std::memcpy(out->boxes, result.data(), size_t(n) * sizeof(box));
        out->count = n;
        set_extents(out);
    };
    // An intersection keeps nothing above or below b, so the swept middle is the whole answer and
    // there is nothing to splice.
    if (plain && kind == op::intersect) {
        sweep(a, head, tail, b, kind, result);
        store();
        return;
    }
    // No zero-area box among those kept as they are; their left and right
    // edges on the way, for the extents.
    int64_t kept_x1 = INT64_MAX, kept_x2 = INT64_MIN;
    // Stops at the first zero-area box by turning plain off. The partial edges gathered so far are
    // then unused, since the full sweep ends in set_extents.
    auto scan = [&](int64_t from, int64_t to) {
        for (int64_t i = from; plain && i < to; ++i) {
            plain = !degenerate(ab[i]);
            kept_x1 = std::min(kept_x1, ab[i].x1);
            kept_x2 = std::max(kept_x2, ab[i].x2);
        }
    };
    scan(0, head);
    scan(tail, a->count);
    if (!plain) {
        sweep(a, 0, a->count, b, kind, result);
        store();
        return;
    }
    // The last band above seeds the sweep, which may merge into it.
    int64_t keep_head = head;
    // The seed band leaves the kept head (keep_head moves up to its first box) and comes back
    // through result, because a merge may change its y2.
    if (head > 0) {
        int64_t k = head - 1;
        while (k > 0 && ab[k - 1].y1 == ab[head - 1].y1)
            --k;
        keep_head = k;
        result.assign(ab + k, ab + head);
    }
    sweep(a, head, tail, b, kind, result);
    // The first band below may merge into the last band swept.
    int64_t skip_tail = tail;
    // Take a with bands [0,10) and [20,30), and b filling [10,20), all with x [0,5). The seed
    // grows to [0,20) in the sweep, then touches the tail at 20 and becomes [0,30). The tail band
    // is skipped and one box remains.
    if (tail < a->count && !result.empty() && result.back().y2 == ab[tail].y1) {
        const int64_t end = int64_t(band_end(a, tail));
        size_t last = result.size() - 1;
        while (last > 0 && result[last - 1].y1 == result.back().y1)
            --last;
        if (same_intervals(ab + tail, size_t(end - tail), result.data() + last, result.size() - last)) {
            for (size_t k = last; k < result.size(); ++k)
                result[k].y2 = ab[tail].y2;
            skip_tail = end;
        }
    }
    const int64_t rest = a->count - skip_tail;
    const int64_t n = keep_head + int64_t(result.size()) + rest;
    if (out == a) {
        // In place, growing has to come before the moves, and out->count must still be the old
        // count so that reserve carries all boxes over. Only then is the array pointer read, as it
        // may have moved.
        if (n > out->capacity)
            fit_capacity(out, n, operands);
        box *boxes = out->boxes;
        // The tail moves first, since result may be written over its old place, and with memmove,
        // since its old and new ranges can overlap. The first keep_head boxes are already where
        // they belong.
        std::memmove(boxes + keep_head + int64_t(result.size()), boxes + skip_tail, size_t(rest) * sizeof(box));
        if (!result.empty())
            std::memcpy(boxes + keep_head, result.data(), result.size() * sizeof(box));
        // Shrinking waits until the boxes are in their final place, because it keeps only the
        // first n.
        if (n < out->capacity / 4)
            fit_capacity(out, n, operands);
    } else {
        fit_capacity(out, n, operands);
        box *boxes = out->boxes;
        std::memcpy(boxes, a->boxes, size_t(keep_head) * sizeof(box));
        if (!result.empty())
            std::memcpy(boxes + keep_head, result.data(), result.size() * sizeof(box));
        std::memcpy(boxes + keep_head + int64_t(result.size()), a->boxes + skip_tail, size_t(rest) * sizeof(box));
    }
    out->count = n;
    // The kept boxes' edges, and those of the swept ones (the seed band is
    // among the kept).
    for (const box &x : result) {
        kept_x1 = std::min(kept_x1, x.x1);
        kept_x2 = std::max(kept_x2, x.x2);
    }
    if (n == 0)
        out->extents = box{};
    else
        out->extents = box{kept_x1, out->boxes[0].y1, kept_x2, out->boxes[n - 1].y2};
}

// The union of the boxes (none of zero area; sorted in place by y1) in the
// banded form, by one sweep down their top and bottom edges.
void build_union(std::vector<box> &items, std::vector<box> &out)
{
    thread_local std::vector<box> active;
    thread_local std::vector<int64_t> ys;
    thread_local std::vector<std::pair<int64_t, int64_t>> spans;
    ys.clear();
    active.clear();
    out.clear();
    for (const box &b : items) {
        ys.push_back(b.y1);
        ys.push_back(b.y2);
    }
    // Sorted by top edge so that boxes can enter the active list with one forward-moving index.
    std::sort(items.begin(), items.end(), [](const box &p, const box &q) { return p.y1 < q.y1; });
    std::sort(ys.begin(), ys.end());
    // With repeated edges removed, each pair of neighbours in ys is a strip of positive height in
    // which the set of covering boxes does not change.
    ys.erase(std::unique(ys.begin(), ys.end()), ys.end());
    size_t next = 0;
    band_merger bands;
    for (size_t i = 0; i + 1 < ys.size(); ++i) {
        const int64_t y0 = ys[i], y1 = ys[i + 1];
        for (size_t k = 0; k < active.size();) {
            // Removal swaps in the last box, so k stays to test that one next. The order of active
            // does not matter, as the spans are sorted for each strip.
            if (active[k].y2 <= y0) {
                active[k] = active.back();
                active.pop_back();
            } else {
                ++k;
            }
        }
        while (next < items.size() && items[next].y1 <= y0)
            active.push_back(items[next++]);
        // A gap between boxes. The merger needs no reset: its prev_y2 is above the next strip's
        // y0, so bands on either side of the gap stay apart.
        if (active.empty())
            continue;
        spans.clear();
        for (const box &b : active)
            spans.push_back({b.x1, b.x2});
        std::sort(spans.begin(), spans.end());
        const size_t before = out.size();
        for (const auto &s : spans) {
            // Spans [0,4), [3,8), [8,9), [12,15) become [0,9) and [12,15): overlapping and
            // touching ones are joined.
            if (out.size() > before && s.first <= out.back().x2)
                out.back().x2 = std::max(out.back().x2, s.second);
            else
                out.push_back(box{s.first, y0, s.second, y1});
        }
        bands.close(out, before, y0, y1);
    }
}

bool has_degenerate(const region_rec &r)
{
    for (int64_t i = 0; i < r.count; ++i)
        if (degenerate(r.boxes[i]))
            return true;
    return false;
}

// Adds boxes of positive area to r in one sweep (consumes their order).
void union_boxes(region_rec *r, std::vector<box> &boxes)
{
    if (boxes.empty())
        return;
    thread_local std::vector<box> built;
    build_union(boxes, built);
    // add only borrows the memory of built, so it may serve as a read-only operand but never as
    // out, which could be reallocated. Its extents must be set before the union, which uses them
    // to choose what to sweep.
    region_rec add{int64_t(built.size()), int64_t(built.size()), built.data(), box{}};
    set_extents(&add);
    region_union(r, &add, r);
}

bool contains(const box &outer, const box &inner)
{
    // Equal edges count as contained, so a box contains itself.
    return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 && outer.y2 >= inner.y2;
}

} // namespace

// The record has no local array, so its boxes are on the heap from the start; region_destroy
// releases both the array and the record.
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
    if (!is_local(r))
        std::free(r->boxes);
    delete r;
}

int region_copy(region_rec *dst, const region_rec *src)
{
    if (dst == src)
        return 1;
    // dst keeps its array when that is big enough, so repeated copies into the same region settle
    // without allocating. Failure shows as std::bad_alloc, not in the return value.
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
    // Valid only for a single box: the extents of several boxes may contain b while b lies in a
    // hole between them.
    if (a->count == 1 && contains(a->extents, b->extents))
        return region_copy(out, a);
    if (b->count == 1 && contains(b->extents, a->extents))
        return region_copy(out, b);
    general_op(a, b, out, op::unite);
    return 1;
}

int region_intersect(const region_rec *a, const region_rec *b, region_rec *out)
{
    // The tests read both operands before out is touched, as out may be either of them. An empty
    // result leaves out's array in place for reuse.
    if (a->count == 0 || b->count == 0 || !extents_overlap(a->extents, b->extents)) {
        out->count = 0;
        out->extents = box{};
        return 1;
    }
    // Inside a single box: the other region as it is (a clip to the screen).
    if (b->count == 1 && contains(b->extents, a->extents) && !has_degenerate(*a) && !degenerate(b->boxes[0]))
        return region_copy(out, a);
    if (a->count == 1 && contains(a->extents, b->extents) && !has_degenerate(*b) && !degenerate(a->boxes[0]))
        return region_copy(out, b);
    general_op(a, b, out, op::intersect);
    return 1;
}

int region_subtract(const region_rec *a, const region_rec *b, region_rec *out)
{
    // With nothing to take away, the result is a itself, and region_copy returns at once when out
    // is a.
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

// Comparing the arrays is enough because the banded form merges whatever can be merged, so equal
// areas of positive-size boxes are cut up the same way. memcmp is exact here, since a box is four
// 64-bit integers without padding.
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
    // Boxes do not overlap, so the covered areas can simply be summed. For a 10 by 10 rectangle,
    // parts of 10 by 4 and 10 by 6 add up to 100 and give 1; the first part alone gives 40 and so
    // 2.
    int64_t covered = 0;
    for (int64_t i = 0; i < r->count; ++i) {
        const box &b = r->boxes[i];
        // Boxes are sorted by y1, so no later one can reach the rectangle either.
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

Region::Region()
{
    // Each region points to its own inline array. This pointer must never be copied from another
    // region, which is why copies and swaps go field by field.
    m_rec.local = local();
    m_rec.boxes = m_rec.local;
    m_rec.capacity = region_local_boxes;
}

Region::Region(const Rect &rect) : Region()
{
    if (rect.width < 0 || rect.height < 0)
        return;
    // The sum is widened before adding: x = 2000000000 with the same width ends at 4000000000,
    // beyond 32 bits.
    const box single{rect.x, rect.y, int64_t(rect.x) + rect.width, int64_t(rect.y) + rect.height};
    m_rec.boxes[0] = single;
    m_rec.count = 1;
    m_rec.extents = single;
}

// Region() runs first because region_copy needs a valid record with its local array set.
Region::Region(const Region &other) : Region() { region_copy(&m_rec, &other.m_rec); }

Region &Region::operator=(const Region &other)
{
    region_copy(&m_rec, &other.m_rec);
    return *this;
}

Region::~Region()
{
    if (!is_local(&m_rec))
        std::free(m_rec.boxes);
}

void Region::assign(const Region &other) { region_copy(&m_rec, &other.m_rec); }

void Region::swap(Region &other) noexcept
{
    if (this == &other)
        return;
    // Heap arrays change hands; local boxes are copied, since each local
    // array stays with its region.
    const region_rec mine = m_rec;
    alignas(box) unsigned char saved_bytes[sizeof(box) * region_local_boxes];
    box *saved = reinterpret_cast<box *>(saved_bytes);
    // mine still points to this region's inline array, which the first take below may overwrite,
    // so its boxes are saved first.
    if (is_local(&mine) && mine.count)
        std::memcpy(saved, mine.boxes, size_t(mine.count) * sizeof(box));
    auto take = [](region_rec &to, const region_rec &from, const box *from_boxes) {
        to.count = from.count;
        to.extents = from.extents;
        if (from.boxes == from.local) {
            if (from.count)
                std::memcpy(to.local, from_boxes, size_t(from.count) * sizeof(box));
            to.boxes = to.local;
            to.capacity = region_local_boxes;
        } else {
            to.boxes = from.boxes;
            to.capacity = from.capacity;
        }
    };
    // Between the two calls both records may name the same heap array; the second call ends that,
    // and nothing in between can throw.
    take(m_rec, other.m_rec, other.m_rec.boxes);
    take(other.m_rec, mine, saved);
}

void Region::clear()
{
    // The array is kept, so a region that is cleared and refilled does not allocate again.
    m_rec.count = 0;
    m_rec.extents = box{};
}

void Region::add_rect(const Rect &rect)
{
    if (rect.width < 0 || rect.height < 0)
        return;
    box single{rect.x, rect.y, int64_t(rect.x) + rect.width, int64_t(rect.y) + rect.height};
    // A one-box record on the stack, passed only as an operand that is read, so it needs no
    // cleanup.
    region_rec r{1, 1, &single, single};
    region_union(&m_rec, &r, &m_rec);
}

void Region::add_rects(const Rect *rects, size_t n)
{
    // Zero-size rectangles, or zero-area boxes already here, keep the
    // one-by-one order their result depends on; negative sizes add nothing.
    bool plain = !has_degenerate(m_rec);
    for (size_t i = 0; plain && i < n; ++i)
        plain = rects[i].width != 0 && rects[i].height != 0;
    if (!plain) {
        for (size_t i = 0; i < n; ++i)
            add_rect(rects[i]);
        return;
    }
    thread_local std::vector<box> boxes;
    boxes.clear();
    for (size_t i = 0; i < n; ++i)
        if (rects[i].width > 0 && rects[i].height > 0)
            boxes.push_back(box{rects[i].x, rects[i].y, int64_t(rects[i].x) + rects[i].width,
                                int64_t(rects[i].y) + rects[i].height});
    union_boxes(&m_rec, boxes);
}

// The order of the boxes is not checked, and set_extents takes the bottom from the last one. The
// source must not lie in this region's own array, which reserve may move.
void Region::assign_banded(const box *boxes, size_t n)
{
    reserve(&m_rec, int64_t(n));
    if (n)
        std::memcpy(m_rec.boxes, boxes, n * sizeof(box));
    m_rec.count = int64_t(n);
    set_extents(&m_rec);
}

void band_builder::clear()
{
    // m_prev_start can keep its old value: it is not used for a merge while m_prev_y2 is
    // INT64_MAX.
    m_boxes.clear();
    m_prev_count = 0;
    m_prev_y2 = INT64_MAX;
}

void band_builder::start_band(int64_t y1, int64_t y2)
{
    // Calls go start_band, add for each interval, end_band. This index tells end_band which boxes
    // belong to the band, and add takes its y range from the two fields set here.
    m_band_start = m_boxes.size();
    m_y1 = y1;
    m_y2 = y2;
}

void band_builder::end_band()
{
    // The merger is rebuilt from the three saved fields and written back, so the band above is
    // remembered from one end_band to the next.
    band_merger bands{m_prev_start, m_prev_count, m_prev_y2};
    bands.close(m_boxes, m_band_start, m_y1, m_y2);
    m_prev_start = bands.prev_start;
    m_prev_count = bands.prev_count;
    m_prev_y2 = bands.prev_y2;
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
    // Partly inside (2) counts as overlapping just as completely inside (1) does.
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
    // The extra entry marks the end of the last band, so each band's range is starts[band] to
    // starts[band + 1].
    starts.push_back(m_rec.count);
    const int64_t bands = int64_t(starts.size()) - 1;
    for (int64_t bi = 0; bi < bands; ++bi) {
        const int64_t band = top_down ? bi : bands - 1 - bi;
        const int64_t first = starts[size_t(band)], last = starts[size_t(band) + 1];
        for (int64_t k = 0; k < last - first; ++k) {
            const box &b = m_rec.boxes[left_to_right ? first + k : last - 1 - k];
            if (b.x2 == b.x1)
                throw mirn::exception("div by zero");
            // Cuts the box into slices of at most max_area: 100 wide and 50 tall with 2000 gives h
            // = 20 and slices of 20, 20 and 10. A quotient of 0, from max_area 0 or a box wider
            // than max_area, gives the whole box. Slices run downwards even when bands are walked
            // bottom up.
            int64_t h = max_area / (b.x2 - b.x1);
            if (h == 0)
                h = b.y2 - b.y1;
            for (int64_t y = b.y1; y < b.y2; y += h)
                out.push_back(Rect{int32_t(b.x1), int32_t(y), int32_t(b.x2 - b.x1), int32_t(std::min(h, b.y2 - y))});
        }
    }
    // Can be false for a region with boxes, since one of zero height yields no rectangle.
    return !out.empty();
}

batched_region &batched_region::operator=(const Region &r)
{
    // Pending boxes belong to the value being replaced, so they are dropped without merging.
    m_pending.clear();
    ++m_generation;
    m_region = r;
    return *this;
}

void batched_region::add(const Region &r)
{
    const region_rec &rec = r.rec();
    if (rec.count == 0)
        return;
    // Zero-area boxes depend on the order of additions, so what is pending is merged first and r
    // is added at once. m_region is scanned only while nothing is pending, so a run of additions
    // pays for one scan.
    if (has_degenerate(rec) || (m_pending.empty() && has_degenerate(m_region.rec()))) {
        merge();
        m_region.union_with(r);
        return;
    }
    // Queued boxes may overlap each other and those in m_region; merge sorts that out.
    m_pending.insert(m_pending.end(), rec.boxes, rec.boxes + rec.count);
}

void batched_region::add_rect(const Rect &rect)
{
    if (rect.width < 0 || rect.height < 0)
        return;
    if (rect.width == 0 || rect.height == 0 || (m_pending.empty() && has_degenerate(m_region.rec()))) {
        merge();
        m_region.add_rect(rect);
        return;
    }
    m_pending.push_back(box{rect.x, rect.y, int64_t(rect.x) + rect.width, int64_t(rect.y) + rect.height});
}

void batched_region::merge() const
{
    if (m_pending.empty())
        return;
    // Reorders m_pending while building the union. The list is cleared only afterwards, so a
    // failed allocation does not lose the queued boxes.
    union_boxes(&m_region.m_rec, m_pending);
    m_pending.clear();
    ++m_generation;
}

void batched_region::clear()
{
    m_pending.clear();
    ++m_generation;
    m_region.clear();
}

void batched_region::swap(batched_region &other) noexcept
{
    m_region.swap(other.m_region);
    m_pending.swap(other.m_pending);
    // The counters advance instead of being swapped, so a caller that remembered a generation of
    // either region sees that its pending list changed.
    ++m_generation;
    ++other.m_generation;
}

Region operator|(const Region &a, const Region &b)
{
    // Works on a copy, so both operands stay unchanged; the two operators below do the same.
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

} // namespace kvsc
