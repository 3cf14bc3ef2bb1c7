#include "change_tracker.h"

#include <mirn-rpt/core/timebase.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace kvsc {
namespace {

int64_t area(const Rect &r)
{
    return (r.width < 0 || r.height < 0) ? 0 : int64_t(r.width) * r.height;
}

int slot_of(int64_t t) { return int((t % 1200) / 200); }

Region translated(Region r, point d)
{
    r.translate(d.x, d.y);
    return r;
}

} // namespace

change_tracker::change_tracker(clock_fn clock) : m_clock(std::move(clock))
{
    if (!m_clock)
        m_clock = [] { return mirn::relative_time(); };
}

void change_tracker::add_changed(const Region &region) { changed.add(region); }

void change_tracker::add_copied(const Region &destination, point d)
{
    if (!copy_enabled) {
        add_changed(destination);
        return;
    }
    if (destination.empty())
        return;
    const Region source = translated(destination, point{-d.x, -d.y});
    Region overlap = source & copied;
    if (overlap.empty()) {
        if (area(copied.bounding_rect()) > area(destination.bounding_rect())) {
            changed.union_with(destination);
            return;
        }
        changed.union_with(translated(source & changed, d));
        changed.union_with(copied);
        copied = destination;
        copy_delta = d;
        return;
    }
    changed.union_with(translated(overlap & changed, d));
    overlap.translate(d.x, d.y);
    changed.union_with((destination | copied) - overlap);
    copied = overlap;
    copy_delta = point{copy_delta.x + d.x, copy_delta.y + d.y};
}

namespace {

// Cells of a g x g grid from the origin as rows of bits: cell (cx, cy)
// covers [cx*g, (cx+1)*g) x [cy*g, (cy+1)*g).
class cell_grid {
public:
    void reset(int64_t g, int64_t cols, int64_t rows)
    {
        m_g = g;
        m_cols = cols;
        m_rows = rows;
        m_words = (cols + 63) / 64;
        m_bits.assign(size_t(m_words * rows), 0);
    }

    // The cells each box of positive area at non-negative coordinates
    // touches. The grid sizes in use divide by a constant.
    void mark(const box *boxes, size_t n)
    {
        switch (m_g) {
        case 12: mark_with<12>(boxes, n); break;
        case 16: mark_with<16>(boxes, n); break;
        default: mark_with<0>(boxes, n); break;
        }
    }

    // Every set cell sets its eight neighbours too, inside the grid.
    void grow()
    {
        thread_local std::vector<uint64_t> across;
        across.resize(m_bits.size());
        const uint64_t last = (m_cols & 63) ? ~uint64_t(0) >> (64 - (m_cols & 63)) : ~uint64_t(0);
        for (int64_t cy = 0; cy < m_rows; ++cy) {
            const uint64_t *row = &m_bits[size_t(cy * m_words)];
            uint64_t *to = &across[size_t(cy * m_words)];
            for (int64_t w = 0; w < m_words; ++w) {
                const uint64_t v = row[w];
                const uint64_t left = (v << 1) | (w > 0 ? row[w - 1] >> 63 : 0);
                const uint64_t right = (v >> 1) | (w + 1 < m_words ? row[w + 1] << 63 : 0);
                to[w] = v | left | right;
            }
            to[m_words - 1] &= last;
        }
        for (int64_t cy = 0; cy < m_rows; ++cy) {
            uint64_t *to = &m_bits[size_t(cy * m_words)];
            const uint64_t *mid = &across[size_t(cy * m_words)];
            for (int64_t w = 0; w < m_words; ++w)
                to[w] = mid[w] | (cy > 0 ? mid[w - m_words] : 0) | (cy + 1 < m_rows ? mid[w + m_words] : 0);
        }
    }

    // Calls f(begin, end) for each run of set cells of row cy, left to right.
    template <class F> void runs(int64_t cy, F f) const
    {
        const uint64_t *row = &m_bits[size_t(cy * m_words)];
        int64_t w = 0;
        uint64_t v = m_words ? row[0] : 0;
        while (true) {
            while (v == 0) {
                if (++w >= m_words)
                    return;
                v = row[w];
            }
            const int64_t begin = w * 64 + std::countr_zero(v);
            // Ones from the run's start up: invert and find the next zero.
            uint64_t inv = ~v & (~uint64_t(0) << (begin & 63));
            while (inv == 0) {
                if (++w >= m_words) {
                    f(begin, m_words * 64);
                    return;
                }
                inv = ~row[w];
            }
            const int64_t end = w * 64 + std::countr_zero(inv);
            f(begin, end);
            v = row[w] & (~uint64_t(0) << (end & 63));
        }
    }

