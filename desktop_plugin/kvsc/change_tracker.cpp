#include "change_tracker.h"

#include <mirn-rpt/core/timebase.h>

#include <algorithm>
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

bool change_tracker::get_update(update_info &out, const Region &clip)
{
    copied.subtract(changed);
    out.changed = changed & clip;
    simplify(out.changed);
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
    changed.clear();
    copied.clear();
    lossy.clear();
    for (Region &slot : history)
        slot.clear();
    m_pending.clear();
}

namespace {

// Every box grown to the g-grid with one more cell on each side, the union
// clipped to bounds, from a bitmap of the cells: what growing the boxes one
// by one gives, for boxes of positive area at non-negative coordinates
// (false, out untouched, for other regions).
bool grow_on_grid(const Region &in, int32_t g, const Rect &bounds, Region &out)
{
    const region_rec &rec = in.rec();
    if (bounds.x < 0 || bounds.y < 0 || bounds.width <= 0 || bounds.height <= 0)
        return false;
    for (int64_t i = 0; i < rec.count; ++i)
        if (rec.boxes[i].x1 >= rec.boxes[i].x2 || rec.boxes[i].y1 >= rec.boxes[i].y2 || rec.boxes[i].x1 < 0 ||
            rec.boxes[i].y1 < 0)
            return false;
    const int64_t bx2 = int64_t(bounds.x) + bounds.width, by2 = int64_t(bounds.y) + bounds.height;
    // Cell columns 0 .. cols-1 and rows 0 .. rows-1 cover the bounds; one
    // more each way holds the growth past them, which the clip removes.
    const int64_t cols = (bx2 + g - 1) / g + 1, rows = (by2 + g - 1) / g + 1;
    thread_local std::vector<uint8_t> cells, grown;
    cells.assign(size_t(cols * rows), 0);
    for (int64_t i = 0; i < rec.count; ++i) {
        const box &b = rec.boxes[i];
        const int64_t cx1 = b.x1 / g, cx2 = (b.x2 - 1) / g, cy1 = b.y1 / g, cy2 = (b.y2 - 1) / g;
        for (int64_t cy = cy1; cy <= cy2; ++cy)
            std::memset(&cells[size_t(cy * cols + cx1)], 1, size_t(cx2 - cx1 + 1));
    }
    // One cell of growth across, then down.
    grown.assign(cells.size(), 0);
    for (int64_t cy = 0; cy < rows; ++cy) {
        const uint8_t *row = &cells[size_t(cy * cols)];
        uint8_t *to = &grown[size_t(cy * cols)];
        for (int64_t cx = 0; cx < cols; ++cx)
            to[cx] = row[cx] | (cx > 0 ? row[cx - 1] : 0) | (cx + 1 < cols ? row[cx + 1] : 0);
    }
    for (int64_t cy = 0; cy < rows; ++cy) {
        uint8_t *to = &cells[size_t(cy * cols)];
        const uint8_t *mid = &grown[size_t(cy * cols)];
        for (int64_t cx = 0; cx < cols; ++cx)
            to[cx] = mid[cx] | (cy > 0 ? mid[cx - cols] : 0) | (cy + 1 < rows ? mid[cx + cols] : 0);
    }
    // Runs of cells, clipped to the bounds; the region's sweep joins them
    // into bands.
    thread_local std::vector<Rect> runs;
    runs.clear();
    for (int64_t cy = 0; cy < rows; ++cy) {
        const int64_t y1 = std::max<int64_t>(cy * g, bounds.y), y2 = std::min<int64_t>((cy + 1) * g, by2);
        if (y1 >= y2)
            continue;
        const uint8_t *row = &cells[size_t(cy * cols)];
        for (int64_t cx = 0; cx < cols;) {
            if (!row[cx]) {
                ++cx;
                continue;
            }
            int64_t end = cx;
            while (end < cols && row[end])
                ++end;
            const int64_t x1 = std::max<int64_t>(cx * g, bounds.x), x2 = std::min<int64_t>(end * g, bx2);
            if (x1 < x2)
                runs.push_back(Rect{int32_t(x1), int32_t(y1), int32_t(x2 - x1), int32_t(y2 - y1)});
            cx = end;
        }
    }
    out.clear();
    out.add_rects(runs.data(), runs.size());
    return true;
}

} // namespace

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
