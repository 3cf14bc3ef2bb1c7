// The "sysinfo" plug-in back to back: the start packets, the report and log
// exchange in both protocols, the peer's faults that end one message, and
// both tracking schemes on a clock the test steps.
#include "back_to_back.h"

#include <qel_light/plugins/builtin_plugins.h>
#include <qel_light/plugins/sysinfo/sysinfo_collector.h>
#include <qel_light/plugins/sysinfo/sysinfo_messages.h>
#include <qel_light/plugins/sysinfo/sysinfo_plugin.h>
#include <qel_light/plugins/sysinfo/system_report.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/platform.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iostream>

namespace {

using builtin_test::eventually;
using builtin_test::read_all;
using mirn::netbuf;
using qeljson::element;
namespace msg = plugin_sysinfo::msg;

std::string mkdirs(const std::string &path)
{
    for (size_t i = 1; i <= path.size(); ++i)
        if (i == path.size() || path[i] == '/')
            ::mkdir(path.substr(0, i).c_str(), 0755);
    return path;
}

void copy_file(const std::string &from, const std::string &to)
{
    std::ofstream(to, std::ios::binary) << read_all(from);
}

// The tools under the system root: system_profiler and open, with the
// whole-report fixtures.
void install_tools()
{
    builtin_test::start_layer();
    const std::string root = mirn::system_root();
    mkdirs(root + "/usr/sbin");
    mkdirs(root + "/usr/bin");
    mkdirs(root + "/fake");
    mkdirs(root + "/var/log");
    mkdirs(root + "/fixtures/system_profiler");
    ::unlink((root + "/usr/sbin/system_profiler").c_str());
    ::unlink((root + "/usr/bin/open").c_str());
    ASSERT_EQ(::symlink(FAKE_SYSTEM_PROFILER, (root + "/usr/sbin/system_profiler").c_str()), 0);
    ASSERT_EQ(::symlink(FAKE_OPEN, (root + "/usr/bin/open").c_str()), 0);
    for (const char *f : {"mini.xml", "mini.txt"})
        copy_file(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/" + f, root + "/fixtures/system_profiler/" + f);
}

netbuf gzip(const std::string &bytes)
{
    netbuf out;
    mirn::zlib_compress z(true);
    z.push(out, bytes.data(), (unsigned long)bytes.size());
    z.finish(out);
    return out;
}

// A clock whose timers the test completes.
class step_clock final : public qel_sysinfo::clock {
public:
    mirn::fut<int> after(int64_t, int64_t &id) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        id = ++m_next;
        m_timers.emplace_back(id, mirn::fut<int>());
        return m_timers.back().second;
    }
    int64_t repeat(int64_t ms, const mirn::executor &e, const mirn::runnable &r) override
    {
        std::lock_guard<std::mutex> l(m_lock);
        m_tasks[++m_next] = {ms, e, std::make_shared<mirn::runnable>(r)};
        return m_next;
    }
    void cancel(int64_t id) override
    {
        mirn::fut<int> timer;
        {
            std::lock_guard<std::mutex> l(m_lock);
            auto it = m_tasks.find(id);
            if (it != m_tasks.end()) {
                it->second.r->delete_only();
                m_tasks.erase(it);
            }
            for (auto t = m_timers.begin(); t != m_timers.end(); ++t)
                if (t->first == id) {
                    timer = t->second;
                    m_timers.erase(t);
                    break;
                }
        }
        if (timer.pending())
            timer.set_exception(mirn::exception("cancelled"));
    }
    // Timers still waiting.
    size_t timers()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_timers.size();
    }
    ~step_clock() override
    {
        for (auto &t : m_tasks)
            t.second.r->delete_only();
    }
    // Completes every pending timer.
    void expire()
    {
        std::vector<mirn::fut<int>> due;
        {
            std::lock_guard<std::mutex> l(m_lock);
            for (auto &t : m_timers)
                due.push_back(t.second);
            m_timers.clear();
        }
        for (auto &f : due)
            f.set(1);
    }
    size_t tasks()
    {
        std::lock_guard<std::mutex> l(m_lock);
        return m_tasks.size();
    }
    void fire()
    {
        std::vector<std::pair<mirn::executor, std::shared_ptr<mirn::runnable>>> due;
        {
            std::lock_guard<std::mutex> l(m_lock);
            for (auto &t : m_tasks)
                due.emplace_back(t.second.e, t.second.r);
        }
        for (auto &[e, r] : due)
            e.post(mirn::runnable::make([r] { r->run(r->data); }));
    }

private:
    struct task {
        int64_t ms;
        mirn::executor e;
        std::shared_ptr<mirn::runnable> r;
    };
    std::mutex m_lock;
    int64_t m_next = 0;
    std::vector<std::pair<int64_t, mirn::fut<int>>> m_timers;
    std::map<int64_t, task> m_tasks;
};

class SysinfoPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        install_tools();
        // Each test its own session nodes and folder: the state tree is the process's.
        static int serial = 0;
        m_name = "sysinfo" + std::to_string(++serial);
        m_instance = mkdirs(mirn::system_root() + "/instance-" + m_name);
        for (const char *f : {"/fake/system_profiler.args", "/var/log/open.args"})
            ::unlink((mirn::system_root() + f).c_str());
        m_log = mirn::system_root() + "/error.log";
        mirn::errlog::set_log_file(m_log);
        qel_sysinfo::set_tracking_clock(m_clock);
        m_pair = std::make_unique<builtin_test::back_to_back>(&plugin_sysinfo::make_session, m_name, m_instance);
        // The raw sends reach the other side as the session host routes them.
        m_pair->client.on_send_raw = [this](const std::string &b) { return route_raw(false, b); };
        m_pair->desk.on_send_raw = [this](const std::string &b) { return route_raw(true, b); };
    }
    void TearDown() override
    {
        if (HasFailure()) {
            mirn::errlog::wait_for_flush();
            std::cerr << "error log:\n" << read_all(m_log);
        }
        m_pair->close();
        m_pair.reset();
        qel_sysinfo::set_tracking_clock(nullptr);
        // Seams a test may leave set when it stops early.
        plugin_sysinfo::set_temp_suffix("");
        xstd::set_config_string_ex(xstd::system, plugin_sysinfo::inflate_max_key, "", xstd::memory);
    }

    int32_t route_raw(bool to_client, const std::string &bytes)
    {
        {
            std::lock_guard<std::mutex> l(m_raw_lock);
            (to_client ? m_raw_to_client : m_raw_to_desk).push_back(bytes);
        }
        netbuf b = netbuf::from_string(bytes);
        if (bytes.rfind("remote_info", 0) == 0 || bytes.rfind("remote_inf_", 0) == 0) {
            mirn_packet<std::string>::push(b, std::string("init"));
        } else {
            try {
                if (msg::pop_word(b) != "remote_info")
                    return 0;
            } catch (...) {
                return 0;
            }
        }
        ++m_raw_in_flight;
        m_raw.post([this, to_client, b]() mutable {
            if (auto s = m_pair->sink(to_client))
                s->command(b.get_ptr());
            --m_raw_in_flight;
        });
        return 0;
    }
    std::vector<std::string> raw_to(bool client)
    {
        std::lock_guard<std::mutex> l(m_raw_lock);
        return client ? m_raw_to_client : m_raw_to_desk;
    }

    // Levels of each side's peer, and the channel linked.
    void link(int32_t client_sees, int32_t desk_sees)
    {
        if (client_sees)
            m_pair->client_plugin()->set_remote_version(client_sees);
        if (desk_sees)
            m_pair->desk_plugin()->set_remote_version(desk_sees);
        m_pair->link_sockets();
        // Both start packets are out: the summaries (current protocol) and
        // the texts.
        const bool compat_client = client_sees < 10, compat_desk = desk_sees < 10;
        ASSERT_TRUE(eventually([&] {
            return raw_to(true).size() == 1 && raw_to(false).size() == 1 &&
                   (compat_client || text(false, "simple.host") != "<none>") &&
                   (compat_desk || text(true, "simple.host") != "<none>");
        }));
        ASSERT_TRUE(quiet());
    }
    plugin::state node(bool client)
    {
        return plugin::state((client ? m_pair->client : m_pair->desk).get_state(xapi_in<std::string>::from(&k_node)));
    }
    std::string text(bool client, const std::string &key)
    {
        std::string v = "<none>";
        node(client).state_get(key, v);
        return v;
    }
    element value(bool client, const std::string &key)
    {
        element e;
        node(client).state_get(key, e);
        return e;
    }
    element invoke(bool client, const std::string &name, const element &arg)
    {
        return node(client).state_callback_invoke(name, arg).sync(10000, true);
    }
    element str(const std::string &s)
    {
        element e;
        e.make_string() = s;
        return e;
    }
    element num(long long n)
    {
        element e;
        e.make_number() = n;
        return e;
    }
    bool quiet()
    {
        return m_pair->drained() && eventually([&] { return m_raw_in_flight.load() == 0; });
    }
    // Words read off the front of what one side sent on the channel.
    std::vector<std::string> sent_words(bool client, size_t words)
    {
        std::vector<std::string> out;
        for (const std::string &bytes : (client ? m_pair->client_out : m_pair->desk_out).sent()) {
            netbuf b = netbuf::from_string(bytes);
            std::string line;
            for (size_t i = 0; i < words; ++i) {
                try {
                    line += (i ? " " : "") + msg::pop_word(b);
                } catch (...) {
                    break;
                }
            }
            out.push_back(line);
        }
        return out;
    }
    // The peer (the desk's channel) sends bytes of its own to the client.
    void peer_sends(const netbuf &b) { m_pair->desk_out.send(xapi_in<netbuf>::from(&b)); }

    static inline const std::string k_node = "sysinfo";
    std::string m_name, m_instance, m_log;
    std::shared_ptr<step_clock> m_clock = std::make_shared<step_clock>();
    std::unique_ptr<builtin_test::back_to_back> m_pair;
    mirn::queued_executor m_raw{mirn::scheduler_pool()};
    std::atomic<int> m_raw_in_flight{0};
    std::mutex m_raw_lock;
    std::vector<std::string> m_raw_to_client, m_raw_to_desk;
};

