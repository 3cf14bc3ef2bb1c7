#pragma once
// What the fixture plug-in and its host exchange: plain types only, as
// between separately built copies of the library.
#include <cstdint>

struct mirn_api_t;

extern "C" {

struct fixture_plugin_io {
    // From the host: called by the plug-in's scheduled task with the id of
    // the thread it runs on.
    void (*task_ran)(void *context, long thread_id);
    void *context;

    // From the plug-in.
    void *netbuf_state;          // a buffer made in the plug-in; the host frees it
    void (*plugin_lock)();       // the plug-in copy's global lock function
    int32_t plugin_threads;      // threads the plug-in copy started itself
    int plugin_scheduler_thread; // whether the plug-in copy runs a scheduler thread
    // Starts a plug-in thread that takes the plug-in copy's global lock,
    // then calls acquired(context) and releases it.
    void (*start_lock_probe)(void (*acquired)(void *), void *context);
};

typedef int (*fixture_plugin_run_fn)(const mirn_api_t *host, fixture_plugin_io *io);
}
