// The boundary views and counted handles, as a separately built receiver
// sees them: everything is read through the tables only.
#include <mirn-rpt/core/abi_refc.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/xapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>

using qeljson::element;

namespace {

mirn::netbuf bytes(const std::string &s)
{
    mirn::netbuf b;
    b.append(s.data(), int(s.size()));
    return b;
}

// Kind and every payload compared by hand: equal() refuses raw text.
void expect_same(const element &a, const element &b, const std::string &where)
{
    ASSERT_EQ(a.kind(), b.kind()) << where;
    switch (a.kind()) {
    case qeljson::element_kind::raw_javascript:
        EXPECT_EQ(*a.raw_javascript_value(), *b.raw_javascript_value()) << where;
        break;
    case qeljson::element_kind::raw_javascript_nb:
        EXPECT_EQ(a.raw_javascript_nb_value()->to_string(), b.raw_javascript_nb_value()->to_string()) << where;
        break;
    case qeljson::element_kind::array:
        ASSERT_EQ(a.array_value()->size(), b.array_value()->size()) << where;
        for (size_t i = 0; i < a.array_value()->size(); ++i)
            expect_same((*a.array_value())[i], (*b.array_value())[i], where + "[" + std::to_string(i) + "]");
        break;
    case qeljson::element_kind::object: {
        ASSERT_EQ(a.object_value()->size(), b.object_value()->size()) << where;
        auto it = b.object_value()->begin();
        for (const auto &[k, v] : *a.object_value()) {
            EXPECT_EQ(k, it->first) << where;
            expect_same(v, it->second, where + "." + k);
            ++it;
        }
        break;
    }
    default:
        EXPECT_TRUE(a.equal(b)) << where;
    }
}

std::string make_failure(const xapi_in<element> &v)
{
    element out;
    try {
        v.make(out);
    } catch (const mirn::exception &e) {
        return e.description();
    }
    return "no failure";
}

} // namespace

TEST(Xapi, MakeRebuildsEveryTypeCode)
{
    struct row {
        const char *name;
        int code;
        std::function<void(element &)> fill;
    };
    const row rows[] = {
        {"null", 0, [](element &) {}},
        {"string with a zero byte", 1, [](element &e) { e.make_string() = std::string("a\0b", 3); }},
        {"array", 2,
         [](element &e) {
             auto &a = e.make_array();
             a.resize(3);
             a[0].make_number() = 1;
             a[2].make_string() = "x";
         }},
        {"nested object", 3,
         [](element &e) {
             e["b.c"].make_number() = -5;
             e["a"].make_raw_javascript() = "f()";
             e["z"].make_array().resize(1);
         }},
        {"64-bit number", 4, [](element &e) { e.make_number() = -9223372036854775807LL - 1; }},
        {"raw text", 5, [](element &e) { e.make_raw_javascript() = "new Date()"; }},
        {"binary", 6, [](element &e) { e.make_netbuf() = bytes(std::string("\x00\xff", 2)); }},
        {"raw binary", 7, [](element &e) { e.make_raw_javascript_nb() = bytes("raw"); }},
    };
    for (const row &r : rows) {
        element source;
        r.fill(source);
        const auto view = xapi_in<element>::from(&source);
        EXPECT_EQ(view.type(), r.code) << r.name;
        element target;
        target.make_string() = "old value";
        view.make(target);
        expect_same(source, target, r.name);
        // Through the out view, as a future's set does.
        element written;
        xapi_out<element>::from(&written).set(source);
        expect_same(source, written, std::string(r.name) + " (out view)");
    }
    // Buffers share chunks across the boundary instead of copying bytes.
    element b;
    b.make_netbuf() = bytes("shared");
    element copy;
    xapi_in<element>::from(&b).make(copy);
    const char *p1 = nullptr, *p2 = nullptr;
    int n1 = 0, n2 = 0;
    b.netbuf_value()->whole(p1, n1);
    copy.netbuf_value()->whole(p2, n2);
    EXPECT_EQ(p1, p2);
}

