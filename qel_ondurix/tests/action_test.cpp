// Remote actions: package checks, the cache and actions directory, the
// "exec" request with its access rule and continuations, and the watched
// program.
#include "control_conn_support.h"

#include <qel_ondurix/control/jox_client_object.h>
#include <qel_ondurix/control/jox_rpc_con_action.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn_pack_tool/pack_writer.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <sys/stat.h>

namespace ondurix_test {
namespace {

using qel_jox::action;
namespace fs = std::filesystem;

const char bad_signature[] = "Digital signature does match due to corrupt file or network transfer problem.";

// The connection, telling the test when an "action_status" went out.
class action_connection : public test_connection {
public:
    using test_connection::test_connection;
    // The stream and map of each "action_status" sent, once `n` are there.
    bool wait_statuses(size_t n, int ms = 20000)
    {
        std::unique_lock<std::mutex> l(m_wait);
        return m_cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return m_statuses >= n; });
    }
    jox::string_map status(size_t n, std::string *stream = nullptr)
    {
        mirn::netbuf p = packet("action_status", n);
        std::string s;
        jox::string_map m;
        mirn_packet<std::string>::pop(p, s);
        mirn_packet<jox::string_map>::pop(p, m);
        if (stream)
            *stream = s;
        return m;
    }
    size_t statuses()
    {
        std::lock_guard<std::mutex> l(m_wait);
        return m_statuses;
    }

protected:
    void mux_send(int64_t ch, const mirn::netbuf &frame) override
    {
        test_connection::mux_send(ch, frame);
        std::string f = frame.to_string().substr(4), c;
        mirn_packet<std::string>::pop(f, c);
        std::lock_guard<std::mutex> l(m_wait);
        if (c == "action_status")
            ++m_statuses;
        m_cv.notify_all();
    }

private:
    std::mutex m_wait;
    std::condition_variable m_cv;
    size_t m_statuses = 0;
};

// Counts destroyed actions for the test that waits on one.
struct destructions {
    static std::mutex &m()
    {
        static std::mutex x;
        return x;
    }
    static std::condition_variable &cv()
    {
        static std::condition_variable c;
        return c;
    }
    static int &count()
    {
        static int n = 0;
        return n;
    }
    static void hook()
    {
        std::lock_guard<std::mutex> l(m());
        ++count();
        cv().notify_all();
    }
    static bool wait(int n, int ms = 20000)
    {
        std::unique_lock<std::mutex> l(m());
        return cv().wait_for(l, std::chrono::milliseconds(ms), [&] { return count() >= n; });
    }
};

void set_flag_for_test(bool on)
{
    flag::item_api *item = mirn_flag_init_system()->find("2018-07-05 check dev version of actions");
    ASSERT_NE(item, nullptr);
    item->set(false, on);
}

int64_t g_clock = 0;
int64_t fake_now() { return g_clock; }

struct built {
    std::string bytes;
    jox::string_map definition; // the request that fits it
};

// A package signed with the test key whose program is `script`.
built make_package(jox::string_map fields, const std::string &script, const std::string &execute = "run.sh")
{
    const std::string content = mirn_pack::lzma_alone(mirn_pack::minitar("pkg", {{execute, script}}));
    fields.emplace("name", "probe");
    fields.emplace("execute", execute);
    fields.emplace("allow", "*");
    fields.emplace("file_name", "probe.act");
    built b;
    b.bytes = mirn_pack::signed_file(fields, &content);
    jox::string_map loaded;
    std::string payload;
    mirn::kv_load_content(b.bytes, loaded, &payload);
    b.definition = {{"name", loaded["name"]},     {"execute", loaded["execute"]}, {"allow", loaded["allow"]},
                    {"signature", loaded["signature"]}, {"file_name", "probe.act"},  {"version", "1.2"},
                    {"platform", "mac"}};
    if (!loaded.count("allow"))
        b.definition.erase("allow");
    return b;
}

mirn::netbuf exec_request(const jox::string_map &def, const std::vector<std::string> &args,
                          const std::map<std::string, jox::string_map> *alternates = nullptr)
{
    mirn::netbuf p;
    if (alternates)
        mirn_packet<std::map<std::string, jox::string_map>>::push(p, *alternates);
    mirn_packet<std::vector<std::string>>::push(p, args);
    mirn_packet<jox::string_map>::push(p, def);
    return p;
}

