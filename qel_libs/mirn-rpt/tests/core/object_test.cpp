#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/core/semaphore.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct counted : mirn::refc_obj_class {
    std::atomic<int> *deleted;
    bool keep = false;
    explicit counted(std::atomic<int> *d) : deleted(d) {}
    ~counted() override { ++*deleted; }
    bool release_hook() override { return keep; }
    int call(mirn::refc_obj<counted> &owner)
    {
        owner.reset(); // the last handle goes while the call runs
        return *deleted;
    }
};

TEST(RefcObj, CallThroughHandleOutlivesReset)
{
    std::atomic<int> deleted{0};
    mirn::refc_obj<counted> h(new counted(&deleted));
    EXPECT_EQ(h->call(h), 0);
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_FALSE(h);
    try {
        h.get();
        FAIL();
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'get'");
    }
}

TEST(RefcObj, CountsAcrossCopiesSelfAssignAndReleaseHook)
{
    std::atomic<int> deleted{0};
    auto *raw = new counted(&deleted);
    {
        mirn::refc_obj<counted> a(raw);
        mirn::refc_obj<counted> b = a;
        mirn::refc_obj<mirn::refc_obj_class> base(a);
        EXPECT_EQ(raw->reference_count(), 3);
        a = a;
        b.init_copy(b.raw());
        EXPECT_EQ(raw->reference_count(), 3);
    }
    EXPECT_EQ(deleted.load(), 1);

    auto *kept = new counted(&deleted);
    kept->keep = true;
    { mirn::refc_obj<counted> k(kept); }
    EXPECT_EQ(deleted.load(), 1); // the hook took charge
    delete kept;
}

TEST(RefcObj, ManyThreadsShareOneObject)
{
    std::atomic<int> deleted{0};
    mirn::refc_obj<counted> shared(new counted(&deleted));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([shared] {
            for (int i = 0; i < 2000; ++i) {
                mirn::refc_obj<counted> copy(shared);
                (void)copy;
            }
        });
    shared.reset();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(deleted.load(), 1);
}

TEST(Refc, SharedBlockAndSelfAssignment)
{
    mirn::refc<std::vector<int>> a;
    a->push_back(1);
    mirn::refc<std::vector<int>> b(a);
    EXPECT_EQ(a.use_count(), 2);
    a = a;
    b = a;
    EXPECT_EQ(a.use_count(), 2);
    b->push_back(2);
    EXPECT_EQ(a->size(), 2u);
    mirn::refc<std::vector<int>> c;
    b = c;
    EXPECT_EQ(a.use_count(), 1);
    EXPECT_EQ(c.use_count(), 2);
}

TEST(RefcVoidp, CopyAddsAdoptMovesWithoutCounting)
{
    std::atomic<int> deleted{0};
    auto *raw = new counted(&deleted);
    mirn::refc_obj<counted> h(raw);
    {
        mirn::refc_voidp v = mirn::refc_voidp::from(h);
        EXPECT_EQ(raw->reference_count(), 2);
        mirn::refc_voidp copy(v);
        EXPECT_EQ(raw->reference_count(), 3);
        mirn::refc_voidp_raw moved{};
        moved.swap(copy);
        mirn::refc_voidp target;
        target.adopt(moved);
        EXPECT_EQ(raw->reference_count(), 3);
        EXPECT_EQ(moved.object, nullptr);
        EXPECT_EQ(target.object, raw);
    }
    EXPECT_EQ(raw->reference_count(), 1);
    h.reset();
    EXPECT_EQ(deleted.load(), 1);
}

TEST(RefcVoidp, MoveIntoHandsOverTheReferenceWithItsFunctions)
{
    std::atomic<int> deleted{0};
    auto *raw = new counted(&deleted);
    mirn::refc_obj<counted> h(raw);
    mirn::refc_voidp v = mirn::refc_voidp::from(h);
    const auto add = v.add;
    const auto release = v.release;
    mirn::refc_voidp_raw target{};
    v.move_into(target);
    EXPECT_EQ(v.object, nullptr);
    EXPECT_EQ(target.object, raw);
    EXPECT_EQ(target.add, add);
    EXPECT_EQ(target.release, release);
    EXPECT_EQ(raw->reference_count(), 2);
    v.reset(); // empty: releases nothing
    EXPECT_EQ(raw->reference_count(), 2);
    target.reset();
    EXPECT_EQ(raw->reference_count(), 1);
    h.reset();
    EXPECT_EQ(deleted.load(), 1);
}

// Records which deleter ended the object.
struct recording_deleter : mirn::i_deleter {
    std::vector<std::string> *log;
    std::string name;
    std::function<void()> destroy_fn;
    recording_deleter(std::vector<std::string> *l, std::string n, std::function<void()> f)
        : log(l), name(std::move(n)), destroy_fn(std::move(f))
    {}
    void destroy() override
    {
        log->push_back(name + ".destroy");
        destroy_fn();
    }
    ~recording_deleter() override { log->push_back(name + ".gone"); }
};

struct part_a {
    int a[4] = {};
    virtual ~part_a() = default;
};
struct part_b {
    int b[4] = {};
    virtual ~part_b() = default;
};
struct whole : part_a, part_b {
    int member = 0;
    std::atomic<int> *deleted;
    explicit whole(std::atomic<int> *d) : deleted(d) {}
    ~whole() override { ++*deleted; }
};