TEST(Xapi, EdgeCasesOfTheViews)
{
    // A view without a value.
    const xapi_in<element> none = xapi_in<element>{xapi_in<element>::from(nullptr).fn, nullptr};
    EXPECT_EQ(none.type(), -1);
    EXPECT_EQ(make_failure(none), ":Error in 'make'");
    // A foreign table answering an unknown code.
    xapi_in<element>::table odd = *xapi_in<element>::from(nullptr).fn;
    odd.type_ = [](const void *) { return int32_t(8); };
    element any;
    EXPECT_EQ(make_failure(xapi_in<element>{&odd, &any}), ":Error in 'make'");

    element num;
    num.make_number() = 7;
    element str;
    str.make_string() = "7";
    const auto nv = xapi_in<element>::from(&num);
    const auto sv = xapi_in<element>::from(&str);
    EXPECT_EQ(nv.fn->get_str_(nv.context).context, nullptr) << "text of a number";
    EXPECT_EQ(sv.fn->get_num_(sv.context), nullptr) << "number of a string";
    EXPECT_EQ(sv.fn->get_nb_(sv.context), nullptr) << "buffer of a string";
    EXPECT_EQ(nv.fn->get_array_(nv.context).context, nullptr) << "items of a number";
    EXPECT_EQ(*nv.fn->get_num_(nv.context), 7);

    // Object views: a missing key answers false and leaves the target alone.
    element obj;
    obj["k"].make_string() = "v";
    const auto ov = xapi_in<element>::from(&obj).fn->get_obj_(&obj);
    EXPECT_TRUE(ov.has("k"));
    EXPECT_FALSE(ov.has("missing"));
    element target;
    target.make_number() = 3;
    EXPECT_FALSE(ov.get("missing", target));
    EXPECT_EQ(*target.number_value(), 3);
    EXPECT_TRUE(ov.get("k", target));
    EXPECT_EQ(*target.string_value(), "v");
    EXPECT_EQ(ov.size(), 1u);

    const std::map<std::string, std::string> texts{{"b", "2"}, {"a", "1"}};
    const auto tv = xapi_in<std::map<std::string, std::string>>::from(&texts);
    std::string got = "untouched";
    EXPECT_FALSE(tv.get("c", got));
    EXPECT_EQ(got, "untouched");
    EXPECT_TRUE(tv.get("b", got));
    EXPECT_EQ(got, "2");
    std::map<std::string, std::string> rebuilt{{"stale", "x"}};
    tv.make(rebuilt);
    EXPECT_EQ(rebuilt, texts);

    // cmp: bytes of the common length, then the shorter one is less.
    const std::string abc = "abc";
    const auto v = xapi_in<std::string>::from(&abc);
    const struct {
        const char *other;
        int expected;
    } cmps[] = {{"abcd", -1}, {"abc", 0}, {"ab", 1}, {"abd", -1}, {"abb", 1}, {"", 1}};
    for (const auto &c : cmps)
        EXPECT_EQ(v.cmp(c.other, std::strlen(c.other)), c.expected) << c.other;

    std::string out = "x";
    const auto o = xapi_out<std::string>::from(&out);
    o.fn->append_(o.context, "yz", 2);
    EXPECT_EQ(out, "xyz");
    o.fn->clear_(o.context);
    EXPECT_EQ(out, "");
}

namespace {
int g_hooks = 0;
void hook(void *) { ++g_hooks; }
void on_value(void *) {}
void on_exception(void *, const char *) {}
} // namespace

