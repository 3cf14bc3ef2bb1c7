#include <mirn-rpt/data/json_dom.h>

#include <mirn-rpt/core/exception.h>

#include <gtest/gtest.h>

#include "../support/json_helpers.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using qeljson::element;
using qeljson::i_dom;

namespace {

using mirn_test::parse;

// Records every notify call as "path=value" texts, one list per call.
class notify_recorder : public qeljson::i_dom_notify_sink {
public:
    void notify(const std::vector<qeljson::modify> &changes) override
    {
        std::vector<std::string> call;
        for (const qeljson::modify &m : changes)
            call.push_back(m.path + "=" + m.value.to_javascript());
        calls.push_back(call);
        if (on_notify)
            on_notify();
    }

    std::vector<std::vector<std::string>> calls;
    std::function<void()> on_notify;
};

using calls_t = std::vector<std::vector<std::string>>;

mirn::refc_obj<notify_recorder> subscribe(const mirn::refc_obj<i_dom> &dom, const std::string &path,
                                   bool send_current = false)
{
    mirn::refc_obj<notify_recorder> sink(new notify_recorder);
    dom->subscribe(path, mirn::refc_obj<qeljson::i_dom_notify_sink>(sink.get()), send_current);
    return sink;
}

std::string content(const mirn::refc_obj<i_dom> &dom) { return dom->get("").to_javascript(); }

} // namespace

TEST(JsonDomTest, SetExpandsIntoConcretePathsAndNotifiesByPrefix)
{
    auto dom = qeljson::create_dom(parse("{}"));
    auto all = subscribe(dom, "");
    auto a = subscribe(dom, "a");
    auto ab = subscribe(dom, "a.b");
    auto other = subscribe(dom, "z");
    dom->set_number("a.b", 5);
    EXPECT_EQ(content(dom), "{\"a\":{\"b\":5}}");
    EXPECT_EQ(all->calls, (calls_t{{"a={}", "a.b=5"}}));
    EXPECT_EQ(a->calls, (calls_t{{"={}", ".b=5"}}));
    EXPECT_EQ(ab->calls, (calls_t{{"=5"}}));
    EXPECT_TRUE(other->calls.empty());

    dom->set_number("a.bc", 1);  // a plain text prefix
    EXPECT_EQ(ab->calls.back(), (std::vector<std::string>{"c=1"}));
}

TEST(JsonDomTest, ValuesReplaceAndAppendsTakeTheNextIndex)
{
    auto dom = qeljson::create_dom(parse("{'a':{'y':2},'list':[1,2]}"));
    auto all = subscribe(dom, "");
    dom->set("a", parse("{'x':1}"));
    EXPECT_EQ(content(dom), "{\"a\":{\"x\":1},\"list\":[1,2]}");
    EXPECT_EQ(all->calls.back(), (std::vector<std::string>{"a={}", "a.x=1"}));

    dom->set_number("list[]", 7);
    EXPECT_EQ(all->calls.back(), (std::vector<std::string>{"list[2]=7"}));
    EXPECT_EQ(content(dom), "{\"a\":{\"x\":1},\"list\":[1,2,7]}");

    // A root that is not an object is replaced by an empty object first.
    auto number_root = qeljson::create_dom(parse("5"));
    number_root->set_string("k", "v");
    EXPECT_EQ(content(number_root), "{\"k\":\"v\"}");

    // A null value on a missing parent creates the parent and removes nothing.
    auto d2 = qeljson::create_dom(parse("{}"));
    d2->set("p.q", element());
    EXPECT_EQ(content(d2), "{\"p\":{}}");
    d2->set("p", element());
    EXPECT_EQ(content(d2), "{}");
}

TEST(JsonDomTest, ArrayValueKeepsItsNullItemsInPlace)
{
    auto dom = qeljson::create_dom(parse("{}"));
    element list = parse("[0,null,2,3,4,5,6,7,8,9,10,11]");
    dom->set("list", list);
    EXPECT_TRUE(dom->get("list").equal(list));
}

TEST(JsonDomTest, ReadsWithFallbacks)
{
    auto dom = qeljson::create_dom(parse("{'n':3,'s':'t'}"));
    element bin;
    bin.make_netbuf();
    dom->set("b", bin);
    bool found = true;
    EXPECT_EQ(dom->get_number("n", &found, -1), 3);
    EXPECT_TRUE(found);
    EXPECT_EQ(dom->get_number("s", &found, -1), -1);
    EXPECT_FALSE(found);
    EXPECT_EQ(dom->get_string("s", &found, "fb"), "t");
    EXPECT_TRUE(found);
    EXPECT_EQ(dom->get_string("b", &found, "fb"), "fb");  // binary counts as missing
    EXPECT_FALSE(found);
    EXPECT_EQ(dom->get_string("missing", nullptr, "fb"), "fb");
    EXPECT_TRUE(dom->get("missing").is_null());
    std::string html = "old";
    dom->dump_html(html);
    EXPECT_EQ(html, "<ul><li>b : </li><li>n : 3</li><li>s : t</li></ul>");
}