jox::string_map reply_of(const mirn::netbuf &reply)
{
    mirn::netbuf r = reply;
    jox::string_map m;
    mirn_packet<jox::string_map>::pop(r, m);
    return m;
}

class ActionTest : public control_conn_test {
protected:
    void SetUp() override
    {
        control_conn_test::SetUp();
        action::reset_for_tests();
        action::set_test_keys({mirn_pack::public_key_blob()});
        action::g_destroyed = &destructions::hook;
        {
            std::lock_guard<std::mutex> l(destructions::m());
            destructions::count() = 0;
        }
        saved_now = action::g_now_ms;
        g_clock = 0;
        c = new action_connection(stored_def("main"));
        holder = c;
        c->channel = 3;
        c->relay_id = 7;
    }
    void TearDown() override
    {
        action::reset_for_tests();
        action::set_test_keys({});
        action::g_silence_override_s = 0;
        action::g_now_ms = saved_now;
        action::g_destroyed = nullptr;
        holder = mirn::refc_obj<action_connection>();
        control_conn_test::TearDown();
    }
    std::string cache_file(const jox::string_map &def)
    {
        return install + "/cache/action_cache_" + xstd::hexcode(xstd::get_md5(def.at("signature")));
    }
    int count_of(const std::string &text)
    {
        const std::string h = history();
        int n = 0;
        for (size_t at = h.find(text); at != std::string::npos; at = h.find(text, at + 1))
            ++n;
        return n;
    }
    std::vector<std::string> folders(const std::string &dir)
    {
        std::vector<std::string> out;
        for (const auto &e : fs::directory_iterator(dir))
            if (e.is_directory())
                out.push_back(e.path().filename().string());
        return out;
    }
    mirn::refc_obj<action> make_action(const jox::string_map &def, const std::string &stream = "s1")
    {
        return mirn::refc_obj<action>(new action(stream, def, {}, mirn::refc_obj<qel_jox::control_rpc>(c)));
    }

    action_connection *c = nullptr;
    mirn::refc_obj<action_connection> holder;
    int64_t (*saved_now)() = nullptr;
};

TEST_F(ActionTest, SilenceTimeoutAndOutputSuffix)
{
    const std::pair<const char *, int32_t> timeouts[] = {{"60", 60}, {"5", 10},   {"6000", 600}, {"abc", 10},
                                                         {"", 10},   {"30 300", 30}, {"7x", 10},  {"-4", 10}};
    for (const auto &[text, want] : timeouts)
        EXPECT_EQ(action::silence_timeout(text), want) << text;
    EXPECT_EQ(action::output_suffix({}), ".out");
    EXPECT_EQ(action::output_suffix({{"ending", "../x/.log"}}), "..x.log");
    EXPECT_EQ(action::output_suffix({{"ending", "a\\b.txt"}}), "ab.txt");
    EXPECT_EQ(action::output_suffix({{"ending", ""}}), "");
}

TEST_F(ActionTest, LoadAcceptsOnlyAVerifiedPackageThatMatchesItsRequest)
{
    set_flag_for_test(false);
    struct row {
        const char *what;
        jox::string_map fields;
        std::string execute;
        std::function<void(built &)> change;
        std::string error; // empty: loads
    } rows[] = {
        {"good", {{"timeouts", "60"}}, "run.sh", nullptr, ""},
        {"flipped byte", {}, "run.sh", [](built &b) { b.bytes[b.bytes.size() - 3] ^= 1; }, bad_signature},
        {"not a package", {}, "run.sh", [](built &b) { b.bytes = "no header at all"; }, bad_signature},
        {"other name", {}, "run.sh", [](built &b) { b.definition["name"] = "other"; },
         "Invalid definition of action file."},
        {"other allow", {}, "run.sh", [](built &b) { b.definition["allow"] = "superuser"; },
         "Invalid definition of action file."},
        {"allow missing on both sides", {{"allow", ""}}, "run.sh", [](built &b) { b.definition.erase("allow"); }, ""},
        {"other signature", {}, "run.sh", [](built &b) { b.definition["signature"] = "x"; },
         "Invalid definition of action file."},
        {"execute with a slash", {}, "bin/run.sh", nullptr, "Invalid execute command in action package."},
        {"execute with a backslash", {}, "a\\run.sh", nullptr, "Invalid execute command in action package."},
    };
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        built b = make_package(r.fields, "#!/bin/sh\n", r.execute);
        if (r.change)
            r.change(b);
        mirn::refc_obj<action> a = make_action(b.definition);
        std::string error;
        try {
            a->load(mirn::netbuf::from_string(b.bytes));
        } catch (const std::string &text) {
            error = text;
        }
        EXPECT_EQ(error, r.error);
        EXPECT_EQ(a->error_text, r.error);
        if (r.error.empty()) {
            EXPECT_EQ(a->silence_timeout_s, r.fields.count("timeouts") ? 60 : 10);
        }
    }
}