TEST_F(SysinfoPlugin, RegistrationValues)
{
    EXPECT_EQ(m_pair->client_plugin()->start(), 11);
    EXPECT_EQ(m_pair->client_plugin()->version(), 2);
    struct row {
        int32_t level;
        bool accepted;
    } rows[] = {{9, false}, {10, true}, {11, true}, {0, false}, {12, true}};
    for (const auto &r : rows) {
        EXPECT_EQ(m_pair->client_plugin()->set_remote_version(r.level) != 0, r.accepted) << r.level;
        long long published = -1;
        node(true).state_get("remote_version", published);
        EXPECT_EQ(published, r.level);
    }
    int32_t size = 0;
    EXPECT_NE(plugin_sysinfo::info_packet(&size), nullptr);
    EXPECT_EQ(size, 330);
}

TEST_F(SysinfoPlugin, CurrentProtocolSendsTheSummaryAndThenTheText)
{
    m_pair->desk.state().state_set("platform_info", qeljson::elementencode({{"a", "1"}, {"b", "x y"}}));
    link(11, 11);
    std::string host, domain;
    xstd::get_hostname(host, domain);
    ASSERT_TRUE(eventually([&] { return text(true, "simple.host") == host && text(false, "simple.host") == host; }));
    EXPECT_EQ(text(true, "simple.os.version"), "10.15.7");
    EXPECT_EQ(value(true, "compatibility_mode").kind(), qeljson::element_kind::number) ;
    EXPECT_EQ(*value(true, "compatibility_mode").number_value(), 0);
    ASSERT_TRUE(eventually([&] { return raw_to(true).size() == 1; }));
    EXPECT_EQ(raw_to(true)[0], "remote_info : a=1&b=x+y");
    ASSERT_TRUE(eventually([&] { return value(true, "compatibility.simple").object_value() != nullptr; }));
    EXPECT_EQ(text(true, "compatibility.simple.b"), "x y");
    EXPECT_EQ(sent_words(false, 2), (std::vector<std::string>{"report simple"}));
    EXPECT_EQ(plugin_sysinfo::peer_host(&m_pair->client), host);
}

