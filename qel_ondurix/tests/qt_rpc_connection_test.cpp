// The notification bridge and its owner: binding slots by name, in-order
// delivery on the main thread from a pool thread, the release of the last
// reference off the main thread, the owner's destruction, the programs
// filter's "custom" and the ping executor.
#include "qt_app.h"
#include "rpc_test_support.h"

#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <QtUtils/qtutils_translation_recorder.h>
#include <QtUtils/qtutils_translator.h>

#include <net/net_test_support.h>
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <QMetaType>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

using mirn::netbuf;
using string_map = std::map<std::string, std::string>;
using map_list = std::vector<string_map>;

std::mutex g_warnings_mutex;
std::vector<std::string> g_warnings;

void collect_warnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg) {
        std::lock_guard<std::mutex> l(g_warnings_mutex);
        g_warnings.push_back(text.toStdString());
    }
}

class receiver : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> got;
    std::vector<bool> on_main;

public Q_SLOTS:
    void on_rpc_broken() { note("broken"); }
    void on_rpc_login(bool status) { note(std::string("login ") + (status ? "true" : "false")); }
    void on_rpc_protocol_ok(const std::string &id, const std::string &conf, const std::string &addr)
    {
        note("protocol_ok " + id + " " + conf + " " + addr);
    }
    void on_rpc_update_srv_list2(const std::vector<std::map<std::string, std::string>> &info)
    {
        note("update_srv_list2 " + std::to_string(info.size()) + " " + info.at(0).at("name"));
    }
    void on_rpc_download_status(const std::string &file, const std::string &status, const std::string &,
                                qulonglong len)
    {
        note("download_status " + file + " " + status + " " + std::to_string(len));
    }
    void on_rpc_has_access(bool has, const std::set<std::string> &tc)
    {
        note(std::string("has_access ") + (has ? "1 " : "0 ") + *tc.begin());
    }
    void on_something() { note("something"); }
    void on_rpc_nothing() { note("nothing"); }

private:
    void note(const std::string &what)
    {
        got.push_back(what);
        on_main.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
    }
};

class QtRpcConnection : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        ondurix_test::qt_app();
        qel_jox::register_rpc_meta_types();
        std::lock_guard<std::mutex> l(g_warnings_mutex);
        g_warnings.clear();
        previous = qInstallMessageHandler(collect_warnings);
    }
    void TearDown() override
    {
        // Bridges released at the end of a test go on the main thread's
        // next turn; none is left for the next test to count.
        EXPECT_TRUE(ondurix_test::run_until([] { return qel_jox::g_qt_rpc_connection_notify_counter == 0; }));
        qInstallMessageHandler(previous);
    }
    std::vector<std::string> warnings()
    {
        std::lock_guard<std::mutex> l(g_warnings_mutex);
        return g_warnings;
    }
    QtMessageHandler previous = nullptr;
};

// Every notification the receiver has a slot for, from one pool thread.
void notify_all(qel_jox::control_rpc_notification &n)
{
    n.broken();
    n.login(true);
    n.protocol_ok("G1", "grid one", "relay:443");
    n.update_srv_list2({{{"name", "mac1"}}}, 5, 9);
    n.download_status("prog.zip", "data", "100", 1ull << 40);
    n.has_access(true, {"tc"});
    n.login(false);
}

TEST_F(QtRpcConnection, SlotsBindByNameAndRunInOrderOnTheMainThread)
{
    receiver r;
    {
        qel_jox::qt_rpc_connection owner;
        owner.connect_rpc_signals(&r);
        const std::vector<std::string> want_warnings = {
            "QMetaObject::connectSlotsByName: No matching signal for on_something()",
            "QMetaObject::connectSlotsByName: No matching signal for on_rpc_nothing()"};
        EXPECT_EQ(warnings(), want_warnings);
        mirn::refc_obj<qel_jox::qt_rpc_connection_notify> bridge = owner.bridge;
        std::thread pool([bridge] { notify_all(*bridge.get()); });
        pool.join();
        ASSERT_TRUE(ondurix_test::run_until([&] { return r.got.size() >= 7; }));
    }
    const std::vector<std::string> want = {"broken",
                                           "login true",
                                           "protocol_ok G1 grid one relay:443",
                                           "update_srv_list2 1 mac1",
                                           "download_status prog.zip data 1099511627776",
                                           "has_access 1 tc",
                                           "login false"};
    EXPECT_EQ(r.got, want);
    EXPECT_EQ(r.on_main, std::vector<bool>(7, true));
}

