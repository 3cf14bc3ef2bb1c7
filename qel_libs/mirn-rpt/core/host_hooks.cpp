#include "host_hooks.h"

namespace mirn {

int64_t (*x_relative_time)() = nullptr;
int64_t (*x_absolute_time)() = nullptr;
int64_t (*x_absolute_system_time)() = nullptr;
int64_t (*x_schedule_task)(int64_t, int, int, mirn_run_fn, mirn_free_fn, void *) = nullptr;
void (*x_schedule_task2)(int64_t *, int64_t, int, int, mirn_run_fn, mirn_free_fn, void *) = nullptr;
int64_t (*x_schedule_task_executor)(int64_t, int, mirn_execute_fn, void *, mirn_run_fn, mirn_free_fn, void *) = nullptr;
void (*x_schedule_task_executor2)(int64_t *, int64_t, int, mirn_execute_fn, void *, mirn_run_fn, mirn_free_fn,
                                  void *) = nullptr;
void (*x_cancel_task)(int64_t) = nullptr;
int (*x_make_socket)(int, int, int) = nullptr;
int (*x_make_forbidden_socket)(int, int, int) = nullptr;
void (*x_remove_forbidden_socket)(int) = nullptr;
int (*x_make_socket2)(int, int, int, mirn_socket_fn) = nullptr;
int (*x_make_forbidden_socket2)(int, int, int, mirn_socket_fn) = nullptr;
int (*x_make_socket3)(int, int, int, mirn_socket_fn, mirn_close_fn) = nullptr;
void (*x_drop_dead)() = nullptr;
uint32_t (*x_rand)() = nullptr;
void (*x_enable_debug_dump)() = nullptr;
void *x_final_crash_function = nullptr;

// Unbound, the conversion and file-access hooks are this copy's own slots.
static void *g_tztime_2_time_t = nullptr;
static void *g_time_t_2_tztime = nullptr;
static void *g_record_file_access = nullptr;
void **x_tztime_2_time_t = &g_tztime_2_time_t;
void **x_time_t_2_tztime = &g_time_t_2_tztime;
void **x_record_file_access = &g_record_file_access;

void (*x_mirn_lock_forbidden)(uint64_t) = nullptr;
void (*x_scheduler_pool)(mirn_execute_fn *, void **) = nullptr;
void (*x_errlog_wait_for_flush)() = nullptr;
void (*x_errlog_log_line_direct)(const char *, size_t, size_t, void (*)(void *)) = nullptr;

} // namespace mirn
