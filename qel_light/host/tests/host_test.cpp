#include <qel_light/host/app_translator.h>
#include <qel_light/host/host_flags.h>
#include <qel_light/host/host_session.h>
#include <qel_light/host/ipc_handler.h>
#include <qel_light/host/main_sequence.h>
#include <qel_light/host/restart_gui.h>
#include <qel_light/host/status_file.h>

#include <qel_light/common/plugin_state.h>
#include <qel_light/common/state_ifc_impl.h>
#include <qel_light/session/configuration.h>
#include <qel_light/session/settings.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/lock_file.h>

#include <support/temp_dir.h>
#include <platform/logind/testing/private_logind.h>
#include "../../tests/support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace qel_light::host;
using element = qeljson::element;

namespace {

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string &path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0;
}

// Sets a flag for one test and puts it back.
class flag_state {
public:
    flag_state(flag::item &item, bool on) : m_item(mirn_flag_init_system()->find(item.description()))
    {
        if (m_item) {
            m_was = m_item->enabled();
            m_item->set(false, on);
        }
    }
    ~flag_state()
    {
        if (m_item)
            m_item->set(false, m_was);
    }

private:
    flag::item_api *m_item;
    bool m_was = false;
};

struct Host : ::testing::Test {
    void SetUp() override
    {
        dir = mirn_test::make_temp_dir("host");
        ASSERT_FALSE(dir.empty());
        std::filesystem::create_directories(dir + "/tmp");
        std::filesystem::create_directories(dir + "/home");
        setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        setenv("HOME", (dir + "/home").c_str(), 1);
        qel_light::configuration_reset_tree();
        qel_light::settings::startup(qel_light::configuration_simple(""));
        root.state_init(new qel_light::state_ifc_impl(""));
    }
    void TearDown() override
    {
        close_ipc();
        root = plugin::state();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(dir);
    }
    std::string dir;
    plugin::state root;
};

TEST(StatusRecord, EncodesAsThePacketOfASortedStringMap)
{
    const struct {
        string_map map;
        const char *bytes;
    } cases[] = {
        {{}, "00"},
        {{{"a", "b"}}, "610101620101" "0101"},
        {{{"x", "yz"}, {"k", ""}}, "6b0101" "00" "780101" "797a0201" "0201"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hex(encode_string_map(c.map)), c.bytes);
        EXPECT_EQ(decode_string_map(encode_string_map(c.map)), c.map);
    }
}

TEST_F(Host, StatusFileTakesTheFirstFreeNumberAndLeavesNoProbe)
{
    const std::string status = dir + "/status";
    ASSERT_EQ(mkdir(status.c_str(), 01777), 0);
    chmod(status.c_str(), 01777);
    // Number 0 is held by another holder.
    auto held = std::make_unique<mirn::lock_file>(status + "/qellightfast_0.dat.lock");
    ASSERT_TRUE(held->locked());
    // Number 1 is a link planted by someone else: never followed.
    std::ofstream(dir + "/victim") << "keep";
    ASSERT_EQ(symlink((dir + "/victim").c_str(), (status + "/qellightfast_1.dat").c_str()), 0);

    status_file file;
    const std::string bytes = encode_string_map({{"pid", "1"}});
    EXPECT_EQ(file.publish(status, dir + "/tmp", bytes), status);
    ASSERT_TRUE(file.published());
    EXPECT_EQ(file.path(), status + "/qellightfast_2.dat");
    EXPECT_EQ(read_file(file.path()), bytes);
    EXPECT_EQ(read_file(dir + "/victim"), "keep");
    for (int n : {0, 1, 2})
        EXPECT_FALSE(exists(status + "/qellightfast_" + std::to_string(n) + ".dat_"));
    file.remove();
    EXPECT_FALSE(exists(status + "/qellightfast_2.dat"));
}