TEST_F(SysinfoPlugin, LevelZeroRunsInCompatibilityMode)
{
    link(0, 0);
    ASSERT_TRUE(eventually([&] { return raw_to(true).size() == 1 && raw_to(false).size() == 1; }));
    EXPECT_EQ(*value(true, "compatibility_mode").number_value(), 1);
    EXPECT_TRUE(m_pair->client_out.sent().empty()) << "no summary in compatibility mode";
    EXPECT_EQ(raw_to(false)[0], "remote_info : ");
    // No "tracking" callback is offered.
    EXPECT_THROW(invoke(true, "tracking", str("enable")), mirn::exception);
    // A legacy text without a space stores nothing.
    netbuf bare = netbuf::from_string("remote_info");
    mirn_packet<std::string>::push(bare, std::string("init"));
    m_pair->sink(true)->command(bare.get_ptr());
    EXPECT_EQ(value(true, "simple").kind(), qeljson::element_kind::null);
}

TEST_F(SysinfoPlugin, CurrentReportIsWrittenOpenedAndFollowsItsStatuses)
{
    link(11, 11);
    EXPECT_EQ(*invoke(true, "detailed_report", element()).number_value(), 1);
    // "received" once the report is handled, then the statuses that follow
    // it: "done" and "delete", which is stored as "done".
    ASSERT_TRUE(eventually([&] {
        return text(true, "remote.1.status") == "done" && text(true, "remote.1.type") == "mac" &&
               !read_all(mirn::system_root() + "/var/log/open.args").empty();
    })) << text(true, "remote.1.status");
    const std::string path = m_instance + "/remote_info.spx";
    EXPECT_EQ(read_all(path), read_all(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/mini.xml"));
    EXPECT_EQ(text(true, "remote.1.type"), "mac");
    EXPECT_EQ(read_all(mirn::system_root() + "/fake/system_profiler.args"), "-detailLevel\tmini\t-xml\n");
    EXPECT_EQ(read_all(mirn::system_root() + "/var/log/open.args"), "--\n" + path + "\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
    // The status sequence the answering side sent.
    std::vector<std::string> statuses;
    for (const std::string &bytes : m_pair->desk_out.sent()) {
        netbuf b = netbuf::from_string(bytes);
        if (msg::pop_word(b) == "report" && msg::pop_word(b) == "status")
            statuses.push_back(msg::pop_status(b).status);
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"start", "done", "delete"}));
    EXPECT_EQ(*invoke(true, "detailed_report", element()).number_value(), 2);
}

TEST_F(SysinfoPlugin, LegacyReportIsTextWithCrLf)
{
    link(0, 0);
    EXPECT_EQ(*invoke(true, "detailed_report", element()).number_value(), 1);
    ASSERT_TRUE(eventually([&] { return text(true, "remote.1.status") == "done"; }));
    ASSERT_TRUE(eventually([&] { return text(true, "remote.1.type") == "win32"; }));
    std::string expected = read_all(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/mini.txt");
    replace_all(expected, "\n", "\r\n");
    EXPECT_EQ(read_all(m_instance + "/remote_info.txt"), expected);
    EXPECT_EQ(read_all(mirn::system_root() + "/fake/system_profiler.args"), "-detailLevel\tmini\n");
}

TEST_F(SysinfoPlugin, FailedToolSendsFaledAndNoFile)
{
    std::ofstream(mirn::system_root() + "/fake/system_profiler.empty") << "";
    link(11, 11);
    invoke(true, "detailed_report", element());
    ASSERT_TRUE(eventually([&] { return text(false, "local.1.status") == "delete"; }));
    ASSERT_TRUE(eventually([&] { return text(true, "remote.1.type") == "mac"; }));
    EXPECT_EQ(::access((m_instance + "/remote_info.spx").c_str(), F_OK), -1) << "an empty report is not written";
    ::unlink((mirn::system_root() + "/fake/system_profiler.empty").c_str());
}

TEST(SysinfoReport, ExtensionFromThisPlatformAndTheSendersType)
{
    struct row {
        const char *local, *type, *extension;
    } rows[] = {
        {"win", "win32", ".nfo"}, {"windows", "mac", ".txt"}, {"mac", "mac", ".spx"},
        {"mac", "win32", ".txt"}, {"macos", "mac", ".spx"},   {"linux", "mac", ".txt"},
    };
    for (const auto &r : rows)
        EXPECT_EQ(qel_system_report::report_extension(r.local, r.type), r.extension) << r.local << " " << r.type;
}

TEST_F(SysinfoPlugin, SilentToolIsCutAfterTheWait)
{
    qel_system_report::set_report_wait(1);
    std::ofstream(mirn::system_root() + "/fake/system_profiler.hang") << "";
    const auto started = std::chrono::steady_clock::now();
    const mirn::netbuf report = qel_system_report::get_system_report("mac")->generate();
    const auto took = std::chrono::steady_clock::now() - started;
    ::unlink((mirn::system_root() + "/fake/system_profiler.hang").c_str());
    qel_system_report::set_report_wait(60);
    EXPECT_EQ(report.size(), 0) << "a silent tool gives an empty report";
    EXPECT_LT(took, std::chrono::seconds(10)) << "cut after the wait, not at the tool's 20 s";
}

TEST_F(SysinfoPlugin, LogGoesWholeWithCrLfLines)
{
    link(11, 11);
    mirn::errlog("sysinfo test").log(0, "a line of the log");
    invoke(true, "remote_log", element());
    ASSERT_TRUE(eventually([&] { return text(true, "log") == "received"; }));
    const std::string got = read_all(m_instance + "/remote_log.txt");
    EXPECT_NE(got.find("a line of the log\r\n"), std::string::npos);
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.substr(got.size() - 2), "\r\n");
    EXPECT_EQ(got.find("\n\n"), std::string::npos);
    // Asking again deletes the mark first.
    node(true).state_set("log", std::string("stale"));
    invoke(true, "remote_log", element());
    ASSERT_TRUE(eventually([&] { return text(true, "log") == "received"; }));
}

TEST_F(SysinfoPlugin, ALogFileNobodyAskedForIsDropped)
{
    link(11, 11);
    ASSERT_TRUE(quiet());
    const std::string log_path = m_instance + "/remote_log.txt";
    // Messages are handled in order: once the marker after a push is in,
    // the push has been handled.
    int seq = 0;
    const auto push_log = [&](const std::string &text_of_log) {
        peer_sends(msg::log_file(gzip(text_of_log)));
        element marker;
        marker["seq"].make_string() = std::to_string(++seq);
        peer_sends(msg::tracking_data(7, marker));
        return eventually([&] { return text(true, "tracking_data.seq") == std::to_string(seq); });
    };
    // Before any request of ours: neither written nor marked.
    ASSERT_TRUE(push_log("pushed by the peer\r\n"));
    EXPECT_EQ(text(true, "log"), "<none>");
    EXPECT_EQ(read_all(log_path), "");
    // The answer to our request is taken, once.
    invoke(true, "remote_log", element());
    ASSERT_TRUE(eventually([&] { return text(true, "log") == "received"; }));
    const std::string answered = read_all(log_path);
    EXPECT_EQ(answered.find("pushed by the peer"), std::string::npos);
    node(true).state_del("log");
    ASSERT_TRUE(push_log("pushed again\r\n"));
    EXPECT_EQ(text(true, "log"), "<none>");
    EXPECT_EQ(read_all(log_path), answered);
}

TEST_F(SysinfoPlugin, PeerReportRequestsRunOneAtATime)
{
    link(11, 11);
    ASSERT_TRUE(quiet());
    const std::string hold = mirn::system_root() + "/fake/system_profiler.hold";
    const std::string args = mirn::system_root() + "/fake/system_profiler.args";
    std::ofstream(hold) << "";
    const int threads_before = builtin_test::thread_count();
    constexpr uint64_t burst = 40;
    for (uint64_t id = 1; id <= burst; ++id)
        peer_sends(msg::report_request(id, "mac"));
    element marker;
    marker["seq"].make_string() = "after the burst";
    peer_sends(msg::tracking_data(7, marker));
    ASSERT_TRUE(eventually([&] { return text(true, "tracking_data.seq") == "after the burst"; }));
    // Every request is handled; the first run's tool is held: the waiting
    // ones hold no thread.
    ASSERT_TRUE(eventually([&] { return !read_all(args).empty(); }));
    EXPECT_LT(builtin_test::thread_count() - threads_before, 10);
    ::unlink(hold.c_str());
    ASSERT_TRUE(eventually([&] {
        for (uint64_t id = 1; id <= burst; ++id)
            if (text(true, "local." + std::to_string(id) + ".status") != "delete")
                return false;
        return true;
    }, std::chrono::seconds(30)));
    // The run and the four that waited, one after the other; the rest were
    // answered at once as failed.
    const std::string calls = read_all(args);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 5) << calls;
    std::vector<std::string> order;
    std::map<uint64_t, std::vector<std::string>> by_id;
    for (const std::string &bytes : m_pair->client_out.sent()) {
        netbuf b = netbuf::from_string(bytes);
        if (msg::pop_word(b) != "report" || msg::pop_word(b) != "status")
            continue;
        const msg::status_fields f = msg::pop_status(b);
        by_id[f.id].push_back(f.status);
        if (f.status == "start" || f.status == "delete")
            order.push_back(f.status + " " + std::to_string(f.id));
    }
    for (uint64_t id = 1; id <= 5; ++id)
        EXPECT_EQ(by_id[id], (std::vector<std::string>{"start", "done", "delete"})) << id;
    for (uint64_t id = 6; id <= burst; ++id)
        EXPECT_EQ(by_id[id], (std::vector<std::string>{"faled", "delete"})) << id;
    // Never a second start before the run before it ended.
    std::string open;
    for (const std::string &step : order) {
        if (step.rfind("start ", 0) == 0) {
            EXPECT_EQ(open, "") << step;
            open = step.substr(6);
        } else if (step.substr(7) == open) {
            open.clear();
        }
    }
}

