#pragma once
// kvsc::change_tracker: what changed on the shared screen between two
// framebuffer updates (changed pixels and one pending move), which areas the
// viewer shows at lossy quality, and, from a 1.2 s history, which of those
// have gone quiet (idle) and can be refreshed.
//
// The owner serialises access (the encoder's executor, or the frame owner).
// get_update hands out one update without clearing anything; commit_sent
// removes what was actually sent.
#include "region.h"

#include <cstdint>
#include <functional>
#include <list>

namespace kvsc {

struct point {
    int32_t x = 0, y = 0;
    bool operator==(const point &) const = default;
};

class change_tracker_i {
public:
    virtual ~change_tracker_i() = default;
    virtual void add_changed(const Region &region) = 0;
    // The destination's pixels moved there from destination - delta.
    virtual void add_copied(const Region &destination, point delta) = 0;
};

struct update_info {
    Region idle;
    Region changed;
    Region copied;
    point copy_delta;
};

struct sent_update {
    Region copied_sent;
    Region lossless_sent;
    Region refreshed;
    Region lossy_sent;
    Region completed;  // out: lossy batches now waiting losslessly in back buffer 1
};

class change_tracker : public change_tracker_i {
public:
    // Milliseconds on a monotonic clock; the library's relative time unless
    // a test injects its own.
    using clock_fn = std::function<int64_t()>;
    explicit change_tracker(clock_fn clock = {});

    void add_changed(const Region &region) override;
    void add_copied(const Region &destination, point delta) override;
    bool get_update(update_info &out, const Region &clip);
    void commit_sent(Region &out, sent_update &sent);
    void reset();
    static void simplify(Region &region);

    // Damage arrives as many small additions; they are merged on the next read.
    batched_region changed;
    Region copied;
    point copy_delta;
    Region lossy;
    bool copy_enabled = true;
    int64_t last_slot_time = 0;
    Region history[6];

    struct pending_entry {
        Region sent_lossy;
        Region refreshed;
    };
    const std::list<pending_entry> &pending() const { return m_pending; }

private:
    bool quick_changed(const Region &clip, Region &out);

    clock_fn m_clock;
    std::list<pending_entry> m_pending;
    // What the last get_update handed out from the pending boxes, while
    // those stay as they were (the generation): the first `count` of them,
    // those inside `clip`, lie inside `handed`.
    struct quick_state {
        bool valid = false;
        uint64_t generation = 0;
        size_t count = 0;
        box clip;
        Region handed;
    } m_quick;
};

} // namespace kvsc
