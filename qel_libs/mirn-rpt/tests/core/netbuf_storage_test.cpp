#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/netbuf_storage.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using mirn::netbuf;
using namespace netbuf_imp;

namespace {

struct state_handle {
    void *s = imp_create();
    ~state_handle() { imp_destroy(s); }
    state &get() { return *static_cast<state *>(s); }
};

// Appends a view of exactly `n` bytes held in a chunk of its own.
void add_piece(state_handle &h, int n, char fill)
{
    char *array = imp_new_array(n);
    std::memset(array, fill, size_t(n));
    imp_adopt_array(h.s, array, n, true);
}

} // namespace

TEST(NetbufStorageTest, GrowthRuleAndSizeClasses)
{
    imp_init(false, true);
    struct row {
        int first;
        int capacity;
        bool cached;
    } rows[] = {
        {1, 128, true},       // 0 views + 1/4 + 128 = 128
        {100, 512, true},     // 153 rounds up to its class
        {70000, 70000, false}, // above every class: exact heap array
    };
    for (const row &r : rows) {
        state_handle h;
        imp_allocate(h.s, r.first, true);
        ASSERT_EQ(h.get().views.size(), 1u);
        EXPECT_EQ(h.get().views[0].c->capacity, r.capacity) << r.first;
        EXPECT_EQ(static_cast<nchunk *>(h.get().views[0].c)->cache != nullptr, r.cached) << r.first;
    }
    state_handle h;
    for (int i = 0; i < 128; ++i)
        imp_allocate(h.s, 1, true);
    EXPECT_EQ(h.get().views.size(), 1u); // one-byte appends fill the chunk in place
    imp_allocate(h.s, 1, true);
    EXPECT_EQ(h.get().views.size(), 2u);
}

TEST(NetbufStorageTest, FrontAllocationGrowsBackwardsInPlace)
{
    imp_init(false, true);
    state_handle h;
    char *first = imp_allocate(h.s, 4, false);
    const view &v = h.get().views.front();
    EXPECT_EQ(v.offset, v.c->capacity - 4);
    char *second = imp_allocate(h.s, 3, false);
    EXPECT_EQ(h.get().views.size(), 1u);
    EXPECT_EQ(second + 3, first);
}

TEST(NetbufStorageTest, FrontMergesOnlySmallLeadingRuns)
{
    imp_init(false, false);
    const char *p;
    int len;
    {
        state_handle h;
        add_piece(h, 80, 'a');
        add_piece(h, 120, 'b');
        const char *before = h.get().views[0].begin();
        imp_front(h.s, &p, &len, 100);
        EXPECT_EQ(len, 80);
        EXPECT_EQ(p, before); // no copy
    }
    {
        state_handle h;
        add_piece(h, 10, 'a');
        add_piece(h, 20, 'b');
        add_piece(h, 60, 'c');
        add_piece(h, 110, 'd');
        imp_front(h.s, &p, &len, 100);
        EXPECT_EQ(len, 30);
        EXPECT_EQ(std::string(p, 30), std::string(10, 'a') + std::string(20, 'b'));
        EXPECT_EQ(h.get().views.size(), 3u);
        imp_front(h.s, &p, &len, 200);
        EXPECT_EQ(len, 200);
        EXPECT_EQ(h.get().views.size(), 1u);
    }
}

TEST(NetbufStorageTest, WishAllocateHandsOutOwnRoomOrFreshBytes)
{
    imp_init(false, false);
    char *p;
    int got;
    {
        state_handle h;
        add_piece(h, 10, 'a');
        void *sharer = imp_copy_range(h.s, 0, 2147483647);
        imp_wish_allocate(h.s, 100, true, &p, &got);
        EXPECT_EQ(got, 100);
        EXPECT_EQ(h.get().views.size(), 2u);
        imp_destroy(sharer);
    }
    {
        state_handle h;
        imp_allocate(h.s, 100, true); // caches off: 153-byte heap chunk, 53 free
        imp_erase(h.s, 0, true);
        state &s = h.get();
        int room = s.views.back().c->capacity - s.views.back().length;
        imp_wish_allocate(h.s, 10, true, &p, &got);
        EXPECT_EQ(got, room);
        EXPECT_EQ(s.size, 100 + room);
    }
}

TEST(NetbufStorageTest, AppendRawShrinksALargeMostlyEmptyNeighbour)
{
    imp_init(false, true);
    state_handle h;
    add_piece(h, 1048576, 'a');
    imp_erase(h.s, 1048576 - 10, true);
    static char raw[5] = "raw!";
    imp_append_raw(h.s, raw, 4, true, false, nullptr, nullptr, false);
    state &s = h.get();
    ASSERT_EQ(s.views.size(), 2u);
    EXPECT_EQ(s.views[0].c->capacity, 10); // the 128-byte class is not below the bound of 20
    EXPECT_EQ(std::string(s.views[0].begin(), 10), std::string(10, 'a'));
    EXPECT_EQ(s.views[1].begin(), raw);
}

TEST(NetbufStorageTest, CopyOutAtTheBackTakesTheLastBytesInOrder)
{
    imp_init(false, false);
    state_handle h;
    add_piece(h, 2, 'a');
    std::memcpy(imp_allocate(h.s, 4, true), "cdef", 4); // a a c d e f
    char out[3];
    imp_copy_out(h.s, out, 3, true, true);
    EXPECT_EQ(std::string(out, 3), "def");
    EXPECT_EQ(h.get().size, 3);
}

TEST(NetbufStorageTest, CacheSlotsRunOutToTheHeapAndComeBackFirstInFirstOut)
{
    mirn::simple_item_cache<cache_mem> cache(64, 4, 2);
    std::vector<cache_mem *> slots;
    for (int i = 0; i < 8; ++i) {
        slots.push_back(cache.pop());
        ASSERT_NE(slots.back(), nullptr);
    }
    EXPECT_EQ(cache.pop(), nullptr); // 2 blocks of 4 used up
    EXPECT_EQ(cache.total_items(), 8u);
    cache.push(slots[5]);
    cache.push(slots[2]);
    EXPECT_EQ(cache.pop(), slots[5]);
    EXPECT_EQ(cache.pop(), slots[2]);
    EXPECT_EQ(cache.free_items(), 0u);
}