TEST_F(SysinfoPlugin, PeerFaultsEndThatMessageOnly)
{
    link(11, 11);
    ASSERT_TRUE(eventually([&] { return text(true, "simple.host") != "<none>"; }));
    invoke(true, "detailed_report", element()); // id 1 is asked for
    ASSERT_TRUE(eventually([&] { return text(false, "local.1.status") == "delete"; }));
    ASSERT_TRUE(quiet());
    // The administrator's bound, read for each message: 1 MiB.
    xstd::init_storage();
    xstd::set_config_string_ex(xstd::system, plugin_sysinfo::inflate_max_key, "1048576", xstd::memory);
    EXPECT_EQ(plugin_sysinfo::inflate_cap(), 1u << 20);
    element nested;
    nested.make_string() = "deep";
    for (int i = 0; i < 100; ++i) {
        element outer;
        outer["n"] = nested;
        nested = outer;
    }
    element huge;
    huge["host"].make_string() = std::string(2 << 20, 'h');
    netbuf truncated = netbuf::from_string(msg::report(1, gzip("x"), "mac").to_string().substr(3));
    struct row {
        const char *name;
        netbuf message;
        std::string key;
    } rows[] = {
        {"a status for an id never asked", msg::report_status(7, "done", 0, ""), "remote.7.status"},
        {"a report for an id never asked", msg::report(9, gzip("r"), "mac"), "remote.9.type"},
        {"a gzip bomb", msg::report(1, gzip(std::string(4 << 20, 'z')), "win"), "remote.1.type"},
        {"bad gzip", msg::report(1, netbuf::from_string("not gzip"), "win"), "remote.1.type"},
        {"a 2 MiB summary", msg::summary(huge), "simple.host"},
        {"nesting of 100", msg::summary(nested), "simple.n"},
        {"a malformed packet", truncated, "remote.1.type"},
        {"an unknown word", msg::tracking_switch("nonsense"), "tracking"},
    };
    const std::string host = text(true, "simple.host");
    int seq = 0;
    for (auto &r : rows) {
        const std::string before = value(true, r.key).to_javascript();
        peer_sends(r.message);
        // Messages are handled in order: once the marker after it is in,
        // the faulty one has been handled.
        element marker;
        marker["seq"].make_string() = std::to_string(++seq);
        peer_sends(msg::tracking_data(7, marker));
        ASSERT_TRUE(eventually([&] { return text(true, "tracking_data.seq") == std::to_string(seq); })) << r.name;
        EXPECT_EQ(value(true, r.key).to_javascript(), before) << r.name;
    }
    EXPECT_EQ(text(true, "simple.host"), host);
    EXPECT_EQ(text(true, "remote.1.type"), "mac") << "the bomb and bad gzip wrote no type";
    EXPECT_EQ(read_all(m_instance + "/remote_info.txt"), "") << "no file from the bomb";
    xstd::set_config_string_ex(xstd::system, plugin_sysinfo::inflate_max_key, "", xstd::memory);
    EXPECT_EQ(plugin_sysinfo::inflate_cap(), plugin_sysinfo::default_inflate_max);
}