TEST_F(ActionTest, DevelopmentSignedPackageNeedsTheSettingWhenTheFlagIsOn)
{
    struct row {
        bool flag;
        const char *setting;
        bool loads;
    } rows[] = {{false, "", true}, {true, "", false}, {true, "production", false}, {true, "development", true}};
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.flag ? "on " : "off ") + r.setting);
        set_flag_for_test(r.flag);
        set_system_value("Qel Ondurix\\signature", r.setting);
        built b = make_package({{"signature_key", "development"}}, "#!/bin/sh\n");
        mirn::refc_obj<action> a = make_action(b.definition);
        bool loaded = true;
        try {
            a->load(mirn::netbuf::from_string(b.bytes));
        } catch (const std::string &) {
            loaded = false;
        }
        EXPECT_EQ(loaded, r.loads);
    }
    set_flag_for_test(false);
}

TEST_F(ActionTest, FirstActionPrunesTheCacheAndClearsLeftoverFolders)
{
    const std::string cache = install + "/cache", actions = install + "/actions";
    fs::create_directories(cache);
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(100);
    for (int i = 0; i < 45; ++i) {
        const std::string p = cache + "/action_cache_" + std::to_string(100 + i);
        write(p, "x");
        fs::last_write_time(p, base + std::chrono::hours(i));
    }
    write(cache + "/file_cache_v2_00", "part");
    write(cache + "/other", "kept");
    fs::last_write_time(cache + "/other", base - std::chrono::hours(10));
    write(actions + "/stale/run.sh", "old");
    write(actions + "/blocked/run.sh", "old");
    write(actions + "/blockedx", "a file in the way");
    write(actions + "/probe_1_2.out", "output of an earlier run");

    built b = make_package({}, "#!/bin/sh\n");
    mirn::refc_obj<action> a = make_action(b.definition);
    std::set<std::string> left;
    for (const auto &e : fs::directory_iterator(cache))
        left.insert(e.path().filename().string());
    std::set<std::string> want{"file_cache_v2_00", "other"};
    for (int i = 20; i < 45; ++i)
        want.insert("action_cache_" + std::to_string(100 + i));
    EXPECT_EQ(left, want);
    EXPECT_FALSE(fs::exists(actions + "/stale"));
    EXPECT_FALSE(fs::exists(actions + "/stalex"));
    EXPECT_TRUE(fs::exists(actions + "/blocked/run.sh"));
    EXPECT_TRUE(fs::exists(actions + "/probe_1_2.out"));
    struct stat st{};
    ASSERT_EQ(::stat(actions.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    // Once per process: a second action leaves what it finds.
    write(actions + "/later/run.sh", "x");
    mirn::refc_obj<action> second = make_action(b.definition, "s2");
    EXPECT_TRUE(fs::exists(actions + "/later/run.sh"));
}

TEST_F(ActionTest, CachedPackageRunsAndReportsItsOutput)
{
    built b = make_package({{"ending", ".txt"}},
                           "#!/bin/sh\necho \"$@\"\nhead -c 102400 /dev/zero\nexit 3\n");
    write(cache_file(b.definition), b.bytes);
    jox::string_map def = b.definition;
    def["addcoid"] = "true";
    const mirn::netbuf reply = c->action_packet(nullptr, exec_request(def, {"one"}), "s1");
    EXPECT_EQ(reply_of(reply), (jox::string_map{{"status", "Running ..."}}));
    ASSERT_TRUE(c->wait_statuses(2));
    ASSERT_TRUE(destructions::wait(1));
    std::string stream;
    const jox::string_map started = c->status(0, &stream);
    EXPECT_EQ(stream, "s1");
    const std::string file = started.at("file");
    ASSERT_EQ(file.rfind("actions/probe_", 0), 0u) << file;
    EXPECT_EQ(file.substr(file.size() - 4), ".txt");
    const jox::string_map ended = c->status(1);
    const std::string first_line = "one co_id main n/a\n";
    EXPECT_EQ(ended.at("size"), std::to_string(first_line.size() + 102400));
    EXPECT_EQ(ended.at("exitcode"), "3");
    EXPECT_GE(std::stoll(ended.at("runtime")), 0);
    const std::string out = install + "/" + file;
    EXPECT_EQ(read(out).substr(0, first_line.size()), first_line);
    struct stat st{};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_TRUE(folders(install + "/actions").empty());
    EXPECT_EQ(count_of("<status>waiting</status>"), 1);
    EXPECT_EQ(count_of("<status>ok</status>"), 1);
    EXPECT_EQ(count_of("<result>" + install + "/" + file + "</result>"), 1);
    EXPECT_EQ(count_of("<status>failed</status>"), 0);
    EXPECT_EQ(count_of("<version>1.2</version>"), 1);
}

TEST_F(ActionTest, AccessRuleAsksForAuthenticationByAllow)
{
    struct row {
        const char *allow;
        bool client;
        std::string co_id;
        bool authenticated; // a password road with scope "exec"
        bool asks;
        bool forget;
    } rows[] = {
        {"superuser", true, "", false, true, true},  {"superuser", false, "", false, true, true},
        {"granted", true, "", false, true, false},   {"granted", true, "op1", false, false, false},
        {"other", true, "op1", false, true, false},  {"superuser", true, "", true, false, false},
        {"*", false, "", false, false, false},
    };
    int n = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.allow) + (r.client ? " client" : "") + r.co_id);
        built b = make_package({{"allow", r.allow}}, "#!/bin/sh\n");
        write(cache_file(b.definition), b.bytes);
        const std::string stream = "st" + std::to_string(++n);
        qel_jox::control_rpc::client_ref client;
        if (r.client) {
            jox::string_map info;
            if (!r.co_id.empty())
                info["co_id"] = r.co_id;
            client = c->add_client_object(stream, info, false);
            if (r.authenticated) {
                client->scope = "exec";
                client->authenticated = true;
                client->road = qel_jox::control_rpc::connection_object::auth_road::connection_password;
            }
        }
        const size_t before = action::pending_count();
        bool asked = false, forget = false, clear = false;
        std::string scope;
        try {
            c->action_packet(client.raw(), exec_request(b.definition, {}), stream);
        } catch (const mirn::exception &e) {
            ADD_FAILURE() << e.description();
        } catch (const jox::control_rpc::rpc_request_failure &f) {
            asked = f.auth_failure;
            forget = f.forget_conn_password;
            clear = f.clear_client;
            scope = f.scope;
        }
        EXPECT_EQ(asked, r.asks);
        EXPECT_EQ(forget, r.forget);
        if (r.asks) {
            EXPECT_EQ(scope, "exec");
            EXPECT_EQ(clear, r.client);
            EXPECT_EQ(action::pending_count(), before + 1);
            qel_jox::control_rpc::action_cancel(stream);
        }
    }
    // Every allowed one ran; every pending one was cancelled.
    EXPECT_EQ(action::pending_count(), 0u);
    EXPECT_TRUE(destructions::wait(int(std::size(rows))));
}