TEST(Xapi, FutureTableEntries)
{
    using mirn::fut;
    using xf = mirn::xapi_fut<element>;
    const mirn::xapi_fut_notify record{&g_hooks, &on_value, &on_exception};

    fut<element> pending;
    xf p = xf::from(pending);
    element untouched;
    untouched.make_number() = 1;
    EXPECT_STREQ(p.table->xapi_get_deprecated(p.context, xapi_out<element>::from(&untouched)), "");
    EXPECT_EQ(*untouched.number_value(), 1) << "a pending future writes nothing";

    g_hooks = 0;
    bool failed = false;
    p.table->xapi_add_notify(p.context, &record, &hook, nullptr, xapi_out<bool>::from(&failed));
    p.table->xapi_add_notify(p.context, &record, &hook, nullptr, xapi_out<bool>::from(&failed));
    EXPECT_EQ(g_hooks, 1) << "one registration for the same record";
    EXPECT_FALSE(failed);
    EXPECT_EQ(p.table->xapi_remove_notify(p.context, &record), 1);
    EXPECT_EQ(p.table->xapi_remove_notify(p.context, &record), 0);

    element value;
    value["a"].make_string() = "b";
    p.set(value);
    element second;
    second.make_number() = 2;
    p.set(second);
    p.set_exception("late");
    EXPECT_EQ(*pending.get().c_get("a")->string_value(), "b") << "a completed future stays";
    EXPECT_EQ(p.table->xapi_remove_notify(p.context, &record), 0);
    EXPECT_EQ(p.table->xapi_try_exception(p.context), nullptr);

    fut<element> bad;
    bad.set_exception(mirn::exception("broken"));
    xf b = xf::from(bad);
    failed = false;
    g_hooks = 0;
    b.table->xapi_add_notify(b.context, &record, &hook, nullptr, xapi_out<bool>::from(&failed));
    EXPECT_TRUE(failed);
    EXPECT_EQ(g_hooks, 0);

    // copy_into: a value, an exception, and an old table without copy_into.
    struct copy_row {
        const char *name;
        xf source;
        const char *failure; // null: a value arrives
    };
    xf::table_type old_table = *p.table;
    old_table.version = 0;
    old_table.xapi_copy_into = nullptr;
    xf old_ok{&old_table, p.context};
    xf old_bad{&old_table, b.context};
    const copy_row rows[] = {
        {"value", p, nullptr},
        {"exception", b, "broken"},
        {"old table, value", old_ok, nullptr},
        {"old table, exception", old_bad, ""},
    };
    for (const copy_row &r : rows) {
        fut<element> dest;
        xf d = xf::from(dest);
        r.source.copy_into(d);
        d.del();
        ASSERT_FALSE(dest.pending()) << r.name;
        if (r.failure) {
            ASSERT_NE(dest.try_exception(), nullptr) << r.name;
            EXPECT_EQ(dest.try_exception()->description(), r.failure) << r.name;
        } else {
            EXPECT_EQ(*dest.get().c_get("a")->string_value(), "b") << r.name;
        }
    }
    p.del();
    b.del();
    xf none{p.table, nullptr};
    none.del(); // a null context is accepted
}

namespace {
struct counted_thing {
    std::atomic<int32_t> refs{0};
    std::function<void()> on_destroy;
    int32_t AddRef() { return ++refs; }
    int32_t Release()
    {
        const int32_t left = --refs;
        if (left == 0)
            on_destroy();
        return left;
    }
};
} // namespace

TEST(Xapi, CountedHandle)
{
    int destroyed = 0;
    counted_thing a, b;
    a.on_destroy = [&] { ++destroyed; };
    int seen_by_b_release = -1;
    b.on_destroy = [&] { ++destroyed; };
    {
        mirn_abi::refc_obj<counted_thing> h(&a);
        EXPECT_EQ(a.refs, 1);
        mirn_abi::refc_obj<counted_thing> c = h;
        EXPECT_EQ(a.refs, 2);
        c = mirn_abi::refc_obj<counted_thing>(&b);
        EXPECT_EQ(a.refs, 1);
        EXPECT_EQ(b.refs, 1);
        // Assigning to itself takes the new reference before dropping the old.
        c = c;
        EXPECT_EQ(b.refs, 1);
        // A reset clears the handle before the object's Release runs.
        b.on_destroy = [&] {
            seen_by_b_release = c ? 1 : 0;
            ++destroyed;
        };
        c.reset();
        EXPECT_EQ(seen_by_b_release, 0);
        EXPECT_EQ(destroyed, 1);
    }
    EXPECT_EQ(destroyed, 2) << "the last reference destroys";

    mirn_abi::refc_obj<counted_thing> empty(nullptr);
    empty.reset();
    EXPECT_FALSE(empty);
    try {
        empty.get();
        ADD_FAILURE() << "get on an empty handle";
    } catch (const mirn::exception &e) {
        EXPECT_EQ(e.description(), ":Error in 'get'");
    }
}