TEST_F(Host, StatusFileAvoidsAWorldWritableFolderWithoutStickyBitAndForeignFiles)
{
    const std::string open_dir = dir + "/open";
    ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
    chmod(open_dir.c_str(), 0777);
    status_file file;
    EXPECT_EQ(file.publish(open_dir, dir + "/tmp", "x"), dir + "/tmp");
    EXPECT_EQ(file.path(), dir + "/tmp/qellightfast_0.dat");
    EXPECT_FALSE(exists(open_dir + "/qellightfast_0.dat"));

    if (geteuid() != 0)
        GTEST_SKIP() << "another user's status file needs root to make";
    const std::string shared = dir + "/shared";
    ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
    chmod(shared.c_str(), 01777);
    std::ofstream(shared + "/qellightfast_0.dat") << "theirs";
    std::ofstream(shared + "/qellightfast_0.dat_") << "theirs";
    ASSERT_EQ(chown((shared + "/qellightfast_0.dat").c_str(), 4242, 4242), 0);
    ASSERT_EQ(chown((shared + "/qellightfast_0.dat_").c_str(), 4242, 4242), 0);
    status_file second;
    second.publish(shared, dir + "/tmp", "mine");
    EXPECT_EQ(second.path(), shared + "/qellightfast_1.dat");
    EXPECT_EQ(read_file(shared + "/qellightfast_0.dat"), "theirs");
}

// Records what the "stop" and "file_transfer.send" callbacks got.
class recorder final : public plugin::state_callback_handler {
public:
    element handle_callback(const std::string &name, const element &argument) override
    {
        calls.push_back(name + " " + argument.to_javascript());
        return element();
    }
    std::vector<std::string> calls;
};

std::string request(const std::vector<std::string> &fields)
{
    // Fields are pushed in order, so the command comes last.
    std::string p;
    for (const auto &f : fields)
        mirn_packet<std::string>::push(p, f);
    return p;
}

