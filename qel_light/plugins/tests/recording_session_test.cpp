// The recording plug-in in a client and a desk session joined back to back:
// when a file starts, the consent exchange between the two, stop and resume.
#include "back_to_back.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/recording/recording_files.h>
#include <qel_light/plugins/recording/recording_session.h>
#include <qel_light/tests/support.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/files.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

using element = qeljson::element;
using builtin_test::eventually;

using builtin_test::read_all;

size_t count_of(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

element text(const std::string &s)
{
    element e;
    e.make_string() = s;
    return e;
}

// The local user's answer to the peer's consent request.
class consent_answer final : public plugin::state_callback_proxy {
public:
    explicit consent_answer(std::string mode) : m_mode(std::move(mode)) {}
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &) override
    {
        if (m_mode == "fail")
            throw mirn::exception("cannot show the prompt");
        element a;
        a.make_object();
        if (m_mode != "no action")
            a["action"].make_string() = m_mode;
        return a;
    }

private:
    std::string m_mode;
};

// The peer's "request" "permission".
mirn::netbuf permission_request()
{
    mirn::netbuf request;
    mirn_packet<std::string>::push(request, std::string("permission"));
    mirn_packet<std::string>::push(request, std::string("request"));
    return request;
}

// A permission answer as it reads: "notify permission true".
std::string answer_text(const std::string &bytes)
{
    mirn::netbuf answer = mirn::netbuf::from_string(bytes);
    std::string command, what;
    bool allowed = false;
    mirn_packet<std::string>::pop(answer, command);
    mirn_packet<std::string>::pop(answer, what);
    mirn_packet<bool>::pop(answer, allowed);
    return command + " " + what + " " + (allowed ? "true" : "false");
}

// A local user who has not answered yet: every question is counted and
// waits for the test's answer.
class pending_answer final : public plugin::state_callback_proxy {
public:
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &, const element &) override { return element(); }
    mirn::fut<element> handle_callback_ex(const std::string &, const element &) override
    {
        ++asked;
        return answer;
    }
    std::atomic<int> asked{0};
    mirn::fut<element> answer;
};

// The consent protocol is behind its feature flag.
void consent_flag(bool on)
{
    if (flag::item_api *f = mirn_flag_init_system()->find("2017-11-20 support for recording consent"))
        f->set(false, on);
}

class RecordingSession : public ::testing::Test {
protected:
    void SetUp() override
    {
        builtin_test::start_layer();
        ASSERT_FALSE(folder.path.empty());
        static bool registered = [] {
            register_recording_plugin();
            return true;
        }();
        (void)registered;
        plugin_recording::set_remote_host_wait_ms(5000);
        root().state_set("customization.ask_for_recording_consent", std::string("false"));
        set_setting("recording.destination", folder.path + "/rec", 1);
        set_setting("recording.file_template", "t", 1);
    }
    void TearDown() override
    {
        consent_flag(false);
        root().state_set("customization.ask_for_recording_consent", std::string("false"));
        root().state_settings_set("recording.start_recording", element(), 1);
    }
    static plugin::state root() { return plugin::state(plugin::get_root_state()); }
    static void set_setting(const std::string &key, const std::string &value, int origin)
    {
        ASSERT_TRUE(root().state_settings_set(key, text(value), origin)) << key;
    }
    static plugin::state node(builtin_test::program &p) { return plugin::state(p.state().get_state_ifc("recording").raw()); }
    static std::string destination(builtin_test::program &p)
    {
        std::string d;
        node(p).state_get("destination", d);
        return d;
    }
    // Returns once the session's queue has run what it held and what that
    // posted in turn (a no-op option runs on the session's executor).
    static void barrier(builtin_test::program &p)
    {
        for (int round = 0; round < 2; ++round)
            node(p).state_callback_invoke("destination.select", text(""), false).sync(10000, false);
    }
    std::string unique(const std::string &what) const
    {
        return "rec_" + what + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }
    static void feed(builtin_test::program &p, const std::string &payload)
    {
        mirn::netbuf b = mirn::netbuf::from_string(payload);
        mirn_packet<std::string>::push(b, std::string("client"));
        mirn_packet<std::string>::push(b, std::string("chat"));
        mirn_packet<std::string>::push(b, std::string("QelLight"));
        const std::string name = "rec.data";
        p.invoke_callback(xapi_in<std::string>::from(&name), b.get_ptr());
    }