TEST_F(QtRpcConnection, BindingTwiceDeliversTwice)
{
    receiver r;
    qel_jox::qt_rpc_connection owner;
    owner.connect_rpc_signals(&r);
    owner.connect_rpc_signals(&r);
    mirn::refc_obj<qel_jox::qt_rpc_connection_notify> bridge = owner.bridge;
    std::thread pool([bridge] { bridge->pong(); bridge->broken(); });
    pool.join();
    ASSERT_TRUE(ondurix_test::run_until([&] { return r.got.size() >= 2; }));
    ondurix_test::run_until([] { return false; }, 50);
    EXPECT_EQ(r.got, (std::vector<std::string>{"broken", "broken"}));
}

TEST_F(QtRpcConnection, LastReleaseOnAPoolThreadDeletesTheBridgeOnTheMainThread)
{
    receiver r;
    const int32_t before = qel_jox::g_qt_rpc_connection_notify_counter;
    {
        auto owner = std::make_unique<qel_jox::qt_rpc_connection>();
        owner->connect_rpc_signals(&r);
        mirn::refc_obj<qel_jox::qt_rpc_connection_notify> last = owner->bridge;
        owner.reset();
        std::thread pool([held = std::move(last)]() mutable {
            held->broken();
            held.reset();
        });
        pool.join();
    }
    // Released, but not deleted on the releasing thread: the main thread's
    // event loop does it.
    EXPECT_EQ(qel_jox::g_qt_rpc_connection_notify_counter, before + 1);
    ASSERT_TRUE(ondurix_test::run_until([&] { return qel_jox::g_qt_rpc_connection_notify_counter == before; }));
    // The notification made before the release still arrived, once.
    EXPECT_EQ(r.got, std::vector<std::string>{"broken"});
}

TEST_F(QtRpcConnection, OwnerDestructionStopsNotificationsThenTheConnection)
{
    ondurix_test::fake_clock::cancel_all();
    const auto saved = jox::mux_transport_sink::g_clock;
    jox::mux_transport_sink::g_clock = {&ondurix_test::fake_clock::schedule, &ondurix_test::fake_clock::cancel};
    mirn::refc_obj<ondurix_test::wire_rpc> rpc(new ondurix_test::wire_rpc);
    rpc->channel = 4;
    {
        qel_jox::qt_rpc_connection owner;
        owner.rpc = rpc;
    }
    EXPECT_EQ(rpc->cleared, 1);
    ASSERT_EQ(rpc->frames.size(), 1u);
    netbuf stop;
    mirn_packet<std::string>::push(stop, std::string("stop_connection"));
    EXPECT_EQ(rpc->frames[0], mirn::packetize(stop).to_string());
    ondurix_test::fake_clock::advance(2999);
    EXPECT_EQ(rpc->disconnects, 0);
    ondurix_test::fake_clock::advance(1);
    EXPECT_EQ(rpc->disconnects, 1);
    jox::mux_transport_sink::g_clock = saved;
}

