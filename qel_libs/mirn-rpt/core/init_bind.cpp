// Binding a plug-in's copy of the library to its host's service table, so
// that one buffer implementation, global lock, time base, scheduler, socket
// bookkeeping, crash handler and log writer serve the whole process.
#include "init.h"

#include "errlog.h"
#include "exception.h"
#include "fmt.h"
#include "host_hooks.h"
#include "lock.h"
#include "netbuf.h"
#include "thread.h"

namespace mirn {

void (*init::log_filter_)(const char *, size_t) = nullptr;
void (*init::compat_errlog_log_line_direct_)(const char *, size_t) = nullptr;

int init::log_filter(const char *line, size_t length)
{
    if (log_filter_)
        log_filter_(line, length);
    return 0;
}

void init::compat_errlog_log_line_direct(const char *line, size_t length, size_t prefix, void (*done)(void *))
{
    const char *text = line;
    size_t n = length;
    if (prefix + 1 < length) {
        text = line + prefix + 1;
        n = length - prefix - 1;
    }
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n'))
        --n;
    if (compat_errlog_log_line_direct_)
        compat_errlog_log_line_direct_(text, n);
    if (done)
        done(const_cast<char *>(line));
}

void init::bind_host_table(const mirn_api_t *host)
{
    const int32_t v = host->version;
    if (v >= 0) {
        // First installed wins: this copy's own buffer table never will be.
        netbuf::install(const_cast<void **>(static_cast<void *const *>(host->netbuf_impl)));
        mirn_lock = host->mirn_lock;
        mirn_unlock = host->mirn_unlock;
        x_relative_time = host->relative_time;
        x_absolute_time = host->absolute_time;
        x_schedule_task = host->schedule_task;
        x_cancel_task = host->cancel_task;
        x_make_socket = host->make_socket;
        x_make_forbidden_socket = host->make_forbidden_socket;
        x_remove_forbidden_socket = host->remove_forbidden_socket;
        x_drop_dead = host->drop_dead;
        x_rand = host->rand;
        thread_startup_error = host->thread_startup_error;
        // Each gate opens only while the ones before it did.
        if (v >= 1)
            x_enable_debug_dump = host->enable_debug_dump;
        if (v >= 4) {
            x_make_socket2 = host->make_socket2;
            x_make_forbidden_socket2 = host->make_forbidden_socket2;
        }
        if (v >= 5)
            x_make_socket3 = host->make_socket3;
        if (v >= 6)
            x_final_crash_function = host->final_crash_function;
        if (v >= 7)
            x_schedule_task_executor = host->schedule_task_executor;
        if (v >= 8) {
            x_schedule_task2 = host->schedule_task2;
            x_schedule_task_executor2 = host->schedule_task_executor2;
        }
        if (v >= 9) {
            x_tztime_2_time_t = host->tztime_2_time_t;
            x_time_t_2_tztime = host->time_t_2_tztime;
        }
        if (v >= 10)
            x_mirn_lock_forbidden = host->mirn_lock_forbidden;
        if (v >= 15)
            x_absolute_system_time = host->absolute_system_time;
    }
    if (v < 16) {
        errlog("mirn::init").log(0, format("invalid api provided (want=16, got=%1%)", v));
        throw exception("mirn-rpt api missing");
    }
    // From here every line of this copy goes to the host's writer.
    log_filter_ = host->log_line2;
    errlog::set_log_filter(&init::log_filter);
    if (v >= 20) {
        x_scheduler_pool = host->scheduler_pool;
        if (v >= 21)
            x_errlog_wait_for_flush = host->errlog_wait_for_flush;
    }
    if (v >= 22) {
        x_errlog_log_line_direct = host->errlog_log_line_direct;
    } else {
        x_errlog_log_line_direct = &init::compat_errlog_log_line_direct;
        compat_errlog_log_line_direct_ = host->log_line2;
    }
    if (v >= 23)
        x_record_file_access = host->record_file_access;
}

} // namespace mirn