TEST_F(Host, IpcRequestsAnswerByCommandAndTarget)
{
    mirn::refc_obj<recorder> handler(new recorder);
    handler->state_init(root.get_state_ifc("ss.1_c").raw());
    handler->state_callback_add("stop");
    handler->state_callback_add("file_transfer.send");
    ipc_handler ipc("qellightfast_test", "ss.1_c", root.raw());

    mirn::netbuf null_packet;
    element().push(null_packet);
    std::string hello = request({"dlg_1"});
    mirn_packet<uint64_t>::push(hello, uint64_t(4321));
    hello += request({"ss.1_c", "hello"});
    std::string hello_zero = request({"dlg_2"});
    mirn_packet<uint64_t>::push(hello_zero, uint64_t(0));
    hello_zero += request({"ss.1_c", "hello"});
    std::string bad_name = request({"../x"});
    mirn_packet<uint64_t>::push(bad_name, uint64_t(7));
    bad_name += request({"ss.1_c", "hello"});
    std::string files;
    mirn_packet<std::vector<std::string>>::push(files, std::vector<std::string>{"/a", "/b"});
    files += request({"ss.1_c", "file_transfer.send"});
    // The drop window's "sync" of ticked selections: this host has no such
    // transfer, so it answers nothing and calls nobody.
    std::string sync;
    mirn_packet<std::vector<std::string>>::push(sync, std::vector<std::string>{"/c"});
    sync += request({"ss.1_c", "file_transfer.sync"});
    std::string pid_reply;
    mirn_packet<uint64_t>::push(pid_reply, uint64_t(getpid()));

    const struct {
        const char *what;
        std::string request;
        std::string reply;
        std::string gui_after;
    } cases[] = {
        {"stop", request({"ss.1_c", "stop"}), null_packet.to_string(), ""},
        {"another session", request({"ss.9_c", "stop"}), "", ""},
        {"command only", request({"hello"}), "", ""},
        {"undecodable", std::string("\xff\xff", 2), "", ""},
        {"hello without pid", hello_zero, "", ""},
        {"hello with a bad name", bad_name, "", ""},
        {"hello", hello, pid_reply, "dlg_1"},
        {"files", files, null_packet.to_string(), "dlg_1"},
        {"files to sync", sync, "", "dlg_1"},
        {"unknown", request({"ss.1_c", "reboot"}), "", "dlg_1"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(hex(ipc.commandReceived(c.request)), hex(c.reply)) << c.what;
        EXPECT_EQ(ipc.gui_endpoint(), c.gui_after) << c.what;
    }
    EXPECT_EQ(handler->calls, (std::vector<std::string>{"stop null", R"(file_transfer.send ["/a","/b"])"}));
    handler->state_callback_clear();
}

TEST_F(Host, IpcServerSocketIsTheUsersOnlyAndClosesOnce)
{
    set_ipc_handler(mirn::ipc::create<ipc_handler>(ipc_endpoint_name(), "ss.1_c", root.raw()));
    ASSERT_TRUE(has_ipc_handler());
    const std::string socket = dir + "/tmp/" + ipc_endpoint_name() + ".ipc";
    struct stat st{};
    ASSERT_EQ(stat(socket.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string reply = "x";
    EXPECT_TRUE(mirn::ipc::sendCommand(ipc_endpoint_name(), request({"ss.1_c", "show"}), &reply));
    EXPECT_EQ(reply, "");
    close_ipc();
    EXPECT_FALSE(has_ipc_handler());
    EXPECT_FALSE(exists(socket));
    close_ipc();
}

TEST(AppArgs, ScanFollowsTheRoundsAndRefusesBadJobNames)
{
    using v = std::vector<std::string>;
    const struct {
        v args;
        bool obsolete_restart;
        bool connect;
        std::string job, status, gui;
        size_t grids;
    } cases[] = {
        {{"--connect"}, true, false, "", "", "", 0},
        {{"--grid-conf", "g", "--connect"}, true, false, "", "", "", 1},
        {{"--connect", "123", "--status-path", "/s", "--external-gui", "/g"}, true, true, "", "/s", "/g", 0},
        {{"--connect-restore", "f", "x"}, true, true, "", "", "", 0},
        {{"--job-name", "a.b", "--job-name", "c", "--connect", "1"}, true, true, "a.b", "", "", 0},
        {{"--job-name", "a.b", "--connect", "1"}, false, true, "", "", "", 0},
        {{"--job-name", "-evil", "--connect", "1"}, true, true, "", "", "", 0},
        {{"--job-name", "a b;rm", "--connect", "1"}, true, true, "", "", "", 0},
        {{"--status-path", "--connect"}, true, false, "", "--connect", "", 0},
    };
    for (const auto &c : cases) {
        const app_args_scan s = scan_app_args(c.args, c.obsolete_restart);
        EXPECT_EQ(s.connect, c.connect) << c.args[0];
        EXPECT_EQ(s.job_name, c.job) << c.args[1];
        EXPECT_EQ(s.status_path, c.status);
        EXPECT_EQ(s.gui, c.gui);
        EXPECT_EQ(s.grid_confs.size(), c.grids);
    }
    for (const char *good : {"com.qel.rnr", "A_b-1"})
        EXPECT_TRUE(valid_job_name(good)) << good;
    for (const char *bad : {"", "-x", "a/b", "a b", "a\nb"})
        EXPECT_FALSE(valid_job_name(bad)) << bad;
}

TEST(AppArgs, HeadlessExceptionNeedsTheTwoAsNeighbours)
{
    const struct {
        std::vector<const char *> argv;
        bool ok;
    } cases[] = {
        {{"p", "--on-connect", "main?headless=true"}, true},
        {{"p", "x", "--on-connect", "main?headless=true", "y"}, true},
        {{"p", "main?headless=true", "--on-connect"}, false},
        {{"p", "--on-connect"}, false},
        {{"p", "--on-connect", "x", "main?headless=true"}, false},
    };
    for (const auto &c : cases) {
        std::vector<char *> argv;
        for (const char *a : c.argv)
            argv.push_back(const_cast<char *>(a));
        EXPECT_EQ(headless_exception(int(argv.size()), argv.data()), c.ok);
    }
}

TEST(ConnectLock, WaitGivesUpOrGoesOnAsTheHoldersSay)
{
    const struct {
        const char *what;
        std::vector<std::string> holders; // "" ok=... ; "+" means the check succeeds
        int limit;
        bool go;
        int checks;
        int sleeps;
    } cases[] = {
        {"free at once", {"+"}, 360, true, 1, 0},
        {"no holder named", {""}, 360, false, 1, 0},
        {"same holder then free", {"12", "12", "+"}, 360, true, 3, 2},
        {"another holder", {"12", "12", "13"}, 360, false, 3, 2},
        {"same holder to the limit", {"12", "12", "12", "12"}, 4, true, 4, 3},
    };
    for (const auto &c : cases) {
        int checks = 0, sleeps = 0;
        connect_wait_seams seams;
        seams.check = [&](std::string &holder) {
            const std::string &h = c.holders.at(size_t(checks++));
            if (h == "+")
                return true;
            holder = h;
            return false;
        };
        seams.sleep_ms = [&](int ms) {
            EXPECT_EQ(ms, 1000);
            ++sleeps;
        };
        seams.log = [](const std::string &) {};
        seams.limit = c.limit;
        std::string last;
        EXPECT_EQ(wait_for_connect_lock(seams, last), c.go) << c.what;
        EXPECT_EQ(checks, c.checks) << c.what;
        EXPECT_EQ(sleeps, c.sleeps) << c.what;
    }
}

TEST_F(Host, TranslatorRecordsBesideTheInstanceNotTheCurrentDirectory)
{
    const std::string instance = dir + "/instance";
    const std::string elsewhere = dir + "/elsewhere";
    std::filesystem::create_directories(instance);
    std::filesystem::create_directories(elsewhere);
    const std::string old = std::filesystem::current_path();
    std::filesystem::current_path(elsewhere);
    app_translator recording(dir + "/none", "de", true, instance);
    EXPECT_EQ(recording.translate("session", "Hello"), "Hello");
    std::filesystem::current_path(old);
    EXPECT_EQ(read_file(instance + "/translations.txt"), "\n::\nsession\n::\nHello\n;;\n");
    EXPECT_FALSE(exists(elsewhere + "/translations.txt"));

    // Not recording, nothing is written.
    app_translator plain(dir + "/none", "en", false, instance + "2");
    EXPECT_EQ(plain.translate("session", "Hello"), "Hello");
    EXPECT_FALSE(exists(instance + "2/translations.txt"));
}

TEST_F(Host, TranslatorNeverRecordsThroughALinkOrIntoAnotherUsersFile)
{
    const std::string shared = dir + "/shared";
    std::filesystem::create_directories(shared);
    std::filesystem::permissions(shared, std::filesystem::perms(01777));
    const std::string target = dir + "/victim";
    std::ofstream(target) << "untouched";
    std::filesystem::create_symlink(target, shared + "/translations.txt");
    app_translator linked(dir + "/none", "en", true, shared);
    linked.translate("session", "Hello");
    EXPECT_EQ(read_file(target), "untouched");

    if (geteuid() != 0)
        GTEST_SKIP() << "another user's record file needs root to make";
    std::filesystem::remove(shared + "/translations.txt");
    std::ofstream(shared + "/translations.txt") << "theirs";
    ASSERT_EQ(chown((shared + "/translations.txt").c_str(), 4242, 4242), 0);
    app_translator foreign(dir + "/none", "en", true, shared);
    foreign.translate("session", "Hello");
    EXPECT_EQ(read_file(shared + "/translations.txt"), "theirs");
}

TEST_F(Host, CapabilitiesFollowTheFlagsAndHeadless)
{
    auto *session = new cb("ss.1_c");
    mirn::object<qel_light::session> handle(session);
    session->set_state(plugin::state(root.get_state_ifc("ss.1_c").raw()));
    using s = std::set<std::string>;
    const struct {
        bool no_rsess, no_rattach, headless;
        s caps;
    } cases[] = {
        {true, false, true, s{"jox", "headless"}},
        {true, false, false, s{"jox", "rsess", "rattach"}},
        {true, true, false, s{"jox", "rsess"}},
    };
    for (const auto &c : cases) {
        flag_state rsess(flag_no_rsess_on_pf, c.no_rsess);
        flag_state rattach(flag_no_rattach_on_jox, c.no_rattach);
        root.state_set("ss.1_c.app_on.connect.main.headless", c.headless ? "true" : "false");
        s caps;
        session->cb_client_caps(caps);
        EXPECT_EQ(caps, c.caps);
    }
    // With the flag off the session's own list is used.
    flag_state rsess(flag_no_rsess_on_pf, false);
    s own, base;
    session->cb_client_caps(own);
    session->qel_light::session::cb_client_caps(base);
    EXPECT_EQ(own, base);
}

TEST_F(Host, ConnectCheckTakesTheCodeAndNeedsBothMaps)
{
    const struct {
        const char *what;
        std::vector<std::string> args;
        bool grid;
        std::string code;
        bool go;
    } cases[] = {
        {"code", {"--connect", "123"}, true, "123", true},
        {"no grid", {"--connect", "123"}, false, "123", false},
        {"--connect last", {"--grid-conf", "g", "--connect"}, true, "", false},
        {"other --connect options skipped", {"--connect-options", "x", "--connect", "9"}, true, "9", true},
        {"restore needs its file", {"--connect-restore", "/none", "--connect", "7"}, true, "7", true},
        {"the value is taken whole", {"--connect", "--connect", "5"}, true, "--connect", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "ss." + std::to_string(10 + n++) + "_c";
        auto *session = new cb(name);
        mirn::object<qel_light::session> handle(session);
        qel_light::configuration_ref config = qel_light::configuration_simple(name);
        config->set_vector("app_args", c.args);
        if (c.grid)
            config->set_map("connect_params", {{"connect", "127.0.0.1:1"}});
        session->init(config, qel_light::notification_ref());
        std::string holder = "x";
        EXPECT_EQ(session->connect_check(&holder), c.go) << c.what;
        EXPECT_EQ(config->get("session_params.code"), c.code) << c.what;
    }
}

TEST_F(Host, ErrorAndStatusLandInTheStateNode)
{
    auto *session = new cb("ss.2_c");
    mirn::object<qel_light::session> handle(session);
    session->set_state(plugin::state(root.get_state_ifc("ss.2_c").raw()));
    mirn::refc_obj<recorder> messages(new recorder);
    messages->state_init(root.get_state_ifc("ss.2_c").raw());
    messages->state_callback_add("message.async");
    session->cb_error("relay down");
    std::string status, error;
    root.state_get("ss.2_c.status", status);
    root.state_get("ss.2_c.connect.error", error);
    EXPECT_EQ(status, "error");
    EXPECT_EQ(error, "relay down");
    EXPECT_EQ(messages->calls, (std::vector<std::string>{R"(message.async {"text":"relay down","title":"Connection Error"})"}));
    messages->state_callback_clear();
    std::vector<string_map> plugins;
    session->cb_query_plugins(plugins);
    ASSERT_EQ(plugins.size(), 4u);
    EXPECT_EQ(plugins[3].at("name"), "recording");
}

TEST_F(Host, StatusFileIsWrittenOnceAndDeletedWithTheSession)
{
    const std::string status = dir + "/status";
    ASSERT_EQ(mkdir(status.c_str(), 0700), 0);
    process_state().instance_directory = dir + "/instance";
    cb::reset_published_mark();
    auto *session = new cb("ss.3_c");
    {
        mirn::object<qel_light::session> handle(session);
        session->set_state(plugin::state(root.get_state_ifc("ss.3_c").raw()));
        root.state_set("ss.3_c.external_params.status_path", status);
        root.state_set("ss.3_c.session_params.username", "ann");
        root.state_set("ss.3_c.app_on.load.main.desktop", "black");
        session->cb_running();
        const std::string file = status + "/qellightfast_0.dat";
        const string_map record = decode_string_map(read_file(file));
        EXPECT_EQ(record.at("username"), "ann");
        EXPECT_EQ(record.at("location"), dir + "/instance");
        EXPECT_EQ(record.at("pid"), std::to_string(getpid()));
        EXPECT_EQ(record.at("session"), "ss.3_c");
        EXPECT_EQ(record.at("instance"), "qellightfast_" + std::to_string(getpid()));
        EXPECT_EQ(decode_string_map(record.at("on_load")), (string_map{{"desktop", "black"}}));
        std::string now;
        root.state_get("ss.3_c.status", now);
        EXPECT_EQ(now, "waiting");
        // A second run writes no second file.
        std::filesystem::remove(file);
        session->cb_running();
        EXPECT_FALSE(exists(file));
        EXPECT_FALSE(exists(status + "/qellightfast_1.dat"));
    }
    cb::reset_published_mark();
}

TEST_F(Host, DialogIsPolledAndRestartedUntilTheServerCloses)
{
    std::vector<int64_t> delays;
    std::vector<std::function<void()>> pending;
    auto schedule = [&](int64_t delay, std::function<void()> task) {
        delays.push_back(delay);
        pending.push_back(std::move(task));
    };
    // Without an IPC server nothing starts.
    auto idle = std::make_shared<restart_gui>("/bin/true", std::vector<std::string>{}, schedule);
    idle->run(0);
    EXPECT_TRUE(delays.empty());

    set_ipc_handler(mirn::ipc::create<ipc_handler>(ipc_endpoint_name(), "ss.1_c", root.raw()));
    // The dialog runs until the test lets it end.
    const std::string stop = dir + "/stop-dialog";
    auto gui = std::make_shared<restart_gui>(
        "/bin/sh", std::vector<std::string>{"-c", "while [ ! -e " + stop + " ]; do sleep 0.02; done"}, schedule);
    gui->run(0);
    ASSERT_EQ(delays, (std::vector<int64_t>{3000})) << "a running dialog is polled";
    std::ofstream(stop) << "";
    // The next poll that sees it gone restarts it after 2 s.
    for (int i = 0; i < 200; ++i) {
        auto task = std::move(pending.back());
        pending.pop_back();
        delays.clear();
        task();
        if (delays == std::vector<int64_t>{3000})
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        else
            break;
    }
    EXPECT_EQ(delays, (std::vector<int64_t>{2000}));
    close_ipc();
    // After the close the restart round starts nothing.
    delays.clear();
    auto task = std::move(pending.back());
    task();
    EXPECT_TRUE(delays.empty());
}

TEST(HostFlags, ResumeStreamingIsOnByTheProductTableAndTheHostFollowsEitherState)
{
    mirn_flag_init_system();
    EXPECT_TRUE(flag_resume_streaming.enabled());
    const std::vector<std::string> base{"stop", "file_transfer.select_file_multi", "desktop.resume_file"};
    for (bool on : {true, false}) {
        flag_state resume(flag_resume_streaming, on);
        std::vector<std::string> expected = base;
        if (on)
            expected.push_back("desktop.streaming_request");
        EXPECT_EQ(options_callback_names(), expected) << on;
    }
}

TEST_F(Host, DisconnectLocksTheScreenOnlyWhenAskedAndClosesTheServer)
{
    std::filesystem::create_directories(dir + "/fake");
    process_state().cgsession_path = FAKE_CGSESSION;
    const struct {
        bool flag;
        const char *lock;
        bool fails;
        const char *args;
        const char *line;
    } cases[] = {
        {true, "true", false, "-suspend\n", "trying to lock computer"},
        {true, "true", true, "-suspend\n", "could not lock computer"},
        {true, "false", false, "", nullptr},
        {false, "true", false, "", nullptr},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(dir + "/fake/CGSession.args");
        if (c.fails)
            std::ofstream(dir + "/fake/CGSession.fail");
        else
            std::filesystem::remove(dir + "/fake/CGSession.fail");
        flag_state lock(flag_lock_on_session_end, c.flag);
        set_ipc_handler(mirn::ipc::create<ipc_handler>(ipc_endpoint_name(), "ss.4_c", root.raw()));
        auto *session = new cb("ss.4_c");
        mirn::object<qel_light::session> handle(session);
        session->set_state(plugin::state(root.get_state_ifc("ss.4_c").raw()));
        root.state_set("ss.4_c.app_on.disconnect.main.lock", c.lock);
        qel_light_test::log_capture logs;
        session->cb_disconnected();
        mirn::errlog::wait_for_flush();
        EXPECT_EQ(read_file(dir + "/fake/CGSession.args"), c.args) << c.flag << c.lock;
        if (c.line) {
            EXPECT_TRUE(logs.has(c.line)) << logs.all();
        }
        EXPECT_FALSE(has_ipc_handler());
        std::string status;
        root.state_get("ss.4_c.status", status);
        EXPECT_EQ(status, "disconnected");
    }
}

// On a machine without a system root the lock is the login manager's
// LockSession of this user's session at the console (the stand-in on a
// private bus); the CGSession tool is not run.
TEST_F(Host, DisconnectLocksTheConsoleSessionThroughTheLoginManager)
{
    platform::logind::testing::private_logind bus(FAKE_LOGIND);
    if (!bus.start())
        GTEST_SKIP() << bus.error();
    ASSERT_TRUE(bus.command("session c1 " + std::to_string(::getuid())));
    std::filesystem::create_directories(dir + "/fake");
    process_state().cgsession_path = FAKE_CGSESSION;
    flag_state lock(flag_lock_on_session_end, true);
    const struct {
        bool refused;
        const char *answer;     // the stand-in's line
        const char *error_line; // nullptr: no failure logged
    } cases[] = {
        {false, "lock c1", nullptr},
        {true, "lock-refused c1", "could not lock computer"},
    };
    for (const auto &c : cases) {
        ASSERT_TRUE(bus.command(std::string("refuse-lock ") + (c.refused ? "1" : "0")));
        set_ipc_handler(mirn::ipc::create<ipc_handler>(ipc_endpoint_name(), "ss.4_c", root.raw()));
        auto *session = new cb("ss.4_c");
        mirn::object<qel_light::session> handle(session);
        session->set_state(plugin::state(root.get_state_ifc("ss.4_c").raw()));
        root.state_set("ss.4_c.app_on.disconnect.main.lock", "true");
        qel_light_test::log_capture logs;
        ::unsetenv("QEL_SYSTEM_ROOT");
        session->cb_disconnected();
        ::setenv("QEL_SYSTEM_ROOT", dir.c_str(), 1);
        mirn::errlog::wait_for_flush();
        // The stand-in prints its answer before the call returns to us.
        std::string line;
        EXPECT_TRUE(bus.wait_for("lock", 5000, &line)) << c.answer;
        EXPECT_EQ(line, c.answer);
        EXPECT_TRUE(logs.has("trying to lock computer")) << logs.all();
        if (c.error_line) {
            EXPECT_TRUE(logs.has(c.error_line)) << logs.all();
        } else {
            EXPECT_FALSE(logs.has("could not lock computer")) << logs.all();
        }
        EXPECT_FALSE(std::filesystem::exists(dir + "/fake/CGSession.args"));
        EXPECT_FALSE(has_ipc_handler());
    }
}

// A dialog endpoint in the user's home that records what it is sent.
class dialog_stub : public mirn::ipc {
public:
    dialog_stub() : mirn::ipc(mirn::ipc::flags_t(mirn::ipc::owner_group_only | mirn::ipc::in_home_dir), "dialog_stub") {}
    std::string commandReceived(const std::string &request) override
    {
        std::lock_guard lock(mutex);
        got.push_back(request);
        cv.notify_all();
        return std::string();
    }
    bool wait_for(size_t n)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    }
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> got;
};

TEST_F(Host, TheDialogGetsShowTheFileSelectionAndCloseAfterItsHello)
{
    auto stub = mirn::ipc::create<dialog_stub>();
    ASSERT_TRUE(stub->running());
    set_ipc_handler(mirn::ipc::create<ipc_handler>(ipc_endpoint_name(), "ss.5_c", root.raw()));
    std::string hello = request({"dialog_stub"});
    mirn_packet<uint64_t>::push(hello, uint64_t(99));
    hello += request({"ss.5_c", "hello"});
    std::string reply;
    ASSERT_TRUE(mirn::ipc::sendCommand(ipc_endpoint_name(), hello, &reply));
    ASSERT_TRUE(mirn::ipc::sendCommand(ipc_endpoint_name(), request({"ss.5_c", "show"}), &reply));

    auto *session = new cb("ss.5_c");
    mirn::object<qel_light::session> handle(session);
    mirn::refc_obj<cb::options_state_callback> options(new cb::options_state_callback(handle));
    options->state_init(root.get_state_ifc("ss.5_c").raw());
    options->state_callback_add("file_transfer.select_file_multi");
    qeljson::element selection;
    selection.make_object()["path"].make_string() = "/home/ann";
    root.state_callback_invoke("ss.5_c.file_transfer.select_file_multi", selection, false).sync(10000, false);
    close_ipc();
    ASSERT_TRUE(stub->wait_for(3));
    std::string selection_request = encode_string_map({{"path", "/home/ann"}});
    mirn_packet<std::string>::push(selection_request, std::string("file_transfer.select_file_multi"));
    EXPECT_EQ(stub->got, (std::vector<std::string>{"show", selection_request, "close"}));
    options->state_callback_clear();
}

TEST_F(Host, FirstStopEndsGracefullyAndLaterOnesForce)
{
    auto *session = new cb("ss.6_c");
    mirn::object<qel_light::session> handle(session);
    mirn::refc_obj<cb::options_state_callback> options(new cb::options_state_callback(handle));
    options->state_init(root.get_state_ifc("ss.6_c").raw());
    options->state_callback_add("stop");
    EXPECT_EQ(options_state_callback_count().load(), 1);
    qel_light_test::log_capture logs;
    for (int i = 0; i < 2; ++i)
        root.state_callback_invoke("ss.6_c.stop", element(), false).sync(10000, false);
    mirn::errlog::wait_for_flush();
    EXPECT_TRUE(logs.has("qellight: stop")) << logs.all();
    EXPECT_TRUE(logs.has("qellight: force stop")) << logs.all();
    EXPECT_EQ(options->stop_count(), 2);
    options->state_callback_clear();
    options = mirn::refc_obj<cb::options_state_callback>();
    EXPECT_EQ(options_state_callback_count().load(), 0);
}

TEST_F(Host, TheDialogStartsOnlyForAPlainUserAndNotWhenSuppressed)
{
    const std::string script = dir + "/dialog.sh";
    const std::string record = dir + "/dialog.args";
    std::ofstream(script) << "#!/bin/sh\necho \"$@\" >> " << record << "\n";
    chmod(script.c_str(), 0755);
    const bool root_user = getuid() == 0;
    const struct {
        const char *what;
        bool hide_flag;
        const char *headless;
        const char *footprint;
        bool wanted;
    } cases[] = {
        {"plain", true, "false", nullptr, true},
        {"headless, flag on", true, "true", nullptr, false},
        {"headless, flag off", false, "true", nullptr, true},
        {"small footprint", true, "false", k_smallfootprint_token, false},
        {"another footprint value", true, "false", "0", true},
    };
    int n = 0;
    for (const auto &c : cases) {
        const std::string name = "ss.g" + std::to_string(++n) + "_c";
        std::filesystem::remove(record);
        cb::reset_published_mark();
        flag_state hide(flag_hide_gui_in_headless, c.hide_flag);
        set_ipc_handler(mirn::ipc::create<ipc_handler>(ipc_endpoint_name(), name, root.raw()));
        auto *session = new cb(name);
        mirn::object<qel_light::session> handle(session);
        session->set_state(plugin::state(root.get_state_ifc(name).raw()));
        root.state_set(name + ".external_params.gui", script);
        root.state_set(name + ".app_on.connect.main.headless", c.headless);
        if (c.footprint)
            root.state_set(name + ".app_on.load.main.smallfootprint", c.footprint);
        qel_light_test::log_capture logs;
        session->cb_running();
        mirn::errlog::wait_for_flush();
        EXPECT_EQ(logs.has("starting gui with params light_dialog"), c.wanted) << c.what;
        if (c.wanted && !root_user) {
            // Started at once, with the record as query text.
            for (int i = 0; i < 200 && read_file(record).empty(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_NE(read_file(record).find("light_dialog "), std::string::npos) << c.what;
            EXPECT_NE(read_file(record).find("session=" + name), std::string::npos) << read_file(record);
        } else {
            // A root host never shows a dialog.
            EXPECT_EQ(read_file(record), "") << c.what;
        }
        close_ipc();
    }
    cb::reset_published_mark();
}

} // namespace
