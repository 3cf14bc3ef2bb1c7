#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/netbuf_storage.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <random>
#include <string>
#include <vector>

using mirn::netbuf;

namespace {

const netbuf_imp::state &state_of(const netbuf &b) { return *static_cast<const netbuf_imp::state *>(b.get_ptr()); }

size_t views(const netbuf &b) { return state_of(b).views.size(); }

std::string random_bytes(std::mt19937 &rng, int n)
{
    std::string s(size_t(n), '\0');
    for (char &c : s)
        c = char(rng() & 0xff);
    return s;
}

void caches_on() { netbuf::init({false, true}); }

} // namespace

// A sanitizer build runs this many times slower: fewer steps keep it inside
// its time-out, the normal build keeps the full walk.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int random_steps = 1000;
#else
constexpr int random_steps = 20000;
#endif

// Every buffer of a small pool shares chunks with the others; after each
// random operation all of them must still equal their string models, so a
// write into a shared chunk anywhere shows up as a mismatch.
TEST(NetbufTest, RandomOperationsMatchStringModel)
{
    caches_on();
    std::mt19937 rng(20261215);
    std::vector<netbuf> bufs(4);
    std::vector<std::string> models(4);
    auto pick = [&](size_t n) { return size_t(rng() % n); };

    for (int step = 0; step < random_steps; ++step) {
        size_t i = pick(bufs.size());
        size_t j = pick(bufs.size());
        netbuf &b = bufs[i];
        std::string &m = models[i];
        int op = int(rng() % 16);
        int n = int(rng() % ((rng() % 8 == 0) ? 3000 : 40));
        switch (op) {
        case 0: {
            std::string s = random_bytes(rng, n);
            b.append(s);
            m += s;
            break;
        }
        case 1: {
            std::string s = random_bytes(rng, n);
            b.prepend(s);
            m = s + m;
            break;
        }
        case 2:
            if (i != j) {
                b.append(bufs[j]);
                m += models[j];
            }
            break;
        case 3:
            if (i != j) {
                b.prepend(bufs[j]);
                m = models[j] + m;
            }
            break;
        case 4: {
            int off = m.empty() ? 0 : int(pick(m.size() + 1));
            netbuf part(bufs[j], off, n);
            std::string mp = models[j].substr(std::min<size_t>(size_t(off), models[j].size()), size_t(n));
            if (i != j) {
                b.append(part);
                m += mp;
            } else {
                b = part;
                m = mp;
            }
            break;
        }
        case 5:
            b.erase_front(n);
            m.erase(0, size_t(std::max(n, 0)));
            break;
        case 6:
            b.erase_back(n);
            m.resize(m.size() - std::min<size_t>(m.size(), size_t(n)));
            break;
        case 7: {
            std::string out(size_t(n), '\0');
            b.take_front(out.data(), n);
            size_t k = std::min<size_t>(m.size(), size_t(n));
            ASSERT_EQ(out.substr(0, k), m.substr(0, k));
            m.erase(0, k);
            break;
        }
        case 8: {
            std::string out(size_t(n), '\0');
            b.take_back(out.data(), n);
            size_t k = std::min<size_t>(m.size(), size_t(n));
            ASSERT_EQ(out.substr(0, k), m.substr(m.size() - k));
            m.resize(m.size() - k);
            break;
        }
        case 9: {
            char *p = b.allocate_back(n);
            std::string s = random_bytes(rng, n);
            if (n > 0)
                std::memcpy(p, s.data(), s.size());
            m += s;
            break;
        }
        case 10: {
            char *p = b.allocate_front(n);
            std::string s = random_bytes(rng, n);
            if (n > 0)
                std::memcpy(p, s.data(), s.size());
            m = s + m;
            break;
        }
        case 11: {
            char *p;
            int got;
            b.wish_allocate_back(n, p, got);
            int used = std::min(got, n);
            std::string s = random_bytes(rng, used);
            if (used > 0)
                std::memcpy(p, s.data(), s.size());
            b.erase_back(got - used);
            m += s;
            break;
        }
        case 12: {
            const char *p;
            int len;
            b.front(p, len, n);
            ASSERT_LE(size_t(len), m.size());
            ASSERT_EQ(std::string(p, size_t(len)), m.substr(0, size_t(len)));
            if (n >= int(m.size()) && !m.empty()) {
                ASSERT_EQ(size_t(len), m.size());
            }
            break;
        }
        case 13:
            if (i != j) {
                netbuf moved(bufs[j]);
                b.append_move(moved);
                m += models[j];
                ASSERT_TRUE(moved.empty());
            }
            break;
        case 14: {
            char c = char(rng() & 0xff);
            size_t expected = m.substr(0, size_t(std::max(n, 0))).find(c);
            ASSERT_EQ(b.find(c, n), expected == std::string::npos ? -1 : int(expected));
            break;
        }
        case 15: {
            // Sharing copies of the whole buffer keep the others honest.
            bufs[j] = netbuf(b);
            models[j] = m;
            break;
        }
        }
        for (size_t k = 0; k < bufs.size(); ++k) {
            ASSERT_LE(views(bufs[k]), 129u) << "step " << step;
            ASSERT_EQ(bufs[k].size(), int(models[k].size())) << "step " << step << " op " << op;
        }
        if (step % 64 == 0 || op == 12) {
            for (size_t k = 0; k < bufs.size(); ++k) {
                std::string got;
                for (netbuf::iterator it(bufs[k]); it.valid(); it.next()) {
                    const char *p;
                    int len;
                    it.get(p, len);
                    ASSERT_GE(len, 1);
                    got.append(p, size_t(len));
                }
                ASSERT_EQ(got, models[k]) << "step " << step << " op " << op;
            }
        }
        if (models[i].size() > 200000) {
            bufs[i].clear();
            models[i].clear();
        }
    }
}

