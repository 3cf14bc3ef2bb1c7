#include <mirn-rpt/core/abi_rect.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/host_hooks.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/unixtime.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> g_steps;

TEST(Init, StartsModulesInOrderOnceAndFillsItsTable)
{
    mirn::init::set_step_observer([](const char *s) { g_steps.emplace_back(s); });
    static mirn::init *start = new mirn::init(nullptr); // lives as long as the process
    mirn::init::set_step_observer(nullptr);

    const std::vector<std::string> expected = {
        "init_unixtime", "foreign_thread", "init_mirnlock", "netbuf::install", "task_lock", "init_rand",
        "rwlock_init", "init_make_socket", "xstd::init_crypto", "init_timer", "init_errlog", "xfile::init",
        "init_thread", "init_util_fs", "disable_sigpipe", "disable_sigchild", "ip_address::init",
        "xstd::init_storage", "enable_errlog_stderr", "init_object", "init_ssl", "xstd::http_init_error_codes",
        "init_util_sock", "init_socket", "netmt_tcpip_init", "init_conn", "init_sysmon", "init_xml_sax",
        "init_translate", "fill_table",
    };
    EXPECT_EQ(g_steps, expected);
    EXPECT_TRUE(mirn::init::started());
    EXPECT_TRUE(mirn::g_has_monotonic);

    try {
        mirn::init again(nullptr);
        FAIL() << "second start-up accepted";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), "mirn-rpt already initialized");
    }

    const mirn_api_t *t = start->api();
    EXPECT_EQ(static_cast<const void *>(t), static_cast<const void *>(start));
    EXPECT_EQ(sizeof(*t), 268u);
    EXPECT_EQ(t->version, 23);
    // Every slot but 28 is filled.
    // The table is packed (its slots sit at 4-byte offsets), so each slot is
    // copied out rather than read or bound in place.
    for (int k = 0; k < 33; ++k) {
        if (k == 28)
            continue;
        void *slot = nullptr;
        std::memcpy(&slot, reinterpret_cast<const char *>(t) + 4 + k * sizeof(void *), sizeof slot);
        EXPECT_NE(slot, nullptr) << "slot " << k;
    }
    EXPECT_EQ(+t->unused28, nullptr);
    EXPECT_EQ(+t->mirn_lock, mirn::mirn_lock);
    EXPECT_EQ(+t->thread_startup_error, mirn::thread_startup_error);
    EXPECT_EQ(+t->final_crash_function, static_cast<void *>(&mirn::x_final_crash_function));
    EXPECT_EQ(+t->record_file_access, mirn::x_record_file_access);
    EXPECT_EQ(+t->tztime_2_time_t, mirn::x_tztime_2_time_t);

    // The slot functions reach the services behind them.
    t->mirn_lock();
    t->mirn_unlock();
    const int64_t now = t->relative_time();
    EXPECT_LE(now, mirn::relative_time());
    EXPECT_GT(t->absolute_time(), 1600000000000LL);
    const int fd = t->make_socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(t->deprecated_find_iso639(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              0);

    struct ran {
        mirn::semaphore done{10, 0};
        static void run(void *p) { static_cast<ran *>(p)->done.post(); }
        static void del(void *p) { static_cast<ran *>(p)->done.post(); }
    } r;
    const int64_t id = t->schedule_task(0, 0, 1, &ran::run, &ran::del, &r);
    EXPECT_GE(id, 1);
    EXPECT_TRUE(r.done.wait_ms(5000));
    EXPECT_TRUE(r.done.wait_ms(5000));
    int64_t id2 = 0;
    mirn_execute_fn pool_fn = nullptr;
    void *pool_ctx = nullptr;
    t->scheduler_pool(&pool_fn, &pool_ctx);
    ASSERT_NE(pool_fn, nullptr);
    t->schedule_task_executor2(&id2, 0, 0, pool_fn, pool_ctx, &ran::run, &ran::del, &r);
    EXPECT_EQ(id2, id + 1);
    EXPECT_TRUE(r.done.wait_ms(5000));
    EXPECT_TRUE(r.done.wait_ms(5000));

    // A direct line hands its buffer back once written.
    static std::atomic<bool> done_called{false};
    t->errlog_log_line_direct("x\n", 2, 0, [](void *) { done_called = true; });
    t->errlog_wait_for_flush();
    EXPECT_TRUE(done_called.load());
}

