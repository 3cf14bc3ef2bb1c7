#pragma once
// The timed scheduler: runs work at a point of the relative clock, after a
// delay, or repeatedly, on its own thread or on an executor, and cancels it
// by id. Bound to a host, every call goes to the host's scheduler.
//
// Guarantees:
// - ids are 1, 2, 3, ... and never reused; the id is stored before the task
//   can run.
// - tasks due at the same moment are taken together and run (or are posted
//   to their executors) in id order.
// - a periodic task never overlaps itself: its next due time is measured
//   from the end of its run.
// - run, then delete, exactly once, exceptions dropped; a task cancelled
//   while not running gets its delete at once, on the cancelling thread; one
//   cancelled during its run ends after that run.
// - the scheduler thread exists only while due times are entered; the next
//   schedule starts a new one.
#include "executor.h"

#include <cstdint>

namespace mirn {

enum schedule_task_time : int32_t {
    task_at = 0,          // once, when the relative clock reaches a
    task_every_after = 1, // first after a ms, then a ms after each run ends
    task_every_now = 2,   // at once, then a ms after each run ends
};

// on_pool: run on the scheduler pool, else on the scheduler thread.
void schedule_task(int64_t *id, int64_t a, schedule_task_time type, bool on_pool, const runnable &r);
// The same without the task's id, for work that is never cancelled.
void schedule_task(int64_t a, schedule_task_time type, bool on_pool, const runnable &r);
// A null executor runs the work on the scheduler thread.
void schedule_task_executor(int64_t *id, int64_t a, schedule_task_time type, const executor &e, const runnable &r);
void schedule_task_executor(int64_t a, schedule_task_time type, const executor &e, const runnable &r);
// Ids below 1 and unknown ids are ignored.
void cancel_task(int64_t id);

// When set before the first schedule, no scheduler thread starts: the
// program runs handle_stasks() on a thread of its own (it never returns).
extern bool g_manual_stask_thread;
void handle_stasks();
void new_stask_thread_();

// Whether a scheduler thread is running now, and a bounded wait for it to
// end (true when none runs at the end).
bool scheduler_thread_started();
bool wait_scheduler_thread_stopped(int64_t timeout_ms);

} // namespace mirn