// A link planted at the final or the temporary name of a received file
// leads nowhere: the final name's link is replaced by the file, and a taken
// temporary name refuses that report.
TEST_F(SysinfoPlugin, ReceivedFilesAreNeverWrittenThroughALinkAtTheirNames)
{
    link(11, 11);
    const std::string outside = mirn::system_root() + "/outside-" + m_name;
    const std::string final_name = m_instance + "/remote_info.spx";
    const std::string report = read_all(std::string(FAKE_SYSTEM_PROFILER_FIXTURES) + "/mini.xml");
    struct row {
        const char *what;
        std::string planted;
        bool lands;
    };
    const row rows[] = {
        {"a link at the final name", final_name, true},
        {"a link at the temporary name", m_instance + "/.remote_info.spx.fixed.tmp", false},
    };
    plugin_sysinfo::set_temp_suffix("fixed");
    for (const row &r : rows) {
        std::ofstream(outside, std::ios::trunc) << "outside";
        ::unlink(final_name.c_str());
        ::unlink(r.planted.c_str());
        ASSERT_EQ(::symlink(outside.c_str(), r.planted.c_str()), 0) << r.what;
        const long long id = *invoke(true, "detailed_report", element()).number_value();
        const std::string key = "remote." + std::to_string(id);
        // "done" follows the report on the channel: once it is in, the
        // report has been handled.
        ASSERT_TRUE(eventually([&] { return text(true, key + ".status") == "done"; })) << r.what;
        EXPECT_EQ(read_all(outside), "outside") << r.what;
        struct stat st{};
        ASSERT_EQ(::lstat(r.planted.c_str(), &st), 0) << r.what;
        if (r.lands) {
            EXPECT_TRUE(S_ISREG(st.st_mode)) << r.what;
            EXPECT_EQ(read_all(final_name), report) << r.what;
            EXPECT_EQ(text(true, key + ".type"), "mac") << r.what;
        } else {
            EXPECT_TRUE(S_ISLNK(st.st_mode)) << r.what;
            EXPECT_NE(::lstat(final_name.c_str(), &st), 0) << r.what;
            EXPECT_EQ(text(true, key + ".type"), "<none>") << r.what;
        }
    }
    plugin_sysinfo::set_temp_suffix("");
}

