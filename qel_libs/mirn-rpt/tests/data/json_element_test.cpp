#include <mirn-rpt/data/json_element.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>

#include <gtest/gtest.h>

#include "../support/json_helpers.h"

#include <functional>
#include <string>

using mirn::netbuf;
using qeljson::element;
using qeljson::element_kind;

namespace {

using mirn_test::number;

element text(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}

element binary(const std::string &s)
{
    element e;
    e.make_netbuf() = netbuf::from_string(s);
    return e;
}

std::size_t items(const element &e, const std::string &path)
{
    const element *list = e.c_get(path);
    return list && list->array_value() ? list->array_value()->size() : std::size_t(-1);
}

bool throws_text(const std::function<void()> &f, const std::string &expected)
{
    try {
        f();
    } catch (const mirn::exception &e) {
        return e.description() == expected;
    }
    return false;
}

} // namespace

TEST(JsonElementTest, MakeKeepsValueOfSameKindAndReplacesOtherKinds)
{
    element e;
    e.make_object()["k"] = number(1);
    EXPECT_EQ(e.make_object().size(), 1u);  // kept, not cleared
    EXPECT_EQ(e.make_number(), 0);          // other kind: fresh value
    e.make_number() = 7;
    EXPECT_EQ(e.make_number(), 7);
    EXPECT_TRUE(e.make_string().empty());
    EXPECT_EQ(e.kind(), element_kind::string);

    element b = binary("bytes");
    ASSERT_NE(b.as_string(), nullptr);
    EXPECT_EQ(*b.as_string(), "bytes");
    EXPECT_EQ(b.kind(), element_kind::string);
    EXPECT_EQ(number(3).as_string(), nullptr);
}

TEST(JsonElementTest, CopiesAreDeepExceptBuffersWhichShareBytes)
{
    element a;
    a["x.y"] = number(1);
    a["buf"].make_netbuf() = netbuf::from_string("ab");
    element b = a;
    b["x.y"].make_number() = 2;
    b["buf"].make_netbuf().append('c');
    EXPECT_EQ(*a.c_get("x.y")->number_value(), 1);
    EXPECT_EQ(a.c_get("buf")->netbuf_value()->to_string(), "ab");

    // Assigning a part of an element to the element itself keeps the part.
    a = *a.c_get("x");
    EXPECT_EQ(*a.c_get("y")->number_value(), 1);
    a = a;
    EXPECT_EQ(*a.c_get("y")->number_value(), 1);

    element s1 = text("one"), s2 = number(2);
    s1.swap(s2);
    EXPECT_EQ(*s1.number_value(), 2);
    EXPECT_EQ(*s2.string_value(), "one");
}

TEST(JsonElementTest, CreatingAccessBuildsWhatThePathNeeds)
{
    element e = number(5);
    e["a.b"];
    EXPECT_EQ(e.kind(), element_kind::object);
    ASSERT_NE(e.c_get("a.b"), nullptr);
    EXPECT_TRUE(e.c_get("a.b")->is_null());

    element l;
    l["list[]"];
    l["list[]"];
    EXPECT_EQ(items(l, "list"), 2u);
    l["list[5]"] = number(5);
    EXPECT_EQ(items(l, "list"), 6u);
    l["list[+0]"] = text("front");
    EXPECT_EQ(items(l, "list"), 7u);
    EXPECT_EQ(*l.c_get("list[0]")->string_value(), "front");
    EXPECT_EQ(*l.c_get("list[6]")->number_value(), 5);

    element three;
    three["list[2]"];
    three["list[+9]"] = number(9);  // past the end: lengthens, no insertion
    EXPECT_EQ(items(three, "list"), 10u);
    EXPECT_EQ(*three.c_get("list[9]")->number_value(), 9);

    element nested;
    nested["list[2].name"] = text("n");
    nested["[1][2]"];  // text after "]" in one step is ignored
    EXPECT_EQ(items(nested, ""), 2u);
    element m;
    m["a..b"] = number(1);  // the empty member between the dots
    EXPECT_EQ(*m.c_get("a..b")->number_value(), 1);
    EXPECT_NE(m.c_get("a")->object_value()->count(""), 0u);
    element idx;
    idx["x[ 3abc]"];  // read like destringify<int>
    EXPECT_EQ(items(idx, "x"), 4u);
}

