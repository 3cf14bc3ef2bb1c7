#pragma once
// qel_light::notification_i: the session host's progress reports to the
// program that launched it, through two optional outputs chosen on the
// command line: a status FIFO of "%lu %lu\n" lines (--notification-file) and
// a slot file that always holds the latest status record, one line of
// URL-encoded pairs (--notification-slot).
//
// Guarantees:
// - create_notification always returns a notifier; without the options it
//   has no output and every operation does nothing.
// - Writes are serialised under one lock: the connect road, the teardown and
//   the plug-ins' status calls reach the notifier from different threads,
//   and no FIFO line or slot record is torn or lost. Each FIFO line is
//   flushed; each record replaces the slot file's content.
// - Both paths come from outside, so no link at them is followed: a path
//   that is not there is made as a 0600 file of ours; one that is there
//   must be our own regular file (emptied then) or, for the FIFO option, a
//   FIFO. Anything else counts as a file that cannot be opened.
// - The FIFO's open waits for its reader for `fifo_wait_ms` at most, and a
//   full pipe holds a line for 2 s at most: a launcher that never reads
//   never holds the session for good.
// - A write that fails (a FIFO whose reader went away included: the process
//   ignores SIGPIPE) is logged once per output; the notifier goes on.
// - The last reference writes "0 0" and the record "status=quit", then
//   closes both outputs.
#include <mirn-rpt/core/refc.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qel_light {

class notification_i : public virtual mirn::refc_obj_class {
public:
    using string_map = std::map<std::string, std::string>;

    virtual int32_t base_op() { return 0; }
    // One FIFO line "a b\n".
    virtual void notify(uint64_t a, uint64_t b) = 0;
    virtual bool has_slot() = 0;
    // One slot record: the slot parameters and "time" win over the entries.
    virtual void write_status(const string_map &entries) = 0;
};

using notification_ref = mirn::refc_obj<notification_i>;

// The process id and the clock the records carry; tests replace them.
struct notification_env {
    std::function<long()> pid;
    std::function<std::time_t()> now;
    // How long the FIFO's open waits for a reader.
    int fifo_wait_ms = 30000;
};

notification_ref create_notification(const std::vector<std::string> &app_args);
notification_ref create_notification(const std::vector<std::string> &app_args, const notification_env &env);

// The record line (with its line feed) for the slot parameters, the time
// and the entries.
std::string notification_record(const notification_i::string_map &slot_params, std::time_t now,
                                const notification_i::string_map &entries);

} // namespace qel_light