    // The number of groups of side-by-side set cells.
    int64_t components() const
    {
        struct run {
            int64_t begin, end;
            int32_t id;
        };
        thread_local std::vector<int32_t> parent;
        thread_local std::vector<run> above, here;
        parent.clear();
        above.clear();
        auto root = [&](int32_t i) {
            while (parent[size_t(i)] != i)
                i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
            return i;
        };
        int64_t count = 0;
        for (int64_t cy = 0; cy < m_rows; ++cy) {
            here.clear();
            runs(cy, [&](int64_t b, int64_t e) {
                const auto id = int32_t(parent.size());
                parent.push_back(id);
                here.push_back(run{b, e, id});
                ++count;
            });
            for (size_t i = 0, j = 0; i < above.size() && j < here.size();) {
                if (above[i].begin < here[j].end && here[j].begin < above[i].end) {
                    const int32_t a = root(above[i].id), b = root(here[j].id);
                    if (a != b) {
                        parent[size_t(b)] = a;
                        --count;
                    }
                }
                if (above[i].end < here[j].end)
                    ++i;
                else
                    ++j;
            }
            above.swap(here);
        }
        return count;
    }

    // The set cells clipped to bounds, as a region.
    void store(const box &bounds, Region &out) const
    {
        thread_local band_builder bands;
        bands.clear();
        for (int64_t cy = 0; cy < m_rows; ++cy) {
            const int64_t y1 = std::max(cy * m_g, bounds.y1), y2 = std::min((cy + 1) * m_g, bounds.y2);
            if (y1 >= y2)
                continue;
            bands.start_band(y1, y2);
            runs(cy, [&](int64_t b, int64_t e) {
                const int64_t x1 = std::max(b * m_g, bounds.x1), x2 = std::min(e * m_g, bounds.x2);
                if (x1 < x2)
                    bands.add(x1, x2);
            });
            bands.end_band();
        }
        bands.store(out);
    }

private:
    template <int64_t G> void mark_with(const box *boxes, size_t n)
    {
        // Coordinates inside the grid are below 2^31: unsigned 32-bit
        // division is exact and cheaper.
        const uint32_t g = G ? uint32_t(G) : uint32_t(m_g);
        for (size_t i = 0; i < n; ++i) {
            const box &b = boxes[i];
            const int64_t cx1 = uint32_t(b.x1) / g, cx2 = std::min<int64_t>(uint32_t(b.x2 - 1) / g, m_cols - 1);
            const int64_t cy1 = uint32_t(b.y1) / g, cy2 = std::min<int64_t>(uint32_t(b.y2 - 1) / g, m_rows - 1);
            if (cx1 > cx2 || cy1 > cy2)
                continue;
            const int64_t w1 = cx1 >> 6, w2 = cx2 >> 6;
            const uint64_t m1 = ~uint64_t(0) << (cx1 & 63), m2 = ~uint64_t(0) >> (63 - (cx2 & 63));
            for (int64_t cy = cy1; cy <= cy2; ++cy) {
                uint64_t *row = &m_bits[size_t(cy * m_words)];
                if (w1 == w2) {
                    row[w1] |= m1 & m2;
                    continue;
                }
                row[w1] |= m1;
                for (int64_t w = w1 + 1; w < w2; ++w)
                    row[w] = ~uint64_t(0);
                row[w2] |= m2;
            }
        }
    }

