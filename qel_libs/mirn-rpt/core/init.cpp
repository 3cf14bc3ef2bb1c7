#include "init.h"

#include "exception.h"
#include "executor.h"
#include "host_hooks.h"
#include "init_hooks.h"
#include "ip_address.h"
#include "lock.h"
#include "object.h"
#include "rand.h"
#include "scheduler.h"
#include "socket.h"
#include "thread.h"
#include "timebase.h"

#include <mirn-rpt/data/unixtime.h>

#include <cstring>

namespace mirn {

bool init::m_started = false;

namespace {

void (*g_step_observer)(const char *) = nullptr;

void step(const char *name)
{
    if (g_step_observer)
        g_step_observer(name);
}

} // namespace

void init::set_step_observer(void (*observer)(const char *))
{
    g_step_observer = observer;
}

init::init(const mirn_api_t *host)
{
    if (m_started)
        throw exception("mirn-rpt already initialized");
    m_started = true;
    if (host)
        bind_host_table(host);
    start_modules(host != nullptr);
    fill_own_table();
}

void init::start_modules(bool with_host)
{
    step("init_unixtime");
    init_unixtime();
    step("foreign_thread");
    foreign_thread(true);
    step("init_mirnlock");
    init_mirnlock();
    step("netbuf::install");
    netbuf_install_own();
    step("task_lock");
    task_lock();
    step("init_rand");
    init_rand();
    step("rwlock_init");
    rwlock_init();
    step("init_make_socket");
    init_make_socket();
    step("xstd::init_crypto");
    xstd::init_crypto();
    step("init_timer");
    init_timer();
    step("init_errlog");
    init_errlog();
    step("xfile::init");
    xfile_init();
    step("init_thread");
    init_thread();
    step("init_util_fs");
    init_util_fs();
    if (!with_host) {
        step("disable_sigpipe");
        disable_sigpipe();
        step("disable_sigchild");
        disable_sigchild();
    }
    step("ip_address::init");
    ip_address::init();
    step("xstd::init_storage");
    xstd::init_storage();
    step("enable_errlog_stderr");
    errlog_enable_stderr(false);
    step("init_object");
    init_object();
    step("init_ssl");
    init_ssl(false);
    step("xstd::http_init_error_codes");
    xstd::http_init_error_codes();
    step("init_util_sock");
    init_util_sock();
    step("init_socket");
    init_socket();
    step("netmt_tcpip_init");
    netmt_tcpip_init();
    step("init_conn");
    init_conn();
    step("init_sysmon");
    init_sysmon();
    step("init_xml_sax");
    init_xml_sax();
    step("init_translate");
    init_translate();
}

void init::fill_own_table()
{
    step("fill_table");
    mirn_api_t &t = m_api;
    std::memset(&t, 0, sizeof t);
    t.version = mirn_api_version;
    t.mirn_lock = mirn_lock;
    t.mirn_unlock = mirn_unlock;
    t.deprecated_log_line = &init::deprecated_log_line_;
    t.netbuf_impl = netbuf_own_impl();
    t.relative_time = &relative_time;
    t.absolute_time = &absolute_time;
    t.schedule_task = &init::schedule_task_;
    t.cancel_task = &cancel_task;
    t.make_socket = &init::make_socket_;
    t.make_forbidden_socket = &init::make_forbidden_socket_;
    t.remove_forbidden_socket = &init::remove_forbidden_socket_;
    t.drop_dead = &drop_dead;
    t.rand = &mirn::rand;
    t.thread_startup_error = thread_startup_error;
    t.enable_debug_dump = &enable_debug_dump;
    t.deprecated_find_iso639 = &init::deprecated_find_iso639;
    t.make_socket2 = &init::make_socket2_;
    t.make_forbidden_socket2 = &init::make_forbidden_socket2_;
    t.make_socket3 = &init::make_socket3_;
    t.final_crash_function = &x_final_crash_function;
    t.schedule_task_executor = &init::schedule_task_executor_;
    t.schedule_task2 = &init::schedule_task2_;
    t.schedule_task_executor2 = &init::schedule_task_executor2_;
    t.tztime_2_time_t = x_tztime_2_time_t;
    t.time_t_2_tztime = x_time_t_2_tztime;
    t.mirn_lock_forbidden = &mirn_lock_forbidden;
    t.absolute_system_time = &absolute_system_time;
    t.log_line2 = &init::log_line2_;
    t.unused28 = nullptr;
    t.scheduler_pool = &init::scheduler_pool_;
    t.errlog_wait_for_flush = &errlog_wait_for_flush_slot;
    t.errlog_log_line_direct = &errlog_log_line_direct_slot;
    t.record_file_access = x_record_file_access;
}

void init::deprecated_log_line_(const char *text)
{
    log_untagged(text, text ? std::strlen(text) : 0);
}

void init::log_line2_(const char *text, size_t length)
{
    log_untagged(text, length);
}

int64_t init::schedule_task_(int64_t time, int kind, int on_pool, mirn_run_fn run, mirn_free_fn free, void *data)
{
    int64_t id = 0;
    schedule_task(&id, time, static_cast<schedule_task_time>(kind), on_pool != 0, runnable{run, free, data});
    return id;
}

void init::schedule_task2_(int64_t *id, int64_t time, int kind, int on_pool, mirn_run_fn run, mirn_free_fn free,
                           void *data)
{
    schedule_task(id, time, static_cast<schedule_task_time>(kind), on_pool != 0, runnable{run, free, data});
}

int64_t init::schedule_task_executor_(int64_t time, int kind, mirn_execute_fn execute, void *context,
                                      mirn_run_fn run, mirn_free_fn free, void *data)
{
    int64_t id = 0;
    schedule_task_executor(&id, time, static_cast<schedule_task_time>(kind), executor{execute, context},
                           runnable{run, free, data});
    return id;
}

void init::schedule_task_executor2_(int64_t *id, int64_t time, int kind, mirn_execute_fn execute, void *context,
                                    mirn_run_fn run, mirn_free_fn free, void *data)
{
    schedule_task_executor(id, time, static_cast<schedule_task_time>(kind), executor{execute, context},
                           runnable{run, free, data});
}

int init::make_socket_(int domain, int type, int protocol)
{
    return make_socket(domain, type, protocol, nullptr, nullptr);
}

int init::make_socket2_(int domain, int type, int protocol, mirn_socket_fn socket_fn)
{
    return make_socket(domain, type, protocol, socket_fn, nullptr);
}

int init::make_socket3_(int domain, int type, int protocol, mirn_socket_fn socket_fn, mirn_close_fn close_fn)
{
    return make_socket(domain, type, protocol, socket_fn, close_fn);
}

int init::make_forbidden_socket_(int domain, int type, int protocol)
{
    return make_forbidden_socket(domain, type, protocol, nullptr);
}

int init::make_forbidden_socket2_(int domain, int type, int protocol, mirn_socket_fn socket_fn)
{
    return make_forbidden_socket(domain, type, protocol, socket_fn);
}

void init::remove_forbidden_socket_(int socket)
{
    remove_forbidden_socket(socket);
}

int init::deprecated_find_iso639(void *, void *, void *, void *, void *, void *, void *, void *, void *)
{
    return 0;
}

void init::scheduler_pool_(mirn_execute_fn *fn_out, void **context_out)
{
    const executor e = scheduler_pool();
    if (fn_out)
        *fn_out = e.execute;
    if (context_out)
        *context_out = e.context;
}

void record_file_access(std::string_view path, file_access_t kind)
{
    if (!x_record_file_access || !*x_record_file_access)
        return;
    auto hook = reinterpret_cast<file_access_hook>(*x_record_file_access);
    hook(path.data(), path.size(), static_cast<int>(kind));
}

} // namespace mirn