TEST(JsonElementTest, HugeOrNegativeIndexIsRefusedWithoutChange)
{
    element e;
    e["x[1]"] = number(1);
    for (const char *path : {"x[2000000000]", "x[99999999999]", "x[-2]", "y[1048576]"}) {
        EXPECT_TRUE(throws_text([&] { e.get(path); }, ":Error in 'get'")) << path;
    }
    EXPECT_EQ(items(e, "x"), 2u);
    EXPECT_EQ(e.c_get("y"), nullptr);
    e["x[1048575]"];  // the largest accepted index
    EXPECT_EQ(items(e, "x"), 1048576u);
}

TEST(JsonElementTest, ReadingAccessNeverChangesOrFails)
{
    element e;
    e["list"].make_array();
    e["s"] = text("t");
    struct {
        const char *path;
        bool found;
    } cases[] = {
        {"list[-1]", false}, {"list[]", false}, {"list[0]", false}, {"s.x", false},
        {"list.x", false},   {"missing", false}, {"s", true},       {"list", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(e.c_get(c.path) != nullptr, c.found) << c.path;
    EXPECT_EQ(e.c_get(""), &e);

    e["list[]"] = number(1);
    e["list[]"] = number(2);
    e["list[]"] = number(3);
    EXPECT_EQ(*e.c_get("list[-1]")->number_value(), 3);
    EXPECT_EQ(*e.c_get("list[]")->number_value(), 3);
    EXPECT_EQ(*e.c_get("list[+1]")->number_value(), 2);  // insert mark ignored
    EXPECT_EQ(e.c_get("list[3]"), nullptr);
    EXPECT_EQ(e.c_get("list[-2]"), nullptr);
}

TEST(JsonElementTest, ResetRemovesOrFailsWithInvalidPathLeavingElementAlone)
{
    element e;
    e["list[]"] = number(1);
    e["list[]"] = number(2);
    e["list[]"] = number(3);
    e["a.b"] = number(4);
    e["empty"].make_array();

    e.reset("list[]");
    EXPECT_EQ(items(e, "list"), 2u);
    e.reset("list[0]");
    EXPECT_EQ(*e.c_get("list[0]")->number_value(), 2);
    e.reset("a..b");  // empty pieces are dropped
    EXPECT_EQ(e.c_get("a.b"), nullptr);
    EXPECT_NE(e.c_get("a"), nullptr);

    element before = e;
    for (const char *path : {"empty[]", "list[5]", "missing.b", "a.missing", "a.x[0]", "a[0]", "list.x", "."})
        EXPECT_TRUE(throws_text([&] { e.reset(path); }, "invalid_path")) << path;
    EXPECT_TRUE(e.equal(before));

    e.reset("a");
    EXPECT_EQ(e.c_get("a"), nullptr);
    e.reset();
    EXPECT_TRUE(e.is_null());
}

TEST(JsonElementTest, ValueWithFallback)
{
    element e;
    e["s"] = text("text");
    e["b"] = binary("bin");
    e["n"] = number(1);
    bool found = false;
    EXPECT_EQ(e.c_get_value_auto("s", &found, std::string("fb")), "text");
    EXPECT_TRUE(found);
    EXPECT_EQ(e.c_get_value_auto("b", &found, std::string("fb")), "bin");
    EXPECT_TRUE(found);
    EXPECT_EQ(e.c_get_value_auto("n", &found, std::string("fb")), "fb");
    EXPECT_FALSE(found);
    EXPECT_EQ(e.c_get_value_auto("s", nullptr, netbuf()).to_string(), "text");
    EXPECT_EQ(e.c_get_value_auto("b", &found, netbuf()).to_string(), "bin");
    EXPECT_TRUE(found);
    EXPECT_EQ(e.c_get_value_auto("x", &found, netbuf::from_string("fb")).to_string(), "fb");
    EXPECT_FALSE(found);
}

TEST(JsonElementTest, SimplifyAcceptsOnlyFittingKinds)
{
    long long n = 42;
    EXPECT_FALSE(qeljson::simplify(static_cast<const element *>(nullptr), n));
    element s = text("true");
    EXPECT_FALSE(qeljson::simplify(&s, n));
    EXPECT_EQ(n, 42);

    bool flag = false;
    element b = binary("true");
    EXPECT_TRUE(qeljson::simplify(&b, flag));
    EXPECT_TRUE(flag);
    element two = number(2);
    EXPECT_TRUE(qeljson::simplify(&two, flag));
    EXPECT_FALSE(flag);
    element one = number(1);
    EXPECT_TRUE(qeljson::simplify(&one, flag));
    EXPECT_TRUE(flag);
    element yes = text("yes");
    EXPECT_TRUE(qeljson::simplify(&yes, flag));
    EXPECT_FALSE(flag);

    element list;
    list["[]"] = text("a");
    list["[]"] = number(1);
    list["[]"] = binary("b");
    std::vector<std::string> texts{"old"};
    EXPECT_TRUE(qeljson::simplify(&list, texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "b"}));

    element obj;
    obj["x"] = text("1");
    obj["y"] = number(2);
    obj["z"] = binary("3");
    std::map<std::string, std::string> map{{"old", "v"}};
    EXPECT_TRUE(qeljson::simplify(&obj, map));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"x", "1"}, {"z", "3"}}));
    EXPECT_FALSE(qeljson::simplify(&list, map));
}