    int64_t m_g = 1, m_cols = 0, m_rows = 0, m_words = 0;
    std::vector<uint64_t> m_bits;
};

bool positive(const box &b) { return b.x1 < b.x2 && b.y1 < b.y2; }

// Regions this large on the grid go the exact way.
constexpr int64_t max_grid_cells = int64_t(1) << 22;

// The boxes grown to the g-grid with one more cell on each side, clipped
// to bounds: what growing them one by one and uniting gives, for boxes of
// positive area at non-negative coordinates inside bounds.
void grow_boxes(const box *boxes, size_t n, int64_t g, const box &bounds, Region &out)
{
    // Cell columns 0 .. cols-1 and rows 0 .. rows-1 cover the bounds; one
    // more each way holds the growth past them, which the clip removes.
    thread_local cell_grid grid;
    grid.reset(g, (bounds.x2 + g - 1) / g + 1, (bounds.y2 + g - 1) / g + 1);
    grid.mark(boxes, n);
    grid.grow();
    grid.store(bounds, out);
}

// grow_boxes on a region's boxes, when they qualify (false, out untouched,
// for other regions).
bool grow_on_grid(const Region &in, int32_t g, const Rect &bounds, Region &out)
{
    const region_rec &rec = in.rec();
    if (bounds.x < 0 || bounds.y < 0 || bounds.width <= 0 || bounds.height <= 0)
        return false;
    // A grid far from the origin would take more memory than the exact way.
    if (rec.extents.x2 > INT32_MAX || rec.extents.y2 > INT32_MAX ||
        ((rec.extents.x2 + g - 1) / g + 1) * ((rec.extents.y2 + g - 1) / g + 1) > max_grid_cells)
        return false;
    for (int64_t i = 0; i < rec.count; ++i)
        if (!positive(rec.boxes[i]) || rec.boxes[i].x1 < 0 || rec.boxes[i].y1 < 0)
            return false;
    const box b{bounds.x, bounds.y, int64_t(bounds.x) + bounds.width, int64_t(bounds.y) + bounds.height};
    grow_boxes(rec.boxes, size_t(rec.count), g, b, out);
    return true;
}

// Whether some pixel row across the boxes holds five separate runs: then
// their union has five boxes or more. A few rows are tried, a cheap answer
// before counting groups of cells.
bool five_runs_on_a_row(const std::vector<box> &boxes, const box &bounds)
{
    thread_local std::vector<std::pair<int64_t, int64_t>> spans;
    for (int k = 1; k <= 4; ++k) {
        const int64_t y = bounds.y1 + (bounds.y2 - bounds.y1) * k / 5;
        spans.clear();
        for (const box &b : boxes)
            if (b.y1 <= y && y < b.y2)
                spans.push_back({b.x1, b.x2});
        if (spans.size() < 5)
            continue;
        std::sort(spans.begin(), spans.end());
        int runs = 1;
        int64_t end = spans[0].second;
        for (const auto &sp : spans) {
            if (sp.first > end)
                ++runs;
            end = std::max(end, sp.second);
        }
        if (runs >= 5)
            return true;
    }
    return false;
}

bool contains(const box &outer, const box &inner)
{
    return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 && outer.y2 >= inner.y2;
}

} // namespace

bool change_tracker::quick_changed(const Region &clip, Region &out)
{
    // The simplified changed area straight from the pending boxes, without
    // their exact union. Simplifying only grows cells, so the cells the
    // boxes touch decide it once the exact region is known to have five
    // boxes or more: it has at least as many boxes as the cells have
    // connected groups.
    const auto &pending = changed.pending();
    const region_rec &base = changed.merged_part().rec();
    const region_rec &c = clip.rec();
    if (copied.non_empty() || pending.size() < 32 || c.count != 1)
        return false;
    const box cb = c.boxes[0];
    if (cb.x1 < 0 || cb.y1 < 0 || !positive(cb) || ((cb.x2 + 11) / 12 + 1) * ((cb.y2 + 11) / 12 + 1) > max_grid_cells)
        return false;
    for (int64_t i = 0; i < base.count; ++i)
        if (!positive(base.boxes[i]))
            return false;
    thread_local std::vector<box> inside;
    inside.clear();
    box bounds{INT64_MAX, INT64_MAX, INT64_MIN, INT64_MIN};
    auto take = [&](const box &b) {
        const box x{std::max(b.x1, cb.x1), std::max(b.y1, cb.y1), std::min(b.x2, cb.x2), std::min(b.y2, cb.y2)};
        if (!positive(x))
            return;
        inside.push_back(x);
        bounds = box{std::min(bounds.x1, x.x1), std::min(bounds.y1, x.y1), std::max(bounds.x2, x.x2),
                     std::max(bounds.y2, x.y2)};
    };
    std::for_each(base.boxes, base.boxes + base.count, take);
    std::for_each(pending.begin(), pending.end(), take);
    if (inside.empty())
        return false;
    thread_local cell_grid grid;
    grid.reset(12, (bounds.x2 + 11) / 12 + 1, (bounds.y2 + 11) / 12 + 1);
    grid.mark(inside.data(), inside.size());
    if (!five_runs_on_a_row(inside, bounds) && grid.components() < 5)
        return false;
    grid.grow();
    grid.store(bounds, out);
    if (out.num_rects() >= 5) {
        Region again;
        grow_boxes(out.rec().boxes, size_t(out.num_rects()), 16, bounds, again);
        out.swap(again);
    }
    m_quick = quick_state{true, changed.generation(), pending.size(), cb, out};
    return true;
}

