#pragma once
// mirn::init: the start-up object. Every program and plug-in copy of the
// library constructs it exactly once, before any other library call, on one
// thread, and keeps it for the life of the process (the library is never
// shut down). It starts every module in one fixed order and holds the
// copy's own service table (mirn_api_t, version 23), whose address a host
// hands to its plug-ins.
//
// Failures: a second construction throws "mirn-rpt already initialized" and
// changes nothing; a module step that throws ends the construction with
// that exception (earlier steps have run, later ones have not).
#include "file_access.h"
#include "mirn_api.h"

#include <cstddef>
#include <cstdint>

namespace mirn {

class init {
public:
    // host: the host's table to bind to, or null for a program on its own.
    explicit init(const mirn_api_t *host = nullptr);
    init(const init &) = delete;
    init &operator=(const init &) = delete;

    // The 268-byte table; the object's own address is the table's.
    const mirn_api_t *api() const { return &m_api; }

    static bool started() { return m_started; }
    // Hears the name of every start-up step just before it runs (tests and
    // diagnosis); null for none.
    static void set_step_observer(void (*observer)(const char *step));

    // The table's slot functions.
    static void deprecated_log_line_(const char *text);
    static void log_line2_(const char *text, size_t length);
    static int64_t schedule_task_(int64_t time, int kind, int on_pool, mirn_run_fn run, mirn_free_fn free,
                                  void *data);
    static void schedule_task2_(int64_t *id, int64_t time, int kind, int on_pool, mirn_run_fn run,
                                mirn_free_fn free, void *data);
    static int64_t schedule_task_executor_(int64_t time, int kind, mirn_execute_fn execute, void *context,
                                           mirn_run_fn run, mirn_free_fn free, void *data);
    static void schedule_task_executor2_(int64_t *id, int64_t time, int kind, mirn_execute_fn execute,
                                         void *context, mirn_run_fn run, mirn_free_fn free, void *data);
    static int make_socket_(int domain, int type, int protocol);
    static int make_socket2_(int domain, int type, int protocol, mirn_socket_fn socket_fn);
    static int make_socket3_(int domain, int type, int protocol, mirn_socket_fn socket_fn, mirn_close_fn close_fn);
    static int make_forbidden_socket_(int domain, int type, int protocol);
    static int make_forbidden_socket2_(int domain, int type, int protocol, mirn_socket_fn socket_fn);
    static void remove_forbidden_socket_(int socket);
    static int deprecated_find_iso639(void *, void *, void *, void *, void *, void *, void *, void *, void *);
    static void scheduler_pool_(mirn_execute_fn *fn_out, void **context_out);

    // A bound copy's log filter: the line goes to the host's slot 27 and is
    // dropped here. The compat forwarder serves hosts of versions 16 to 21,
    // which have no direct-line slot.
    static int log_filter(const char *line, size_t length);
    static void compat_errlog_log_line_direct(const char *line, size_t length, size_t prefix,
                                              void (*done)(void *));
    static void (*log_filter_)(const char *text, size_t length);
    static void (*compat_errlog_log_line_direct_)(const char *text, size_t length);

private:
    // Binds this copy's services to the host's table before any module
    // starts (init_bind.cpp).
    static void bind_host_table(const mirn_api_t *host);
    void start_modules(bool with_host);
    void fill_own_table();

    mirn_api_t m_api{};
    static bool m_started;
};

} // namespace mirn