TEST(FileAccess, ReportsToTheHookOnlyWhenOneIsInstalled)
{
    mirn::record_file_access("/etc/tevrin/x", mirn::access_read);
    static std::vector<std::pair<std::string, int>> seen;
    mirn::file_access_hook hook = [](const char *p, size_t n, int kind) { seen.emplace_back(std::string(p, n), kind); };
    *mirn::x_record_file_access = reinterpret_cast<void *>(hook);
    mirn::record_file_access("/tmp/a.ipc", mirn::access_write);
    mirn::record_file_access("/var/log", mirn::access_log);
    *mirn::x_record_file_access = nullptr;
    mirn::record_file_access("/ignored", mirn::access_inspect);
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"/tmp/a.ipc", 1}, {"/var/log", 4}}));
}

TEST(AbiRect, MergeIsTheBoundingBoxOfNonEmptyRectangles)
{
    struct {
        mirn_abi::Rect into, other, expected;
    } cases[] = {
        {{0, 0, -1, 5}, {2, 3, 4, 5}, {2, 3, 4, 5}},
        {{0, 0, 2, 2}, {5, 5, 1, 1}, {0, 0, 6, 6}},
        {{1, 1, 2, 2}, {9, 9, -1, 3}, {1, 1, 2, 2}},
        {{1, 1, 0, 0}, {4, 5, 0, 0}, {1, 1, 3, 4}},
        {{-5, -5, 1, 1}, {0, 0, 1, 1}, {-5, -5, 6, 6}},
    };
    for (const auto &c : cases) {
        mirn_abi::Rect r = c.into;
        r.merge(c.other);
        EXPECT_EQ(r, c.expected) << c.into.x << "," << c.into.y << " " << c.other.x << "," << c.other.y;
    }
    EXPECT_FALSE((mirn_abi::Rect{0, 0, 0, 0}.empty()));
    EXPECT_TRUE((mirn_abi::Rect{0, 0, 3, -1}.empty()));
}

TEST(AbiRect, IntersectionInPlaceAndOverlap)
{
    const int32_t big = 2147483600;
    const struct {
        mirn_abi::Rect a, b;
        bool meet;
        mirn_abi::Rect result;
    } cases[] = {
        {{0, 0, 10, 10}, {5, 5, 10, 10}, true, {5, 5, 5, 5}},
        {{0, 0, 10, 10}, {10, 0, 5, 5}, false, {0, 0, 0, 0}},  // touching edges share no pixel
        {{0, 0, 10, 10}, {20, 20, 5, 5}, false, {0, 0, 0, 0}},
        {{-5, -5, 10, 10}, {0, 0, 2, 2}, true, {0, 0, 2, 2}},
        {{0, 0, -1, 10}, {0, 0, 5, 5}, false, {0, 0, 0, 0}},   // an empty one
        {{0, 0, 5, 5}, {2, 2, 0, 3}, false, {0, 0, 0, 0}},     // zero width: no pixel
        {{big, big, 100, 100}, {big + 10, big, 100, 30}, true, {big + 10, big, 90, 30}},  // 64-bit sums
    };
    for (const auto &c : cases) {
        mirn_abi::Rect r = c.a;
        EXPECT_EQ(r.intersect(c.b), c.meet) << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(c.a.overlaps(c.b), c.meet);
        EXPECT_EQ(c.b.overlaps(c.a), c.meet);
    }
}

} // namespace
