#pragma once
// platform::runloop: the main run loop of a process (the stand-in for the
// main thread's run loop). A windowless host runs it on its main thread so
// that work posted to platform::dispatch::main_queue (workspace notices, key
// injection, overlays) is served there; another thread ends it when the
// process has nothing left to do.
//
// Guarantees:
// - run_main runs main-queue work and timers on the calling thread, one item
//   at a time, until stop_main; it returns after the item that was running
//   when the stop came has finished.
// - stop_main may be called from any thread, also from work on the loop. A
//   stop that comes before run_main has started is kept and ends the next
//   run at once: a session that ends before the main thread reaches the
//   loop must not leave the process waiting forever.
// - Work still queued when the loop stops stays queued for a later run.

namespace platform::runloop {

void run_main();
void stop_main();
// True while some thread is inside run_main.
bool main_is_running();

} // namespace platform::runloop