TEST(JsonElementTest, EqualityRules)
{
    element a, b;
    a["x[]"] = text("x");
    b["x[]"] = binary("x");
    EXPECT_TRUE(text("x").equal(binary("x")));
    EXPECT_TRUE(a.equal(b));
    EXPECT_FALSE(number(1).equal(text("1")));
    EXPECT_TRUE(element().equal(element()));
    EXPECT_FALSE(element().equal(number(0)));
    b["y"];
    EXPECT_FALSE(a.equal(b));
    element list1, list2;
    list1["[1]"] = number(1);
    list2["[1]"] = number(2);
    EXPECT_FALSE(list1.equal(list2));

    element raw;
    raw.make_raw_javascript() = "f()";
    EXPECT_TRUE(throws_text([&] { raw.equal(raw); }, ":Error in 'equal'"));
    element raw_nb;
    raw_nb.make_raw_javascript_nb();
    EXPECT_TRUE(throws_text([&] { raw_nb.equal(element()); }, ":Error in 'equal'"));
    EXPECT_FALSE(number(1).equal(raw));
}

TEST(JsonElementTest, MergeOverwriteMergesObjectsAndReplacesTheRest)
{
    element target;
    target["a.b"] = number(1);
    target["a.c"] = number(2);
    element source;
    source["a.c"] = number(3);
    source["d[]"] = number(1);
    qeljson::merge_overwrite(target, source);
    element expected;
    expected["a.b"] = number(1);
    expected["a.c"] = number(3);
    expected["d[]"] = number(1);
    EXPECT_TRUE(target.equal(expected));

    element arr, one;
    arr["[]"] = number(2);
    arr["[]"] = number(3);
    one["[]"] = number(1);
    qeljson::merge_overwrite(arr, one);
    EXPECT_TRUE(arr.equal(one));

    // A source inside the target.
    element nest;
    nest["a.b"] = number(1);
    qeljson::merge_overwrite(nest, *nest.c_get("a"));
    EXPECT_EQ(*nest.c_get("b")->number_value(), 1);
}

TEST(JsonElementTest, EncodersBuildStringMembers)
{
    const char *pairs[] = {"a", "1", "b", "2", nullptr, "3", "c", "4"};
    element e = number(1);
    qeljson::encode_map(e, pairs);
    element expected;
    expected["a"] = text("1");
    expected["b"] = text("2");
    EXPECT_TRUE(e.equal(expected));
    element none;
    qeljson::encode_map(none, nullptr);
    EXPECT_TRUE(none.object_value() && none.object_value()->empty());

    EXPECT_EQ(*qeljson::elementencode(static_cast<const char *>(nullptr)).value().string_value(), "");
    EXPECT_EQ(*qeljson::elementencode("x").value().string_value(), "x");
    qeljson::elementencode from_map(std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}});
    EXPECT_TRUE(from_map.value().equal(expected));
}