TEST_F(QtRpcConnection, ProgramsListFilterTakesCustomizationFile)
{
    const std::string dir = mirn_test::make_temp_dir("custom");
    ASSERT_FALSE(dir.empty());
    jox_utils::set_path_install(dir);
    struct row {
        const char *name;
        const char *file; // null: no file
        const string_map *filter;
        const char *custom; // null: no "custom" sent
    };
    const string_map given = {{"custom", "given"}};
    const string_map empty_custom = {{"custom", ""}};
    const row rows[] = {
        {"file, no filter", "corp-7", nullptr, "corp-7"},
        {"no file", nullptr, nullptr, nullptr},
        {"empty file", "", nullptr, nullptr},
        {"filter has custom", "corp-7", &given, "given"},
        {"filter has empty custom", "corp-7", &empty_custom, nullptr},
    };
    for (const row &r : rows) {
        std::remove((dir + "/customization.txt").c_str());
        if (r.file)
            std::ofstream(dir + "/customization.txt") << r.file;
        mirn::refc_obj<ondurix_test::wire_rpc> rpc(new ondurix_test::wire_rpc);
        rpc->channel = 4;
        qel_jox::qt_rpc_connection owner;
        owner.rpc = rpc;
        owner.co_programs_list("QelLight", r.filter);
        ASSERT_EQ(rpc->frames.size(), 1u) << r.name;
        netbuf p = netbuf::from_string(rpc->frames[0].substr(4));
        std::string command, tag;
        string_map options;
        mirn_packet<std::string>::pop(p, command);
        mirn_packet<string_map>::pop(p, options);
        mirn_packet<std::string>::pop(p, tag);
        EXPECT_EQ(command, "programs_list_2");
        EXPECT_EQ(tag, "") << r.name;
        EXPECT_EQ(options.count("custom") ? options["custom"].c_str() : "(none)",
                  std::string(r.custom ? r.custom : "(none)"))
            << r.name;
        owner.rpc = {};
    }
    jox_utils::set_path_install("");
    mirn_test::remove_temp_dir(dir);
}

TEST_F(QtRpcConnection, PingExecutorRunsOnTheMainThreadAndMetaTypesAreKnown)
{
    qel_jox::qt_rpc_connection owner;
    mirn::executor e = owner.bridge->get_ping_executor();
    bool ran_on_main = false, ran = false;
    std::thread pool([&] { e.post([&] { ran_on_main = QThread::currentThread() == QCoreApplication::instance()->thread(); ran = true; }); });
    pool.join();
    ASSERT_TRUE(ondurix_test::run_until([&] { return ran; }));
    EXPECT_TRUE(ran_on_main);
    for (const char *name : {"unsigned long long", "std::string", "std::set<std::string>", "std::vector<std::string>",
                             "std::map<std::string,std::string>",
                             "std::vector<std::map<std::string,std::string>>"})
        EXPECT_NE(QMetaType::type(name), int(QMetaType::UnknownType)) << name;
    EXPECT_EQ(owner.objectName(), "rpc_bag");
    EXPECT_EQ(owner.bridge->objectName(), "rpc");
}

// The language a connection reports follows the translator, read from a
// pool thread as the control connection does: "en" before an engine is in
// use, the resolved code after each change, "en" again once the capture mode
// answers the translations. The translator and the recorder are one per
// process, so the steps run in a fresh copy of this program, which prints
// what it saw and ends.
void report_languages_and_exit()
{
    qel_jox::qt_rpc_connection owner;
    const auto from_pool = [&] {
        std::string got;
        std::thread pool([&] { got = owner.bridge->get_current_language(); });
        pool.join();
        return got;
    };
    std::string seen = from_pool();
    mirn::tr_engine e;
    e.languages["de"] = {{"NAME", "German"}, {"NATIVE", "Deutsch"}};
    e.languages["fr"] = {{"NAME", "French"}, {"NATIVE", "Fran\xc3\xa7" "ais"}};
    auto *t = QtUtils::TrEngineTranslator::get();
    t->setLanguage("Deutsch");
    t->useEngine(e, false);
    seen += " " + from_pool();
    t->setLanguage("fr");
    seen += " " + from_pool();
    QtUtils::enableTranslationRecorder({}, {}, nullptr);
    seen += " " + from_pool();
    std::fprintf(stderr, "languages: %s.\n", seen.c_str());
    std::fflush(stderr);
    std::_Exit(0);
}

TEST_F(QtRpcConnection, CurrentLanguageFollowsTheTranslatorAndIsEnglishInCaptureMode)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_EXIT(report_languages_and_exit(), ::testing::ExitedWithCode(0), "languages: en de fr en\\.");
}

} // namespace

#include "qt_rpc_connection_test.moc"
