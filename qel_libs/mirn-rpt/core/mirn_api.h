#pragma once
// mirn_api_t: the service table through which the copies of the base library
// inside one process share one set of services (buffers, the global lock,
// clocks, the timed scheduler, socket bookkeeping, crash handling, the log).
//
// The layout crosses separately built libraries, so it is fixed byte for
// byte: a 32-bit version, then 33 slots of 8 bytes, slot k at byte 4 + 8k,
// 268 bytes in all. Only plain functions and plain types cross it.
#include <cstddef>
#include <cstdint>

extern "C" {

typedef void (*mirn_run_fn)(void *data);
typedef void (*mirn_free_fn)(void *data);
typedef void (*mirn_execute_fn)(void *context, mirn_run_fn run, mirn_free_fn free, void *data);
typedef int (*mirn_socket_fn)(int domain, int type, int protocol);
typedef int (*mirn_close_fn)(int socket);

#pragma pack(push, 4)
struct mirn_api_t {
    int32_t version;
    void (*mirn_lock)();                                                         // 0
    void (*mirn_unlock)();                                                       // 1
    void (*deprecated_log_line)(const char *text);                              // 2
    const void *netbuf_impl;                                                     // 3
    int64_t (*relative_time)();                                                  // 4
    int64_t (*absolute_time)();                                                  // 5
    int64_t (*schedule_task)(int64_t time, int kind, int on_pool, mirn_run_fn, mirn_free_fn, void *); // 6
    void (*cancel_task)(int64_t id);                                             // 7
    int (*make_socket)(int domain, int type, int protocol);                     // 8
    int (*make_forbidden_socket)(int domain, int type, int protocol);           // 9
    void (*remove_forbidden_socket)(int socket);                                // 10
    void (*drop_dead)();                                                         // 11
    uint32_t (*rand)();                                                          // 12
    int32_t *thread_startup_error;                                              // 13
    void (*enable_debug_dump)();                                                // 14
    int (*deprecated_find_iso639)(void *, void *, void *, void *, void *, void *, void *, void *, void *); // 15
    int (*make_socket2)(int, int, int, mirn_socket_fn);                          // 16
    int (*make_forbidden_socket2)(int, int, int, mirn_socket_fn);                // 17
    int (*make_socket3)(int, int, int, mirn_socket_fn, mirn_close_fn);           // 18
    void *final_crash_function;                                                  // 19
    int64_t (*schedule_task_executor)(int64_t time, int kind, mirn_execute_fn, void *context,
                                      mirn_run_fn, mirn_free_fn, void *);        // 20
    void (*schedule_task2)(int64_t *id_out, int64_t time, int kind, int on_pool, mirn_run_fn,
                           mirn_free_fn, void *);                                // 21
    void (*schedule_task_executor2)(int64_t *id_out, int64_t time, int kind, mirn_execute_fn,
                                    void *context, mirn_run_fn, mirn_free_fn, void *); // 22
    void **tztime_2_time_t;                                                      // 23
    void **time_t_2_tztime;                                                      // 24
    void (*mirn_lock_forbidden)(uint64_t thread);                                // 25
    int64_t (*absolute_system_time)();                                           // 26
    void (*log_line2)(const char *text, size_t length);                         // 27
    void *unused28;                                                              // 28
    void (*scheduler_pool)(mirn_execute_fn *fn_out, void **context_out);         // 29
    void (*errlog_wait_for_flush)();                                             // 30
    void (*errlog_log_line_direct)(const char *line, size_t length, size_t prefix,
                                   void (*done)(void *));                        // 31
    void **record_file_access;                                                   // 32
};
#pragma pack(pop)

} // extern "C"

#define MIRN_API_SLOT(member, k) \
    static_assert(offsetof(mirn_api_t, member) == 4 + 8 * (k), "slot " #k " of mirn_api_t moved")
static_assert(offsetof(mirn_api_t, version) == 0);
MIRN_API_SLOT(mirn_lock, 0);
MIRN_API_SLOT(mirn_unlock, 1);
MIRN_API_SLOT(deprecated_log_line, 2);
MIRN_API_SLOT(netbuf_impl, 3);
MIRN_API_SLOT(relative_time, 4);
MIRN_API_SLOT(absolute_time, 5);
MIRN_API_SLOT(schedule_task, 6);
MIRN_API_SLOT(cancel_task, 7);
MIRN_API_SLOT(make_socket, 8);
MIRN_API_SLOT(make_forbidden_socket, 9);
MIRN_API_SLOT(remove_forbidden_socket, 10);
MIRN_API_SLOT(drop_dead, 11);
MIRN_API_SLOT(rand, 12);
MIRN_API_SLOT(thread_startup_error, 13);
MIRN_API_SLOT(enable_debug_dump, 14);
MIRN_API_SLOT(deprecated_find_iso639, 15);
MIRN_API_SLOT(make_socket2, 16);
MIRN_API_SLOT(make_forbidden_socket2, 17);
MIRN_API_SLOT(make_socket3, 18);
MIRN_API_SLOT(final_crash_function, 19);
MIRN_API_SLOT(schedule_task_executor, 20);
MIRN_API_SLOT(schedule_task2, 21);
MIRN_API_SLOT(schedule_task_executor2, 22);
MIRN_API_SLOT(tztime_2_time_t, 23);
MIRN_API_SLOT(time_t_2_tztime, 24);
MIRN_API_SLOT(mirn_lock_forbidden, 25);
MIRN_API_SLOT(absolute_system_time, 26);
MIRN_API_SLOT(log_line2, 27);
MIRN_API_SLOT(unused28, 28);
MIRN_API_SLOT(scheduler_pool, 29);
MIRN_API_SLOT(errlog_wait_for_flush, 30);
MIRN_API_SLOT(errlog_log_line_direct, 31);
MIRN_API_SLOT(record_file_access, 32);
static_assert(sizeof(mirn_api_t) == 268, "mirn_api_t must stay 268 bytes");
#undef MIRN_API_SLOT

// The version of the table this library fills for itself.
constexpr int32_t mirn_api_version = 23;
