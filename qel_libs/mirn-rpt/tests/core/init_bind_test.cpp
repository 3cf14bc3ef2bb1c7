#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/host_hooks.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/init_hooks.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/rand.h>
#include <mirn-rpt/core/thread.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// A host of a chosen table version whose services only record their use.
std::vector<std::string> g_host_lines;
int g_locks = 0;
int32_t g_host_errors = 0;
void *g_host_final = nullptr;
void *g_host_tz = nullptr;
void *g_host_record = nullptr;
std::vector<std::string> g_recorded;

void host_lock() { ++g_locks; }
void host_unlock() { --g_locks; }
int64_t host_time() { return 5000; }
int64_t host_schedule(int64_t, int, int, mirn_run_fn, mirn_free_fn del, void *d)
{
    del(d);
    return 1;
}
void host_cancel(int64_t) {}
int host_socket(int, int, int) { return -1; }
void host_remove(int) {}
void host_drop_dead() {}
uint32_t host_rand() { return 42; }
void host_debug_dump() {}
void host_log(const char *t, size_t n) { g_host_lines.emplace_back(t, n); }
void host_pool(mirn_execute_fn *, void **) {}
void host_flush() {}
void host_direct(const char *, size_t, size_t, void (*done)(void *)) { done(nullptr); }

mirn_api_t host_table(int32_t version)
{
    mirn_api_t t;
    std::memset(&t, 0, sizeof t);
    t.version = version;
    t.mirn_lock = &host_lock;
    t.mirn_unlock = &host_unlock;
    t.netbuf_impl = mirn::netbuf_own_impl(); // the one buffer implementation here
    t.relative_time = &host_time;
    t.absolute_time = &host_time;
    t.schedule_task = &host_schedule;
    t.cancel_task = &host_cancel;
    t.make_socket = &host_socket;
    t.make_forbidden_socket = &host_socket;
    t.remove_forbidden_socket = &host_remove;
    t.drop_dead = &host_drop_dead;
    t.rand = &host_rand;
    t.thread_startup_error = &g_host_errors;
    t.enable_debug_dump = &host_debug_dump;
    t.final_crash_function = &g_host_final;
    t.tztime_2_time_t = &g_host_tz;
    t.time_t_2_tztime = &g_host_tz;
    t.absolute_system_time = &host_time;
    t.log_line2 = &host_log;
    t.scheduler_pool = &host_pool;
    t.errlog_wait_for_flush = &host_flush;
    t.errlog_log_line_direct = &host_direct;
    t.record_file_access = &g_host_record;
    return t;
}

// The table and the start-up live as long as the process; one bind per
// process (each case runs in a fresh child).
mirn::init *bind(int32_t version)
{
    static mirn_api_t table;
    static mirn::init *started = nullptr;
    table = host_table(version);
    started = new mirn::init(&table);
    return started;
}

// The table is packed: its fields are read by value, never bound to a
// reference.
template <class T>
T field(T value)
{
    return value;
}

// The library binds and starts once per process, and earlier tests of this
// executable may have started it already: each case runs in a fresh child.
template <class Body>
void in_fresh_process(Body body)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Bind, Version16BindsTheCoreAndForwardsDirectLinesThroughTheCompatForwarder)
{
    in_fresh_process([] {
        bind(16);
        EXPECT_EQ(mirn::mirn_lock, &host_lock);
        EXPECT_EQ(mirn::rand(), 42u);
        EXPECT_EQ(mirn::thread_startup_error, &g_host_errors);
        EXPECT_EQ(mirn::x_absolute_system_time, &host_time);
        EXPECT_EQ(mirn::x_final_crash_function, &g_host_final);
        EXPECT_EQ(mirn::x_scheduler_pool, nullptr);
        EXPECT_EQ(mirn::x_errlog_wait_for_flush, nullptr);
        EXPECT_NE(mirn::x_record_file_access, &g_host_record);
        EXPECT_EQ(mirn::x_errlog_log_line_direct, &mirn::init::compat_errlog_log_line_direct);

        g_host_lines.clear();
        mirn::errlog("plug").log(0, "hello");
        static int done = 0;
        static const char line[] = "2026-12-15T20:00:00Z abc\r\n";
        mirn::errlog::log_line_direct(line, sizeof line - 1, 20, [](void *p) {
            EXPECT_EQ(p, static_cast<const void *>(line));
            ++done;
        });
        mirn::init::compat_errlog_log_line_direct(line, sizeof line - 1, 30, nullptr);
        mirn::init::compat_errlog_log_line_direct("\r\n\n", 3, 0, nullptr);
        EXPECT_EQ(g_host_lines, (std::vector<std::string>{"plug: hello", "abc", "2026-12-15T20:00:00Z abc", ""}));
        EXPECT_EQ(done, 1);
        EXPECT_EQ(mirn::running_threads(), 0); // no log writer of its own
    });
}

TEST(Bind, Version22BindsAllButTheFileAccessHook)
{
    in_fresh_process([] {
        bind(22);
        EXPECT_EQ(mirn::x_scheduler_pool, &host_pool);
        EXPECT_EQ(mirn::x_errlog_wait_for_flush, &host_flush);
        EXPECT_EQ(mirn::x_errlog_log_line_direct, &host_direct);
        EXPECT_NE(mirn::x_record_file_access, &g_host_record);
    });
}

TEST(Bind, Version24BindsEverythingAndTheOwnTableRepeatsTheHostsVariables)
{
    in_fresh_process([] {
        mirn::init *own = bind(24);
        EXPECT_EQ(mirn::x_record_file_access, &g_host_record);
        g_host_record = reinterpret_cast<void *>(+[](const char *p, size_t n, int kind) {
            g_recorded.push_back(std::string(p, n) + ":" + std::to_string(kind));
        });
        mirn::record_file_access("/a", mirn::access_write);
        EXPECT_EQ(g_recorded, (std::vector<std::string>{"/a:1"}));
        const mirn_api_t *mine = own->api();
        EXPECT_EQ(field(mine->version), 23);
        EXPECT_EQ(field(mine->mirn_lock), &host_lock);
        EXPECT_EQ(field(mine->thread_startup_error), &g_host_errors);
        EXPECT_EQ(field(mine->record_file_access), &g_host_record);
        EXPECT_EQ(field(mine->netbuf_impl), mirn::netbuf_own_impl());
    });
}

TEST(Bind, TablesBelowVersion16AreRefusedWithOneLogLine)
{
    for (int32_t v : {15, -1}) {
        SCOPED_TRACE(v);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        EXPECT_EXIT(
            {
                mirn::errlog::enable_errlog_stderr(true);
                try {
                    bind(v);
                } catch (const mirn::exception &e) {
                    mirn::errlog::wait_for_flush();
                    if (e.description() == "mirn-rpt api missing" && mirn::init::started())
                        _exit(3);
                }
                _exit(1);
            },
            ::testing::ExitedWithCode(3), "invalid api provided \\(want=16, got=" + std::to_string(v) + "\\)");
    }
}

} // namespace