TEST(Object, BaseAtOffsetThenWholeObjectBecomeOneEntry)
{
    std::atomic<int> deleted{0};
    std::vector<std::string> log;
    const size_t before = mirn::object_registry::size();
    auto *w = new whole(&deleted);
    part_b *b = w;
    ASSERT_NE(static_cast<void *>(b), static_cast<void *>(w));
    {
        mirn::object<part_b> hb(b, new recording_deleter(&log, "base", [] {}));
        mirn::object<whole> hw(w, new recording_deleter(&log, "whole", [w] { delete w; }));
        EXPECT_EQ(mirn::object_registry::size(), before + 1);
        EXPECT_EQ(hb.count_cell(), hw.count_cell());
        EXPECT_EQ(*hw.count_cell(), 2u);
        EXPECT_EQ(log, (std::vector<std::string>{"base.gone"}));
        mirn::object<int> member(&w->member);
        EXPECT_EQ(member.count_cell(), hw.count_cell());
    }
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(log, (std::vector<std::string>{"base.gone", "whole.destroy", "whole.gone"}));
    EXPECT_EQ(mirn::object_registry::size(), before);
}

struct small_base {
    int x = 0;
};
struct bigger : small_base {
    int more[8] = {};
};

TEST(Object, SameAddressRegisteredLargerReplacesDeleterWithoutDeleting)
{
    std::vector<std::string> log;
    auto *obj = new bigger;
    mirn::object<small_base> small(obj, new recording_deleter(&log, "small", [] {}));
    {
        mirn::object<bigger> big(obj, new recording_deleter(&log, "big", [obj] { delete obj; }));
        EXPECT_EQ(log, (std::vector<std::string>{"small.gone"}));
        // Registering the smaller type again changes nothing but the count.
        mirn::object<small_base> again(obj, new recording_deleter(&log, "unused", [] {}));
        EXPECT_EQ(*again.count_cell(), 3u);
    }
    EXPECT_EQ(*small.count_cell(), 1u);
    small.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"small.gone", "unused.gone", "big.destroy", "big.gone"}));
}

struct pinned {
    std::atomic<int> *deleted;
    std::thread::id *deleted_on;
    ~pinned()
    {
        *deleted_on = std::this_thread::get_id();
        ++*deleted;
    }
};

TEST(Object, PinOutlivesLastHandleAndDeletesOnPinningThread)
{
    std::atomic<int> deleted{0};
    std::thread::id deleted_on;
    mirn::object<pinned> h(new pinned{&deleted, &deleted_on});
    mirn::semaphore pinned_now(1, 0), handle_gone(1, 0);
    std::thread::id pinner_id;
    std::thread pinner([&] {
        pinner_id = std::this_thread::get_id();
        mirn::access_object<pinned> pin(h.raw(), h.count_cell());
        pinned_now.post();
        handle_gone.wait();
        EXPECT_EQ(deleted.load(), 0);
    });
    pinned_now.wait();
    h.reset();
    EXPECT_EQ(deleted.load(), 0);
    handle_gone.post();
    pinner.join();
    EXPECT_EQ(deleted.load(), 1);
    EXPECT_EQ(deleted_on, pinner_id);
}

TEST(Object, EmptyHandlesThrowNamedErrors)
{
    mirn::object<int> empty;
    auto expect_throw = [](auto f, const char *text) {
        try {
            f();
            ADD_FAILURE() << text;
        } catch (const mirn::exception &e) {
            EXPECT_EQ(e.description(), text);
        }
    };
    expect_throw([&] { empty.get(); }, ":Error in 'get'");
    expect_throw([&] { empty.AddRef(); }, ":Error in 'AddRef'");
    expect_throw([&] {
        int *p = nullptr;
        uint32_t *c = nullptr;
        mirn::object<int>::Release(p, c);
    }, ":Error in 'Release'");
    mirn::object<int> null_made(nullptr);
    EXPECT_FALSE(null_made);

    mirn::object<std::vector<int>> v(new std::vector<int>{1, 2});
    EXPECT_EQ(v->size(), 2u);
    EXPECT_EQ(v.AddRef(), 2u);
    std::vector<int> *p = v.raw();
    uint32_t *cell = v.count_cell();
    mirn::object<std::vector<int>>::Release(p, cell);
    EXPECT_EQ(*v.count_cell(), 1u);
}

TEST(Object, HandlesFromManyThreadsDeleteOnce)
{
    std::atomic<int> deleted{0};
    std::thread::id on;
    mirn::object<pinned> h(new pinned{&deleted, &on});
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([h] {
            for (int i = 0; i < 500; ++i) {
                mirn::object<pinned> copy(h);
                mirn::object<pinned> again(copy.raw()); // registered: shares the count
                EXPECT_EQ(again.count_cell(), copy.count_cell());
            }
        });
    h.reset();
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(deleted.load(), 1);
}

// Drops that leave other holds take no lock: when every holder drops at
// the same moment, exactly one of them sees the count reach zero, and the
// entry leaves the registry with it.
TEST(Object, HoldersDroppingAtOnceDeleteExactlyOnceEachRound)
{
    const size_t entries = mirn::object_registry::size();
    std::atomic<int> deleted{0};
    std::thread::id on;
    const int rounds = 200, holders = 6;
    for (int round = 0; round < rounds; ++round) {
        std::vector<mirn::object<pinned>> held(size_t(holders),
                                               mirn::object<pinned>(new pinned{&deleted, &on}));
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < holders; ++t)
            threads.emplace_back([&, t] {
                mirn::object<pinned> mine = std::move(held[size_t(t)]);
                ++ready;
                while (ready.load() < holders) {
                }
                for (int i = 0; i < 50; ++i) { // copies and drops that never reach zero
                    mirn::object<pinned> copy(mine);
                    EXPECT_EQ(copy->deleted, &deleted);
                }
                mine.reset();
            });
        for (auto &t : threads)
            t.join();
        ASSERT_EQ(deleted.load(), round + 1);
    }
    EXPECT_EQ(mirn::object_registry::size(), entries);
}

} // namespace