    qel_light_test::temp_folder folder{"recsession"};
};

TEST_F(RecordingSession, AutomaticStartOnlyAboveTheDefaultsOrigin)
{
    struct row {
        int origin;
        const char *value;
        bool starts;
    };
    const row rows[] = {{0, "silent", false}, {1, "silent", true}, {1, "yes", true}};
    int n = 0;
    for (const row &r : rows) {
        qel_light_test::log_capture log;
        set_setting("recording.start_recording", r.value, r.origin);
        builtin_test::back_to_back b(&plugin_recording::make_session, unique(std::to_string(n++)), folder.path);
        b.client.state().state_set("sysinfo.simple.host", std::string("peer-box"));
        b.client_plugin()->started();
        barrier(b.client);
        if (!r.starts) {
            EXPECT_EQ(destination(b.client), "") << r.value;
            continue;
        }
        const std::string path = destination(b.client);
        ASSERT_FALSE(path.empty()) << r.value << "\n" << log.all();
        EXPECT_EQ(path.rfind(folder.path + "/rec/t-", 0), 0u) << path;
        std::string first;
        node(b.client).state_get("destination_first", first);
        EXPECT_EQ(first, std::string(r.value) == "silent" ? "" : path);
        ASSERT_EQ(b.client.invoked("rec.init").size(), 1u);
        EXPECT_EQ(b.client.invoked("chat.append").size(), 2u);
        feed(b.client, "after-start");
        b.close();
        ASSERT_TRUE(eventually([&] { return read_all(path).find("after-start") != std::string::npos; }));
        const std::string file = read_all(path);
        EXPECT_EQ(file.rfind("QEL_SR", 0), 0u);
        EXPECT_NE(file.find("REMOTE_HOST=peer-box\n"), std::string::npos);
        EXPECT_NE(file.find("MODULE=QelLight\n"), std::string::npos);
    }
}

TEST_F(RecordingSession, ConsentFromThePeerDecidesTheStart)
{
    consent_flag(true);
    root().state_set("customization.ask_for_recording_consent", std::string("true"));
    set_setting("recording.start_recording", "ask", 1);
    struct row {
        const char *handler; // "" for none
        bool starts;
    };
    const row rows[] = {{"", true}, {"allow", true}, {"deny", false}, {"no action", false}, {"fail", false}};
    int n = 0;
    for (const row &r : rows) {
        qel_light_test::log_capture log;
        builtin_test::back_to_back b(&plugin_recording::make_session, unique(std::to_string(n++)), folder.path);
        mirn::refc_obj<consent_answer> answer;
        if (*r.handler) {
            answer = mirn::refc_obj<consent_answer>(new consent_answer(r.handler));
            answer->state_init(b.desk.state().raw());
            ASSERT_TRUE(answer->state_callback_add("recording.remote_recording_request"));
        }
        b.client.state().state_set("sysinfo.simple.host", std::string("peer-box"));
        b.desk.state().state_set("sysinfo.simple.host", std::string("client-box"));
        b.activate();
        feed(b.client, "before-consent");
        ASSERT_TRUE(b.negotiate());
        if (!r.starts) {
            // Only the client hears a refusal: the desk's own request is
            // answered by the client, which has no handler.
            ASSERT_TRUE(eventually([&] { return log.has("remote permission: false"); })) << r.handler << "\n"
                                                                                         << log.all();
            ASSERT_TRUE(b.drained());
            barrier(b.client);
            barrier(b.client); // the start after consent is posted once more
            EXPECT_EQ(destination(b.client), "") << r.handler;
        } else {
            ASSERT_TRUE(eventually([&] { return !destination(b.client).empty(); })) << r.handler << "\n"
                                                                                   << log.all();
            const std::string path = destination(b.client);
            feed(b.client, "after-consent");
            b.close();
            ASSERT_TRUE(eventually([&] { return read_all(path).find("after-consent") != std::string::npos; }));
            // Data from before the answer is not in the file.
            EXPECT_EQ(read_all(path).find("before-consent"), std::string::npos) << r.handler;
        }
        if (answer)
            answer->state_callback_clear();
    }
}

