#include "support.h"

#include <qel_light/session/configuration.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

using namespace qel_light;
using qel_light_test::log_capture;
using qel_light_test::recording_sink;

namespace {

class ConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override { configuration_reset_tree(); }

    static qeljson::element number(long long n)
    {
        qeljson::element e;
        e.make_number() = n;
        return e;
    }
    static std::string dump(const configuration_ref &view, const std::string &key)
    {
        qeljson::element e;
        view->get(key, e);
        return e.to_javascript();
    }
};

TEST_F(ConfigurationTest, PrefixPathJoinsRootAndKey)
{
    struct {
        const char *root, *key, *expected;
    } cases[] = {
        {"config", "", "config"}, {"", "a", "a"}, {"a.", "b", "a.b"}, {"a", ".b", "a.b"},
        {"config", "app_args", "config.app_args"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(configuration_simple(c.root)->prefix_path(c.key), c.expected) << c.root << " + " << c.key;
}

TEST_F(ConfigurationTest, ViewsAtDifferentRootsAddressOneTree)
{
    configuration_ref config = configuration_simple("config");
    configuration_ref top = configuration_simple("");
    config->set("app_args[]", "--a");
    config->set("app_args[]", "--b");
    EXPECT_EQ(top->get_vector("config.app_args"), (std::vector<std::string>{"--a", "--b"}));
    // In a read, "name[]" names the last item.
    EXPECT_EQ(config->get("app_args[]"), "--b");
    top->set("config.platform_info.platform", "mac");
    EXPECT_EQ(config->get("platform_info.platform"), "mac");
    EXPECT_EQ(configuration_simple("config.platform_info")->get("platform"), "mac");
}

TEST_F(ConfigurationTest, HelpersReadOnlyStringsAndNeverFail)
{
    configuration_ref v = configuration_simple("r");
    v->set("n", number(5));
    v->set("s", "text");
    qeljson::element mixed;
    qeljson::element::parse_json(mixed, R"({"a":"1","b":2,"c":["x",3,"y"]})", 31);
    v->set("m", mixed);

    EXPECT_EQ(v->get("n"), "");
    EXPECT_EQ(v->get("missing"), "");
    EXPECT_EQ(v->get("s"), "text");
    EXPECT_EQ(v->count("s"), 0u);
    EXPECT_EQ(v->count("n"), 0u);
    EXPECT_EQ(v->count("missing"), 0u);
    EXPECT_EQ(v->count("m"), 3u);
    EXPECT_EQ(v->count("m.c"), 3u);
    EXPECT_EQ(v->get_map("m"), (configuration_i::string_map{{"a", "1"}}));
    EXPECT_EQ(v->get_vector("m.c"), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(v->get_map("s").empty());
    EXPECT_TRUE(v->get_vector("m").empty());

    // Paths that do not resolve read as absent.
    qeljson::element out;
    for (const char *key : {"s.x", "m.c[7]", "n.a.b", "m.c[1].z"})
        EXPECT_FALSE(v->get(key, out)) << key;
}

TEST_F(ConfigurationTest, EraseRemovesTheSubtreeAndIgnoresMissingKeys)
{
    configuration_ref v = configuration_simple("");
    v->set_map("o", {{"a", "1"}, {"b", "2"}});
    v->set("o.c.d", "3");
    const std::string before = dump(v, "");
    v->erase("nothing.here");
    v->erase("o.a.deeper");
    EXPECT_EQ(dump(v, ""), before);

    v->erase("o.c");
    EXPECT_EQ(v->count("o"), 2u);
    qeljson::element gone;
    EXPECT_FALSE(v->get("o.c.d", gone));
    v->set("o.b", qeljson::element());
    EXPECT_EQ(v->get_map("o"), (configuration_i::string_map{{"a", "1"}}));
}

TEST_F(ConfigurationTest, AppendKeepsMembersItDoesNotName)
{
    configuration_ref v = configuration_simple("config");
    v->set_map("app_on.load.connect", {{"connect", "relay:443"}, {"force", "tcp"}});
    v->append("app_on.load.connect", {{"force", "tls"}});
    EXPECT_EQ(v->get_map("app_on.load.connect"),
              (configuration_i::string_map{{"connect", "relay:443"}, {"force", "tls"}}));
    v->set_vector("list", {"a", "b"});
    v->set_vector("list", {"c"});
    EXPECT_EQ(v->get_vector("list"), (std::vector<std::string>{"c"}));
}

TEST_F(ConfigurationTest, RefusedWriteThrowsAndChangesNothing)
{
    configuration_ref v = configuration_simple("");
    v->set("k", "v");
    const std::string before = dump(v, "");
    EXPECT_THROW(v->set("list[99999999]", "x"), mirn::exception);
    EXPECT_EQ(dump(v, ""), before);
}

TEST_F(ConfigurationTest, SinkGetsChangedPathsRelativeToEachWatchedKey)
{
    recording_sink sink;
    {
        configuration_ref v = configuration_simple("config");
        v->set("b.y", "0"); // the parents exist: a write reports only its own path
        v->notify_manage("a", &sink, true, false);
        v->notify_manage("b", &sink, true, false);
        v->set("a", "1");
        v->set("b.x", "2");
        v->set("c", "3");
        v->set("ab", "4"); // watched keys are compared as text
        EXPECT_EQ(sink.take(), (std::vector<std::string>{"", ".x", "b"}));

        v->notify_manage("a", &sink, false, false);
        v->set("a", "5");
        v->set("b", "6");
        EXPECT_EQ(sink.take(), (std::vector<std::string>{""}));

        v->notify_manage("b", &sink, false, false);
        EXPECT_EQ(sink.count(), 0) << "the last key removed drops the bridge";
        v->set("b", "7");
        EXPECT_TRUE(sink.take().empty());
    }
    EXPECT_EQ(sink.count(), 0);
}

TEST_F(ConfigurationTest, EmptyKeyOfTheEmptyRootWatchesEverything)
{
    recording_sink sink;
    configuration_ref v = configuration_simple("");
    v->set("x.z", "0");
    configuration_simple("config")->set("app_args[]", "--a");
    v->notify_manage("", &sink, true, false);
    v->set("x.y", "1");
    configuration_simple("config")->set("app_args[]", "--b");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{"x.y", "config.app_args[1]"}));
    v->close();
}

TEST_F(ConfigurationTest, RegistrationMistakesAreLoggedAndIgnored)
{
    recording_sink sink;
    configuration_ref v = configuration_simple("config");
    {
        log_capture log;
        v->notify_manage("k", &sink, true, false);
        v->notify_manage("k", &sink, true, false);
        EXPECT_TRUE(log.has("update_notify_callback: setting cb on exiting cb config.k"));
        EXPECT_TRUE(log.has("update_notify_callback: setting cb on exiting path config.k"));
        EXPECT_TRUE(log.has("major: bug in common: 842"));
    }
    v->set("k", "1");
    EXPECT_EQ(sink.take().size(), 1u) << "registered once";
    v->notify_manage("k", &sink, false, false);
    v->set("k", "2");
    EXPECT_TRUE(sink.take().empty());

    recording_sink stranger;
    log_capture log;
    v->notify_manage("k", &stranger, false, false);
    v->notify_manage("other", &sink, true, false);
    v->notify_manage("k", &sink, false, false); // a key this sink never watched
    int deleting = 0, count_857 = 0;
    for (const std::string &line : log.taken()) {
        deleting += line.find("update_notify_callback: deleting cb but path not set config.k") != std::string::npos;
        count_857 += line.find("major: bug in common: 857") != std::string::npos;
    }
    EXPECT_EQ(deleting, 2) << log.all();
    EXPECT_EQ(count_857, 2);
    v->set("other", "1");
    EXPECT_EQ(sink.take(), (std::vector<std::string>{""}));
    v->close();
    EXPECT_EQ(stranger.count(), 0);
}

TEST_F(ConfigurationTest, InitialCallComesOnlyWhenTheKeyHoldsAValue)
{
    recording_sink sink;
    configuration_ref v = configuration_simple("s");
    v->notify_manage("absent", &sink, true, true);
    EXPECT_TRUE(sink.take().empty());
    v->set("present.x", "1");
    sink.take();
    v->notify_manage("present", &sink, true, true);
    EXPECT_EQ(sink.take(), (std::vector<std::string>{""}));
    v->close();
}

TEST_F(ConfigurationTest, ClosedOrDestroyedViewLeavesNoSubscription)
{
    recording_sink sink;
    configuration_ref writer = configuration_simple("");
    {
        configuration_ref v = configuration_simple("");
        v->notify_manage("a", &sink, true, false);
        v->notify_manage("b", &sink, true, false);
        EXPECT_GT(sink.count(), 0);
    }
    EXPECT_EQ(sink.count(), 0);
    writer->set("a", "1");
    writer->set("b", "1");
    EXPECT_TRUE(sink.take().empty());

    configuration_ref v = configuration_simple("");
    v->notify_manage("a", &sink, true, false);
    v->close();
    EXPECT_EQ(sink.count(), 0);
    writer->set("a", "2");
    EXPECT_TRUE(sink.take().empty());
}

TEST_F(ConfigurationTest, SinkUsingViewsInsideItsCallDoesNotDeadlock)
{
    configuration_ref v = configuration_simple("d");
    recording_sink inner;
    recording_sink outer;
    // Inside the call (tree locked on this thread) the sink reads, writes and
    // registers through the same view while another thread registers on it.
    outer.hook = [&] {
        v->get("trigger");
        v->set("echo", "1");
        v->notify_manage("inner", &inner, true, false);
        v->notify_manage("inner", &inner, false, false);
    };
    v->notify_manage("trigger", &outer, true, false);

    std::atomic<bool> stop{false};
    auto other = std::async(std::launch::async, [&] {
        recording_sink mine;
        while (!stop) {
            v->notify_manage("elsewhere", &mine, true, false);
            v->notify_manage("elsewhere", &mine, false, false);
        }
        return mine.count();
    });
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 300; ++i)
            v->set("trigger", std::to_string(i));
    });
    ASSERT_EQ(writes.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    stop = true;
    ASSERT_EQ(other.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(other.get(), 0);
    EXPECT_EQ(outer.take().size(), 300u);
    EXPECT_EQ(v->get("echo"), "1");
    v->close();
}

} // namespace
