#pragma once
// The host's services as this copy of the library sees them. Each is null
// until the copy is bound to a host's table; a service whose hook is set
// forwards to the host and runs nothing of its own. Written only while the
// library starts, read without locking afterwards.
#include "mirn_api.h"

namespace mirn {

extern int64_t (*x_relative_time)();
extern int64_t (*x_absolute_time)();
extern int64_t (*x_absolute_system_time)();
extern int64_t (*x_schedule_task)(int64_t, int, int, mirn_run_fn, mirn_free_fn, void *);
extern void (*x_schedule_task2)(int64_t *, int64_t, int, int, mirn_run_fn, mirn_free_fn, void *);
extern int64_t (*x_schedule_task_executor)(int64_t, int, mirn_execute_fn, void *, mirn_run_fn, mirn_free_fn, void *);
extern void (*x_schedule_task_executor2)(int64_t *, int64_t, int, mirn_execute_fn, void *, mirn_run_fn,
                                         mirn_free_fn, void *);
extern void (*x_cancel_task)(int64_t);
extern int (*x_make_socket)(int, int, int);
extern int (*x_make_forbidden_socket)(int, int, int);
extern void (*x_remove_forbidden_socket)(int);
extern int (*x_make_socket2)(int, int, int, mirn_socket_fn);
extern int (*x_make_forbidden_socket2)(int, int, int, mirn_socket_fn);
extern int (*x_make_socket3)(int, int, int, mirn_socket_fn, mirn_close_fn);
extern void (*x_drop_dead)();
extern uint32_t (*x_rand)();
extern void (*x_enable_debug_dump)();
extern void *x_final_crash_function;
extern void **x_tztime_2_time_t;
extern void **x_time_t_2_tztime;
extern void (*x_mirn_lock_forbidden)(uint64_t);
extern void (*x_scheduler_pool)(mirn_execute_fn *, void **);
extern void (*x_errlog_wait_for_flush)();
extern void (*x_errlog_log_line_direct)(const char *, size_t, size_t, void (*)(void *));
extern void **x_record_file_access;

} // namespace mirn