TEST_F(RecordingSession, ABurstOfPeerRequestsAsksTheLocalUserOnce)
{
    consent_flag(true);
    builtin_test::back_to_back b(&plugin_recording::make_session, unique("burst"), folder.path);
    mirn::refc_obj<pending_answer> user(new pending_answer);
    user->state_init(b.client.state().raw());
    ASSERT_TRUE(user->state_callback_add("recording.remote_recording_request"));
    ASSERT_TRUE(b.negotiate());
    const int threads_before = builtin_test::thread_count();
    mirn::netbuf request = permission_request();
    for (int i = 0; i < 40; ++i)
        b.desk_out.send(xapi_in<mirn::netbuf>::from(&request));
    ASSERT_TRUE(b.drained());
    barrier(b.client);
    // One question is open; no thread waits for its answer.
    EXPECT_EQ(user->asked.load(), 1);
    EXPECT_LT(builtin_test::thread_count() - threads_before, 10);
    element allow;
    allow["action"].make_string() = "allow";
    user->answer.set(allow);
    ASSERT_TRUE(eventually([&] { return !b.client_out.sent().empty(); }));
    barrier(b.client);
    // The one answer serves the whole burst.
    ASSERT_EQ(b.client_out.sent().size(), 1u);
    EXPECT_EQ(answer_text(b.client_out.sent()[0]), "notify permission true");
    // Once answered, the next request asks again.
    b.desk_out.send(xapi_in<mirn::netbuf>::from(&request));
    ASSERT_TRUE(b.drained());
    barrier(b.client);
    EXPECT_EQ(user->asked.load(), 2);
    user->answer = mirn::fut<element>();
    user->state_callback_clear();
}

TEST_F(RecordingSession, StartWithoutAChannelEnablesTheSocket)
{
    consent_flag(true);
    root().state_set("customization.ask_for_recording_consent", std::string("true"));
    builtin_test::back_to_back b(&plugin_recording::make_session, unique("start"), folder.path);
    mirn::fut<element> answer = node(b.client).state_callback_invoke("start", element(), false);
    ASSERT_TRUE(eventually([&] { return !b.client.enabled().empty(); }));
    EXPECT_EQ(b.client.enabled()[0], (std::pair<std::string, int32_t>{"recording", 1}));
    EXPECT_TRUE(answer.pending());
    b.close(); // the pending consent is refused at close
    ASSERT_TRUE(eventually([&] { return !answer.pending(); }));
    EXPECT_EQ(*answer.get().number_value(), 0);
}

TEST_F(RecordingSession, ReconnectResumesTheFileAndStopEndsIt)
{
    set_setting("recording.start_recording", "silent", 1);
    const std::string nodes = unique("resume");
    std::string path;
    {
        builtin_test::back_to_back b(&plugin_recording::make_session, nodes, folder.path);
        b.client.state().state_set("sysinfo.simple.host", std::string("peer-box"));
        b.client_plugin()->started();
        barrier(b.client);
        path = destination(b.client);
        ASSERT_FALSE(path.empty());
        feed(b.client, "first-part");
        b.close();
    }
    ASSERT_TRUE(eventually([&] { return read_all(path).find("first-part") != std::string::npos; }));
    const size_t first_size = read_all(path).size();
    {
        builtin_test::back_to_back b(&plugin_recording::make_session, nodes, folder.path);
        b.client_plugin()->started();
        barrier(b.client);
        feed(b.client, "second-part");
        EXPECT_EQ(destination(b.client), path);
        // Stop: a new recorder; the old one closes the file.
        node(b.client).state_callback_invoke("stop", element(), false).sync(10000, false);
        EXPECT_EQ(destination(b.client), "");
        feed(b.client, "after-stop");
        b.close();
    }
    ASSERT_TRUE(eventually([&] { return read_all(path).find("second-part") != std::string::npos; }));
    const std::string file = read_all(path);
    EXPECT_EQ(count_of(file, "QEL_SR"), 1u);
    EXPECT_GT(file.size(), first_size);
    EXPECT_EQ(file[first_size], 'C'); // channels announced again
    EXPECT_EQ(file.find("after-stop"), std::string::npos);
    {
        // After a stop a reconnect does not resume.
        set_setting("recording.start_recording", "", 1);
        builtin_test::back_to_back b(&plugin_recording::make_session, nodes, folder.path);
        b.client_plugin()->started();
        barrier(b.client);
        feed(b.client, "third");
        b.close();
    }
    EXPECT_EQ(read_all(path).find("third"), std::string::npos);
}