TEST_F(ActionTest, DownloadedPackageRunsOnceAuthenticatedAndIsCachedForTheNextRequest)
{
    built b = make_package({{"allow", "superuser"}}, "#!/bin/sh\necho hi\n");
    // A cached package that fails makes way for the download, leaving no
    // failure behind.
    write(cache_file(b.definition), "damaged");
    qel_jox::control_rpc::client_ref client = c->add_client_object("s1", {}, false);
    EXPECT_THROW(c->action_packet(client.get(), exec_request(b.definition, {}), "s1"),
                 jox::control_rpc::rpc_request_failure);
    ASSERT_EQ(action::pending_count(), 1u);
    // No ACTIONS channel here: the continuation tells the server and drops it.
    qel_jox::control_rpc::action_continue("s1");
    ASSERT_TRUE(c->wait_statuses(1));
    EXPECT_EQ(c->status(0), (jox::string_map{{"error", "No channel for actions"}}));
    EXPECT_EQ(action::pending_count(), 0u);

    // The download arrives for a request waiting on it.
    EXPECT_THROW(c->action_packet(client.get(), exec_request(b.definition, {}), "s2"),
                 jox::control_rpc::rpc_request_failure);
    qel_jox::control_rpc::action_downloaded("s2", mirn::netbuf::from_string(b.bytes));
    ASSERT_TRUE(c->wait_statuses(3));
    EXPECT_EQ(c->status(2).at("exitcode"), "0");
    EXPECT_EQ(read(cache_file(b.definition)), b.bytes);
    ASSERT_TRUE(destructions::wait(2));

    qel_jox::control_rpc::client_ref signed_in = c->add_client_object("s3", {}, false);
    signed_in->scope = "exec";
    signed_in->authenticated = true;
    signed_in->road = qel_jox::control_rpc::connection_object::auth_road::global_password;
    EXPECT_EQ(reply_of(c->action_packet(signed_in.get(), exec_request(b.definition, {}), "s3")),
              (jox::string_map{{"status", "Running ..."}}));
    ASSERT_TRUE(c->wait_statuses(5));
    ASSERT_TRUE(destructions::wait(3));
    // The first request failed; the downloaded run and the cached run did not.
    EXPECT_EQ(count_of("<status>failed</status>"), 1);
    EXPECT_EQ(count_of("<status>ok</status>"), 2);
}