TEST(NetbufTest, EmptyBufferAnswersNothing)
{
    netbuf b;
    EXPECT_EQ(b.size(), 0);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.to_string(), "");
    const char *p = "x";
    int len = 7;
    b.front(p, len, 10);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(b.find('a', 10), -1);
    EXPECT_EQ(b.compare("abc", 0), 0);
    EXPECT_EQ(b.compare("abc", 3), -1);
    EXPECT_FALSE(netbuf::iterator(b).valid());
    EXPECT_EQ(b.allocate_back(0), nullptr);
    b.append("abc", 0);
    EXPECT_TRUE(netbuf::from_buffer("abc", 0).empty());
    EXPECT_TRUE(b.empty());
}

TEST(NetbufTest, TakeCopyEraseFindCompare)
{
    netbuf b = netbuf::from_string("abcdef");
    char dest[10];
    std::memset(dest, '*', sizeof dest);
    b.copy_front(dest, 10);
    EXPECT_EQ(std::string(dest, 10), "abcdef****");
    char tail[3];
    b.take_back(tail, 3);
    EXPECT_EQ(std::string(tail, 3), "def");
    EXPECT_EQ(b.to_string(), "abc");
    b.erase_back(0);
    b.erase_front(-5);
    EXPECT_EQ(b.to_string(), "abc");
    b.erase_front(100);
    EXPECT_TRUE(b.empty());

    netbuf f = netbuf::from_string("abxd");
    EXPECT_EQ(f.find('x', 3), 2);
    EXPECT_EQ(f.find('x', 2), -1);
    netbuf ab = netbuf::from_string("ab");
    EXPECT_EQ(ab.compare("a", 1), 1);
    EXPECT_EQ(ab.compare("abc", 3), -1);
    EXPECT_EQ(ab.compare("ab", 2), 0);
    EXPECT_LT(ab.compare("ac", 2), 0);
}

TEST(NetbufTest, SharedCopyKeepsItsBytes)
{
    netbuf a = netbuf::from_string("hello");
    netbuf b(a);
    b.append('!');
    EXPECT_EQ(a.to_string(), "hello");
    EXPECT_EQ(b.to_string(), "hello!");
    EXPECT_EQ(netbuf(a, 5, 3).size(), 0);
    EXPECT_EQ(netbuf(a, 9, 3).size(), 0);
    EXPECT_EQ(netbuf(a, 3, 100).to_string(), "lo");
}

