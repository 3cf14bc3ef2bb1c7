#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/unixtime.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

namespace {

TEST(Unixtime, MillisecondArithmetic)
{
    struct {
        timespec start;
        long long ms;
        timespec expected;
    } cases[] = {
        {{5, 999999999}, 1, {6, 999999}},
        {{5, 0}, 2500, {7, 500000000}},
        {{5, 0}, 0, {5, 0}},
        {{0, 999999999}, 999, {1, 998999999}},
    };
    for (const auto &c : cases) {
        timespec t = c.start;
        mirn::add_ms(t, c.ms);
        EXPECT_EQ(t.tv_sec, c.expected.tv_sec) << c.ms;
        EXPECT_EQ(t.tv_nsec, c.expected.tv_nsec) << c.ms;
    }
    EXPECT_EQ(mirn::get_ns({2, 5}), 2000000005LL);
    EXPECT_EQ(mirn::get_ms_from_ns(1999999), 1);
    EXPECT_EQ(mirn::get_ms_from_ns(-1500000), -1);
    EXPECT_EQ(mirn::to_time_t(-1500), -1);
    EXPECT_EQ(mirn::to_timer_t(3), 3000);
}

TEST(Unixtime, ClocksAndQueries)
{
    mirn::init_unixtime();
    EXPECT_TRUE(mirn::g_has_monotonic);
    timespec mono, wall;
    EXPECT_NO_THROW(mirn::clock_monotonic(mono));
    mirn::clock_realtime(wall);
    EXPECT_GT(wall.tv_sec, 1600000000);
    EXPECT_EQ(wall.tv_nsec % 1000, 0);
    tm broken{};
    mirn::localtime(broken, 0);
    EXPECT_TRUE(broken.tm_year == 70 || broken.tm_year == 69);
    EXPECT_EQ(mirn::hardware_threads(), static_cast<int>(std::thread::hardware_concurrency()));
    EXPECT_GT(mirn::get_max_fds(), 2);
    char out[4] = {};
    mirn::copy_memory(out, "abc", 3);
    EXPECT_STREQ(out, "abc");
}

TEST(Unixtime, ChallengesAreFreshRandomBytes)
{
    EXPECT_EQ(mirn::get_challenge(0), "");
    EXPECT_EQ(mirn::get_challenge(-3), "");
    EXPECT_EQ(mirn::get_challenge(8).size(), 8u);
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i)
        seen.insert(mirn::get_challenge(16));
    EXPECT_EQ(seen.size(), 64u);
}

TEST(Unixtime, Md5IsTheBinaryDigest)
{
    // RFC 1321 test suite values.
    EXPECT_EQ(mirn::get_md5(""), std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16));
    EXPECT_EQ(mirn::get_md5("abc"), std::string("\x90\x01\x50\x98\x3c\xd2\x4f\xb0\xd6\x96\x3f\x7d\x28\xe1\x7f\x72", 16));
}

TEST(Unixtime, ProofsAreEqualOnlyByteForByte)
{
    const std::string digest = mirn::get_md5("challenge");
    struct row {
        std::string a, b;
        bool same;
    } rows[] = {
        {digest, digest, true},
        {"", "", true},
        {digest, digest.substr(0, 15), false},          // a prefix is no answer
        {digest, digest + std::string(1, '\0'), false}, // nor a longer one
        {digest, std::string(digest).replace(15, 1, "x"), false},
        {std::string("a\0b", 3), std::string("a\0c", 3), false}, // past a NUL byte
    };
    for (const row &r : rows)
        EXPECT_EQ(mirn::same_proof(r.a, r.b), r.same) << r.a.size() << "/" << r.b.size();
}

TEST(Timebase, RelativeClockStartsNearZeroAndNeverGoesBack)
{
    mirn::init_timer();
    int64_t last = mirn::relative_time();
    EXPECT_GE(last, 0);
    EXPECT_LT(last, 60000);
    for (int i = 0; i < 1000; ++i) {
        const int64_t now = mirn::relative_time();
        EXPECT_GE(now, last);
        last = now;
    }
    const int64_t wall = mirn::absolute_time();
    timespec ts;
    mirn::clock_realtime(ts);
    EXPECT_LE(std::llabs(wall - (ts.tv_sec * 1000LL + ts.tv_nsec / 1000000)), 1000);
    EXPECT_EQ(mirn::absolute_time_t(), mirn::to_time_t(mirn::absolute_time()));
}

} // namespace