// The download of a waiting action (network thread) and its client's
// authentication (dispatch thread) at once: the action starts its program
// once, and its fields are not written by both.
TEST_F(ActionTest, ADownloadAndAnAuthenticationAtOnceRunTheProgramOnce)
{
    built b = make_package({{"allow", "superuser"}}, "#!/bin/sh\necho hi\n");
    write(cache_file(b.definition), b.bytes);
    constexpr int rounds = 8;
    for (int n = 0; n < rounds; ++n) {
        const std::string stream = "s" + std::to_string(n);
        qel_jox::control_rpc::client_ref client = c->add_client_object(stream, {}, false);
        EXPECT_THROW(c->action_packet(client.get(), exec_request(b.definition, {}), stream),
                     jox::control_rpc::rpc_request_failure);
        ASSERT_EQ(action::pending_count(), 1u);
        // Both steps let go at the same moment.
        std::atomic<int> waiting{2};
        const auto together = [&] {
            --waiting;
            while (waiting.load() > 0) {
            }
        };
        std::thread network([&] {
            together();
            qel_jox::control_rpc::action_downloaded(stream, mirn::netbuf::from_string(b.bytes));
        });
        together();
        qel_jox::control_rpc::action_continue(stream);
        network.join();
        ASSERT_TRUE(destructions::wait(n + 1));
    }
    size_t runs = 0;
    for (size_t i = 0; i < c->statuses(); ++i)
        runs += c->status(i).count("exitcode");
    EXPECT_EQ(runs, size_t(rounds));
}