TEST_F(SysinfoPlugin, ShortStatusIsEscapedMarkup)
{
    link(11, 11);
    invoke(true, "detailed_report", element());
    peer_sends(msg::report_status(1, "short", 40, "<b>one</b>\ntwo & three"));
    // The status's keys are set one after the other: both are waited for.
    long long progress = 0;
    EXPECT_TRUE(eventually([&] {
        return text(true, "remote.1.short") != "<none>" && node(true).state_get("remote.1.progress", progress) &&
               progress == 40;
    })) << "progress " << progress;
    EXPECT_EQ(text(true, "remote.1.short"), "&lt;b&gt;one&lt;/b&gt;<br/>two &amp; three");
}

TEST_F(SysinfoPlugin, RequestsWithoutIdAndCancel)
{
    link(11, 11);
    ASSERT_TRUE(quiet());
    // "request" "report" without an id: the report of id 0.
    netbuf no_id;
    mirn_packet<std::string>::push(no_id, std::string("mac"));
    mirn_packet<std::string>::push(no_id, std::string("report"));
    mirn_packet<std::string>::push(no_id, std::string("request"));
    peer_sends(no_id);
    ASSERT_TRUE(eventually([&] { return text(true, "local.0.status") == "delete"; }));
    // The report's last packets may still be on their way after its status.
    ASSERT_TRUE(quiet());
    // A cancel with a string value sends nothing.
    const size_t before = m_pair->client_out.sent().size();
    invoke(true, "cancel", str("1"));
    invoke(true, "cancel", element());
    EXPECT_EQ(m_pair->client_out.sent().size(), before);
    invoke(true, "cancel", num(1));
    ASSERT_TRUE(quiet());
    EXPECT_EQ(sent_words(true, 2).back(), "report stop");
}