TEST(JsonDomTest, SubscribeWithCurrentValueAndUnsubscribe)
{
    auto dom = qeljson::create_dom(parse("{'a':3}"));
    auto none = subscribe(dom, "x", true);
    EXPECT_TRUE(none->calls.empty());
    auto a = subscribe(dom, "a", true);
    EXPECT_EQ(a->calls, (calls_t{{"=3"}}));

    dom->unsubscribe("a", mirn::refc_obj<qeljson::i_dom_notify_sink>(a.get()));
    dom->set_number("a", 4);
    EXPECT_EQ(a->calls.size(), 1u);
    dom->subscribe("a", mirn::refc_obj<qeljson::i_dom_notify_sink>(), true);  // ignored

    // One sink at two paths gets two calls for one change below both.
    auto twice = subscribe(dom, "a");
    dom->subscribe("a.b", mirn::refc_obj<qeljson::i_dom_notify_sink>(twice.get()), false);
    dom->set_number("a.b.c", 1);
    ASSERT_EQ(twice->calls.size(), 2u);
    EXPECT_EQ(twice->calls[0], (std::vector<std::string>{"={}", ".b={}", ".b.c=1"}));
    EXPECT_EQ(twice->calls[1], (std::vector<std::string>{"={}", ".c=1"}));
}

TEST(JsonDomTest, SessionsCommitAsOneListAndSeeOnlyCommittedValues)
{
    auto dom = qeljson::create_dom(parse("{'x':0,'cfg':{}}"));
    auto all = subscribe(dom, "");
    {
        i_dom::modify session(dom, "");
        session.set("x")->make_number() = 1;
        EXPECT_EQ(*session.get("x")->number_value(), 0);
        session.set("gone");  // left null: a removal
        session.set("list[]")->make_number() = 1;
        session.set("list[]")->make_number() = 2;  // both appends keep their items
    }
    EXPECT_EQ(content(dom), "{\"cfg\":{},\"list\":[1,2],\"x\":1}");
    EXPECT_EQ(all->calls.size(), 1u);

    for (const char *prefix : {"cfg", "cfg."}) {
        i_dom::modify session(dom, prefix);
        session.set(std::string(prefix) == "cfg" ? ".k" : "k")->make_number() = 2;
    }
    EXPECT_EQ(dom->get_number("cfg.k", nullptr, 0), 2);

    i_dom::i_modify *cancelled = dom->begin_modify("");
    cancelled->set("x")->make_number() = 9;
    cancelled->cancel();
    cancelled->commit();  // a second end does nothing
    delete cancelled;
    i_dom::i_modify *dropped = dom->begin_modify("");
    dropped->set("x")->make_number() = 9;
    delete dropped;
    EXPECT_EQ(dom->get_number("x", nullptr, 0), 1);
}

TEST(JsonDomTest, SinkMayWriteFromNotifyAndItsExceptionReachesTheWriter)
{
    auto dom = qeljson::create_dom(parse("{}"));
    auto echo = subscribe(dom, "in");
    echo->on_notify = [&] { dom->set_number("out", dom->get_number("in", nullptr, 0) * 2); };
    dom->set_number("in", 21);
    EXPECT_EQ(dom->get_number("out", nullptr, 0), 42);

    auto thrower = subscribe(dom, "t");
    auto later = subscribe(dom, "t.x");
    thrower->on_notify = [] { throw mirn::exception("sink failed"); };
    EXPECT_THROW(dom->set_number("t.x", 1), mirn::exception);
    EXPECT_EQ(dom->get_number("t.x", nullptr, 0), 1);  // the change stays
    EXPECT_TRUE(later->calls.empty());

    i_dom::i_modify *session = dom->begin_modify("t");
    session->set("y")->make_number() = 2;
    EXPECT_THROW(session->commit(), mirn::exception);
    delete session;
    { i_dom::modify scoped(dom, "t"); scoped.set("z")->make_number() = 3; }  // swallowed in the destructor
    EXPECT_EQ(dom->get_number("t.z", nullptr, 0), 3);

    // The mutex was released: another thread can write.
    thrower->on_notify = nullptr;
    std::thread other([&] { dom->set_number("after", 1); });
    other.join();
    EXPECT_EQ(dom->get_number("after", nullptr, 0), 1);
}

TEST(JsonDomTest, SessionHoldsTheDocumentUntilItEnds)
{
    auto dom = qeljson::create_dom(parse("{}"));
    std::mutex m;
    std::condition_variable cv;
    bool started = false;
    std::atomic<bool> written{false};
    i_dom::i_modify *session = dom->begin_modify("");
    std::thread writer([&] {
        {
            std::lock_guard<std::mutex> lock(m);
            started = true;
        }
        cv.notify_all();
        dom->set_number("w", 1);
        written = true;
    });
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started; }));
    }
    session->set("s")->make_number() = 1;
    EXPECT_FALSE(written.load());  // still blocked on the session's lock
    session->commit();
    delete session;
    writer.join();
    EXPECT_TRUE(written.load());
    EXPECT_EQ(content(dom), "{\"s\":1,\"w\":1}");
}

TEST(JsonDomTest, PathHelpers)
{
    struct {
        const char *prefix, *key, *joined;
    } joins[] = {{"a", "", "a"}, {"", "k", "k"}, {"a.", "k", "a.k"}, {"a", ".k", "a.k"}, {"a", "k", "a.k"}};
    for (const auto &j : joins)
        EXPECT_EQ(qeljson::prefix_path(j.prefix, j.key), j.joined);

    std::map<std::string, element> expanded;
    element doc = parse("{'l':[1]}");
    EXPECT_EQ(qeljson::element_path_expand(doc, "l[].m[]", expanded), "l[1].m[0]");
    std::vector<std::string> keys;
    for (const auto &[path, value] : expanded)
        keys.push_back(path + "=" + value.to_javascript());
    EXPECT_EQ(keys, (std::vector<std::string>{"l[1]={}", "l[1].m=[]"}));

    auto dom = qeljson::create_dom(parse("{}"));
    EXPECT_THROW(dom->set_number("x[2000000000]", 1), mirn::exception);
    EXPECT_EQ(content(dom), "{}");
}