TEST_F(RecordingSession, DestinationSelectSwitchesToANewFileThere)
{
    qel_light_test::log_capture log;
    builtin_test::back_to_back b(&plugin_recording::make_session, unique("select"), folder.path);
    b.client_plugin()->started();
    barrier(b.client);
    EXPECT_EQ(destination(b.client), "");
    feed(b.client, "gathered-before");
    const std::string chosen = folder.path + "/chosen";
    node(b.client).state_callback_invoke("destination.select", text(chosen), false).sync(10000, false);
    const std::string path = destination(b.client);
    ASSERT_EQ(path.rfind(chosen + "/t-", 0), 0u) << path << "\n" << log.all();
    EXPECT_TRUE(log.has("opened file: true")) << log.all();
    std::string first;
    node(b.client).state_get("destination_first", first);
    EXPECT_EQ(first, path);
    feed(b.client, "after-select");
    b.close();
    ASSERT_TRUE(eventually([&] { return read_all(path).find("after-select") != std::string::npos; }));
    // A chosen destination starts clean.
    EXPECT_EQ(read_all(path).find("gathered-before"), std::string::npos);
}

TEST_F(RecordingSession, UnknownPeerHostStartsAfterTheWaitAndAClosedSessionStartsNothing)
{
    set_setting("recording.start_recording", "silent", 1);
    plugin_recording::set_remote_host_wait_ms(50);
    {
        qel_light_test::log_capture log;
        builtin_test::back_to_back b(&plugin_recording::make_session, unique("late"), folder.path);
        b.client_plugin()->started();
        ASSERT_TRUE(eventually([&] { return !destination(b.client).empty(); })) << log.all();
        EXPECT_TRUE(log.has("don't have info about remote host")) << log.all();
        b.close();
        ASSERT_TRUE(eventually([&] { return read_all(destination(b.client)).find("REMOTE_HOST=\n") != std::string::npos; }));
    }
    {
        plugin_recording::set_remote_host_wait_ms(5000);
        qel_light_test::log_capture log;
        builtin_test::back_to_back b(&plugin_recording::make_session, unique("closed"), folder.path);
        b.client_plugin()->started();
        b.close();
        // The close ends the wait at once; what it releases finds the
        // session closed.
        ASSERT_TRUE(eventually([&] { return plugin_recording::g_recording_session_count.load() == 0; }));
        EXPECT_EQ(destination(b.client), "");
        EXPECT_FALSE(log.has("start recording:")) << log.all();
    }
}

TEST_F(RecordingSession, WithoutTheConsentFlagARequestIsAnsweredTrueAtOnce)
{
    builtin_test::back_to_back b(&plugin_recording::make_session, unique("legacy"), folder.path);
    ASSERT_TRUE(b.negotiate());
    mirn::netbuf request = permission_request();
    b.desk_out.send(xapi_in<mirn::netbuf>::from(&request));
    ASSERT_TRUE(eventually([&] { return !b.client_out.sent().empty(); }));
    EXPECT_EQ(answer_text(b.client_out.sent()[0]), "notify permission true");
}

} // namespace