TEST_F(ActionTest, BadDownloadEndsWithItsTextAndUnpacksNothing)
{
    struct row {
        const char *what;
        std::function<void(built &)> change;
        std::string error;
    } rows[] = {
        {"flipped byte", [](built &b) { b.bytes[b.bytes.size() - 2] ^= 1; }, bad_signature},
        {"other name", [](built &b) { b.definition["name"] = "x"; }, "Invalid definition of action file."},
        {"empty download", [](built &b) { b.bytes.clear(); }, bad_signature},
    };
    size_t statuses = 0;
    int n = 0;
    for (row &r : rows) {
        SCOPED_TRACE(r.what);
        built b = make_package({{"allow", "superuser"}}, "#!/bin/sh\n");
        r.change(b);
        const std::string stream = "b" + std::to_string(++n);
        EXPECT_THROW(c->action_packet(nullptr, exec_request(b.definition, {}), stream),
                     jox::control_rpc::rpc_request_failure);
        qel_jox::control_rpc::action_downloaded(stream, mirn::netbuf::from_string(b.bytes));
        ASSERT_TRUE(c->wait_statuses(++statuses));
        EXPECT_EQ(c->status(statuses - 1), (jox::string_map{{"error", r.error}}));
        EXPECT_EQ(action::pending_count(), 0u);
        EXPECT_FALSE(fs::exists(cache_file(b.definition)));
    }
    EXPECT_TRUE(folders(install + "/actions").empty());
    EXPECT_EQ(count_of("<status>failed</status>"), 3);
}

TEST_F(ActionTest, PlatformAndAlternates)
{
    built b = make_package({}, "#!/bin/sh\n");
    write(cache_file(b.definition), b.bytes);
    jox::string_map other = b.definition;
    other["platform"] = "win";
    other["name"] = "windows";
    const std::map<std::string, jox::string_map> alternates{{"mac", b.definition}};
    EXPECT_EQ(reply_of(c->action_packet(nullptr, exec_request(other, {}, &alternates), "a1")),
              (jox::string_map{{"status", "Running ..."}}));
    ASSERT_TRUE(destructions::wait(1));
    EXPECT_EQ(reply_of(c->action_packet(nullptr, exec_request(other, {}), "a2")),
              (jox::string_map{{"error", "Invalid action platform."}}));
    ASSERT_TRUE(destructions::wait(2));
    EXPECT_EQ(count_of("<action>windows</action>"), 1);
    EXPECT_EQ(count_of("<status>waiting</status>"), 2);
    EXPECT_EQ(count_of("<status>failed</status><text>Invalid action platform.</text>"), 1);
}

TEST_F(ActionTest, SilentOrDetachedProgramIsKilledAndReportedAsKilled)
{
    action::g_silence_override_s = 1;
    const char *scripts[] = {"#!/bin/sh\nexec sleep 30\n", "#!/bin/sh\nexec >&-\nexec sleep 30\n"};
    int n = 0;
    for (const char *script : scripts) {
        SCOPED_TRACE(script);
        built b = make_package({{"name", "quiet" + std::to_string(n)}}, script);
        write(cache_file(b.definition), b.bytes);
        c->action_packet(nullptr, exec_request(b.definition, {}), "q" + std::to_string(n));
        ++n;
        ASSERT_TRUE(c->wait_statuses(size_t(2 * n)));
        EXPECT_EQ(c->status(size_t(2 * n - 1)).at("exitcode"), "-9");
    }
    EXPECT_TRUE(destructions::wait(2));
}

TEST_F(ActionTest, PendingActionsExpireAndStayBoundedPerConnection)
{
    action::g_now_ms = &fake_now;
    built b = make_package({{"allow", "superuser"}}, "#!/bin/sh\n");
    for (int i = 0; i < 65; ++i)
        EXPECT_THROW(c->action_packet(nullptr, exec_request(b.definition, {}), "p" + std::to_string(i)),
                     jox::control_rpc::rpc_request_failure);
    EXPECT_EQ(action::pending_count(), 64u);
    ASSERT_TRUE(c->wait_statuses(1));
    std::string stream;
    EXPECT_EQ(c->status(0, &stream), (jox::string_map{{"error", "Action canceled."}}));
    EXPECT_EQ(stream, "p0");
    // The same stream again replaces its request silently.
    EXPECT_THROW(c->action_packet(nullptr, exec_request(b.definition, {}), "p64"),
                 jox::control_rpc::rpc_request_failure);
    EXPECT_EQ(c->statuses(), 1u);
    g_clock += action::g_pending_timeout_ms.load();
    qel_jox::control_rpc::action_continue("p5");
    EXPECT_EQ(action::pending_count(), 0u);
    EXPECT_EQ(c->statuses(), 65u);
    // Nothing pending: a cancel sends nothing.
    qel_jox::control_rpc::action_cancel("p5");
    EXPECT_EQ(c->statuses(), 65u);
}

} // namespace
} // namespace ondurix_test