TEST_F(SysinfoPlugin, PollTrackingAsksEachLevelAfterItsPeriodAndReply)
{
    link(11, 11);
    ASSERT_TRUE(quiet());
    const size_t start = m_pair->client_out.sent().size();
    invoke(true, "tracking", str("enable"));
    EXPECT_EQ(text(true, "tracking.status"), "true");
    ASSERT_TRUE(quiet());
    auto asked = [&] {
        std::vector<std::string> out;
        auto all = sent_words(true, 3);
        for (size_t i = start; i < all.size(); ++i)
            out.push_back(all[i]);
        return out;
    };
    EXPECT_EQ(asked(), (std::vector<std::string>{"request info low", "request info medium", "request info high"}));
    ASSERT_TRUE(eventually([&] {
        return value(true, "tracking_data.high").object_value() && value(true, "tracking_data.medium").object_value() &&
               value(true, "tracking_data.low").object_value();
    }));
    EXPECT_NE(value(true, "tracking_data.high").c_get("cpu_usage"), nullptr);
    EXPECT_NE(value(true, "tracking_data.low").c_get("uptime"), nullptr);
    EXPECT_EQ(asked().size(), 3u) << "nothing more before the periods end";
    m_clock->expire();
    ASSERT_TRUE(eventually([&] { return asked().size() == 6; }));
    // Two enables in a row: exactly one loop per level.
    invoke(true, "tracking", str("enable"));
    invoke(true, "tracking", str("enable"));
    ASSERT_TRUE(quiet());
    const size_t after_enables = asked().size();
    m_clock->expire();
    ASSERT_TRUE(eventually([&] { return asked().size() == after_enables + 3; }));
    ASSERT_TRUE(quiet());
    // "disable" sends nothing; the loops end.
    invoke(true, "tracking", str("disable"));
    EXPECT_EQ(text(true, "tracking.status"), "false");
    ASSERT_TRUE(quiet());
    const size_t after_disable = asked().size();
    m_clock->expire();
    ASSERT_TRUE(quiet());
    EXPECT_EQ(asked().size(), after_disable);
}

TEST_F(SysinfoPlugin, PushTrackingAtLevelTen)
{
    link(10, 11);
    ASSERT_TRUE(quiet());
    const size_t start = m_pair->client_out.sent().size();
    invoke(true, "tracking", str("enable"));
    ASSERT_TRUE(eventually([&] { return m_clock->tasks() == 3; }));
    m_clock->fire();
    ASSERT_TRUE(eventually([&] {
        return value(true, "tracking_data.high").object_value() && value(true, "tracking_data.medium").object_value() &&
               value(true, "tracking_data.low").object_value();
    }));
    EXPECT_EQ(*value(true, "tracking_data.high").c_get("cpu_usage")->number_value(), 0) << "the sample was cleared";
    invoke(true, "tracking", str("disable"));
    ASSERT_TRUE(eventually([&] { return m_clock->tasks() == 0; }));
    invoke(true, "tracking", num(3));
    ASSERT_TRUE(quiet());
    auto all = sent_words(true, 2);
    EXPECT_EQ(std::vector<std::string>(all.begin() + long(start), all.end()),
              (std::vector<std::string>{"tracking request", "tracking stop", "tracking "}));
    // Group 7 lands on "tracking_data" itself.
    element seven;
    seven["g"].make_string() = "seven";
    peer_sends(msg::tracking_data(7, seven));
    ASSERT_TRUE(eventually([&] { return text(true, "tracking_data.g") == "seven"; }));
}

TEST_F(SysinfoPlugin, ClosedEndsTrackingAndCountersReturn)
{
    const int32_t sockets = plugin_sysinfo::g_sysinfo_socket_count.load();
    link(11, 11);
    invoke(true, "tracking", str("enable"));
    ASSERT_TRUE(quiet());
    ASSERT_EQ(m_clock->timers(), 3u);
    m_pair->close();
    EXPECT_EQ(text(true, "tracking.status"), "false");
    // The loops' waits end at the close, not at their periods.
    EXPECT_EQ(m_clock->timers(), 0u);
    m_pair.reset();
    EXPECT_TRUE(eventually([&] {
        return plugin_sysinfo::g_sysinfo_socket_count.load() == sockets &&
               plugin_sysinfo::g_sysinfo_session_count.load() == 0;
    })) << plugin_sysinfo::g_sysinfo_socket_count.load() << " " << plugin_sysinfo::g_sysinfo_session_count.load();
    m_pair = std::make_unique<builtin_test::back_to_back>(&plugin_sysinfo::make_session, m_name + "b", m_instance);
}

} // namespace