bool change_tracker::get_update(update_info &out, const Region &clip)
{
    m_quick.valid = false;
    if (!quick_changed(clip, out.changed)) {
        copied.subtract(changed);
        out.changed = changed & clip;
        simplify(out.changed);
    }
    out.copied = (copied - out.changed) & clip;
    out.copy_delta = copy_delta;

    const int64_t now = m_clock();
    if (now - last_slot_time > 1200) {
        for (int i = 0; i < 6 && now - last_slot_time > 1200; ++i) {
            history[slot_of(last_slot_time)].clear();
            last_slot_time += 200;
        }
    } else if (slot_of(now) != slot_of(last_slot_time)) {
        history[slot_of(now)].clear();
    }
    last_slot_time = now;
    history[slot_of(now)].union_with(out.changed);

    if (copied.non_empty() && lossy.non_empty()) {
        const Region moved = lossy & translated(copied, point{-copy_delta.x, -copy_delta.y});
        lossy = (lossy - moved) | translated(moved, copy_delta);
    }
    out.idle.clear();
    if (lossy.non_empty()) {
        Region recent;
        for (const Region &slot : history)
            recent.union_with(slot);
        out.idle = (lossy - recent) & clip;
    }
    return out.idle.non_empty() || out.changed.non_empty() || out.copied.non_empty();
}

void change_tracker::commit_sent(Region &out, sent_update &s)
{
    out = s.lossless_sent | s.copied_sent | s.lossy_sent;
    copied.subtract(out);
    // When all that the last update handed out was sent, the pending boxes
    // inside its clip are gone: only the rest is merged and subtracted.
    if (m_quick.valid && m_quick.generation == changed.generation() &&
        (out.equals(m_quick.handed) || (m_quick.handed - out).empty()))
        changed.drop_pending(m_quick.count, [&](const box &b) { return contains(m_quick.clip, b); });
    m_quick.valid = false;
    changed.subtract(out);
    lossy = ((lossy - s.lossless_sent) - s.refreshed) | s.lossy_sent;

    const Region sent = s.lossless_sent | s.lossy_sent;
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        if (sent.non_empty()) {
            it->sent_lossy.subtract(sent);
            it->refreshed.subtract(sent);
        }
        if (s.refreshed.non_empty())
            it->refreshed.union_with(s.refreshed & it->sent_lossy);
        const bool done = it->sent_lossy.equals(it->refreshed);
        if (it->sent_lossy.non_empty() && done)
            s.completed.union_with(it->sent_lossy);
        if (it->sent_lossy.empty() || done)
            it = m_pending.erase(it);
        else
            ++it;
    }
    if (s.lossy_sent.non_empty())
        m_pending.push_back(pending_entry{s.lossy_sent, Region()});
}

void change_tracker::reset()
{
    m_quick.valid = false;
    changed.clear();
    copied.clear();
    lossy.clear();
    for (Region &slot : history)
        slot.clear();
    m_pending.clear();
}

void change_tracker::simplify(Region &region)
{
    if (region.num_rects() < 5)
        return;
    const Rect bounds = region.bounding_rect();
    Region r;
    if (grow_on_grid(region, 12, bounds, r)) {
        if (r.num_rects() >= 5) {
            Region again;
            grow_on_grid(r, 16, bounds, again);
            r.swap(again);
        }
        if (!r.equals(region))
            region.swap(r);
        return;
    }
    r = region;
    std::vector<Rect> rects;
    for (int pass = 0; pass < 2 && r.num_rects() >= 5; ++pass) {
        const int32_t g = pass == 0 ? 12 : 16;
        r.get_rects(rects, true, true, 0);
        std::vector<Rect> &grown_rects = rects;
        for (Rect &rc : grown_rects) {
            // Toward zero for the origin (C division), down for the far edge.
            const int32_t x1 = (rc.x - g) / g * g;
            const int32_t y1 = (rc.y - g) / g * g;
            int32_t x2 = rc.x + rc.width + 2 * g - 1;
            int32_t y2 = rc.y + rc.height + 2 * g - 1;
            x2 = (x2 >= 0 ? x2 / g : (x2 - g + 1) / g) * g;
            y2 = (y2 >= 0 ? y2 / g : (y2 - g + 1) / g) * g;
            rc = Rect{x1, y1, x2 - x1, y2 - y1};
        }
        Region grown;
        grown.add_rects(grown_rects.data(), grown_rects.size());
        grown.intersect_rect(bounds);
        r.swap(grown);
    }
    if (!r.equals(region))
        region.swap(r);
}

} // namespace kvsc