TEST(NetbufTest, WholeJoinsManySharedPieces)
{
    netbuf b;
    std::string model;
    for (int i = 0; i < 50; ++i) {
        netbuf piece = netbuf::from_string(std::string(1, char('a' + i % 26)));
        b.append(piece);
        model += char('a' + i % 26);
    }
    const char *p;
    int len;
    b.whole(p, len);
    EXPECT_EQ(std::string(p, size_t(len)), model);
    int runs = 0;
    for (netbuf::iterator it(b); it.valid(); it.next())
        ++runs;
    EXPECT_EQ(runs, 1);
}

TEST(NetbufTest, CompactsAtTheHundredAndTwentyNinthView)
{
    netbuf b;
    netbuf one = netbuf::from_string("x");
    for (int i = 1; i <= 200; ++i) {
        b.append(one);
        ASSERT_LE(views(b), 129u);
        if (i == 129) {
            EXPECT_EQ(views(b), 1u);
        }
    }
    EXPECT_EQ(b.to_string(), std::string(200, 'x'));
}

TEST(NetbufTest, AppendMoveOfStrings)
{
    netbuf b;
    std::string small(4095, 's');
    b.append_move(small, true);
    EXPECT_TRUE(small.empty());
    EXPECT_EQ(b.size(), 4095);
    EXPECT_NE(dynamic_cast<netbuf_imp::nchunk *>(state_of(b).views.back().c), nullptr);

    std::string big(4096, 'b');
    const char *bytes = big.data();
    b.append_move(big, true);
    EXPECT_TRUE(big.empty());
    EXPECT_EQ(state_of(b).views.back().begin(), bytes); // the string's own memory, not a copy
    EXPECT_EQ(b.size(), 4095 + 4096);
}

TEST(NetbufTest, AppendRawReleasesOnceAndAtOnceForNothing)
{
    static int released;
    released = 0;
    auto release = [](void *) { ++released; };
    char memory[10] = "raw bytes";
    {
        netbuf b;
        b.append_raw(memory, 0, false, release, nullptr, false);
        EXPECT_EQ(released, 1);
        EXPECT_TRUE(b.empty());
        b.append_raw(memory, 9, false, release, nullptr, false);
        netbuf copy(b);
        b.clear();
        EXPECT_EQ(released, 1);
        EXPECT_EQ(copy.to_string(), "raw bytes");
    }
    EXPECT_EQ(released, 2);
}

TEST(NetbufTest, DetachedStateIsFreedOnceByItsNewOwner)
{
    static int released;
    released = 0;
    char memory[4] = "abc";
    netbuf a;
    a.append_raw(memory, 3, false, [](void *) { ++released; }, nullptr, false);
    void *raw = a.detach_ptr();
    EXPECT_EQ(a.get_ptr(), nullptr);
    {
        netbuf b(raw, false);
        EXPECT_EQ(b.to_string(), "abc");
        netbuf c(b.get_ptr(), true);
        EXPECT_EQ(c.to_string(), "abc");
    }
    EXPECT_EQ(released, 1);
}

TEST(NetbufTest, SecondInstallAndInitHaveNoEffect)
{
    // Install and init act once per process, so the check runs in a fresh
    // child: earlier tests of this executable may already have called init.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = netbuf::install(mirn::netbuf_impl);
            void *other[29] = {};
            other[0] = reinterpret_cast<void *>(+[] {});
            ok = ok && !netbuf::install(other);
            netbuf::init({false, false}); // first call: caches off
            netbuf::init({false, true});  // ignored
            ok = ok && netbuf_imp::size_class_cache(0) == nullptr;
            netbuf b = netbuf::from_string("still works");
            ok = ok && b.to_string() == "still works";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(NetbufTest, GrowingPastTwoGigabytesThrows)
{
    // A caller chunk that claims almost 2 GiB; it is never read.
    static char byte;
    netbuf b;
    b.append_raw(&byte, 2147483600, false, nullptr, nullptr, false);
    EXPECT_THROW(b.allocate_back(100), mirn::exception);
    EXPECT_THROW(b.append(std::string(100, 'x')), mirn::exception);
    netbuf more = netbuf::from_string(std::string(100, 'y'));
    EXPECT_THROW(b.append(more), mirn::exception);
    EXPECT_EQ(b.size(), 2147483600);
    b.erase_back(2147483600 - 1);
    EXPECT_EQ(b.size(), 1);
}
