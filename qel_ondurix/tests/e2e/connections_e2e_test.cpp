// The connections registry end to end: the service's steps in a harness
// program under a temporary system root against the stand-in relay's
// control server; the tray status files read back in their readers' order.
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_token.h>

#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/tr_engine_packet.h>
#include <mirn-rpt/data/unixtime.h>
#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace connections_e2e {

struct tray_state {
    bool all_disabled = true;
    std::vector<std::pair<std::string, bool>> connected; // grid name, connected
    bool valid = false;
};

tray_state read_tray(const std::string &path)
{
    tray_state out;
    std::string p;
    try {
        p = mirn_test::read_file(path);
        if (p.empty())
            return out;
        unsigned long count = 0;
        mirn_packet<unsigned long>::pop(p, count);
        for (unsigned long i = 0; i < count; ++i) {
            std::string e, grid;
            bool on_demand, connected, disabled, has_clients, reserved;
            mirn_packet<std::string>::pop(p, e);
            mirn_packet<bool>::pop(e, on_demand);
            mirn_packet<bool>::pop(e, connected);
            mirn_packet<bool>::pop(e, disabled);
            mirn_packet<bool>::pop(e, has_clients);
            mirn_packet<bool>::pop(e, reserved);
            mirn_packet<std::string>::pop(e, grid);
            out.connected.emplace_back(grid, connected);
        }
        mirn_packet<bool>::pop(p, out.all_disabled);
        out.valid = p.empty();
    } catch (...) {
        out.valid = false;
    }
    return out;
}

// A port nobody listens on right now, for a relay that comes up later where
// the computer already dials.
int free_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), n) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

const char granted_list[] = R"({"lists": {"cli_list": [{"co_id": "op1", "user": "anna", "fullname": "Anna A"}]}})";

class ConnectionsE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("connections-e2e");
        ASSERT_FALSE(root.empty());
        install = root + "/install/Qel Ondurix";
        std::filesystem::create_directories(install);
        std::filesystem::create_directories(root + "/etc");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
    }
    void TearDown() override
    {
        program.reset();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }
    // The control server's keys; a port of 0 is an ephemeral one.
    void start_relay(const std::string &server = granted_list, int port = 0)
    {
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario(server, port, "G1", "Grid One"));
        ASSERT_GT(relay->port, 0);
    }
    std::string scenario(const std::string &server, int port, const std::string &grid_id,
                         const std::string &grid_name) const
    {
        return R"({"connection_data": {"grid_id": ")" + grid_id + R"(", "grid_name": ")" + grid_name +
               R"("}, "port": )" + std::to_string(port) +
               R"(, "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                "jox": {"server": )" + server + "}}";
    }
    void grid(const std::string &name, const std::string &grid_id, const char *enabled, const qel_jox::string_set &clients,
              int port = 0)
    {
        qel_jox::connection_def def(grid_id, name, "", xstd::system);
        def.set_grid_setting("Qel Ondurix::address", "127.0.0.1:" + std::to_string(port ? port : relay->port));
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        def.set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        if (enabled)
            def.set_grid_setting("Qel Ondurix::enabled", enabled);
        def.save_jox_clients(clients, false);
    }
    std::string status(const std::string &name) const { return root + "/Library/QelRuntime/status/" + name; }
    void start_program(const std::vector<std::string> &more = {})
    {
        std::vector<std::string> args{install};
        args.insert(args.end(), more.begin(), more.end());
        program = std::make_unique<relay_e2e::line_child>(CONNECTIONS_HARNESS, args);
        ASSERT_TRUE(program->wait_line("started")) << said();
    }
    std::string harness_log() const { return mirn_test::read_file(install + "/harness.log"); }
    std::string said()
    {
        std::string out;
        for (const std::string &l : program->lines())
            out += l + "\n";
        return out + "--- log\n" + mirn_test::read_file(install + "/harness.log");
    }
    bool tray_is(bool all_disabled, bool connected, int ms = 30000)
    {
        return net_test::eventually(
            [&] {
                const tray_state t = read_tray(status("tray"));
                return t.valid && t.all_disabled == all_disabled && t.connected.size() == 1 &&
                       t.connected[0].first == "Grid One" && t.connected[0].second == connected;
            },
            ms);
    }

    // The control connection's log lines of a registered grid.
    bool logged(const std::string &what, size_t times = 1, int ms = 60000)
    {
        return net_test::eventually([&] { return mirn_test::count_logged(harness_log(), what) >= times; }, ms);
    }

    std::string root, install;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    std::unique_ptr<relay_e2e::line_child> program;
};

TEST_F(ConnectionsE2E, OneConnectionForTheGrantedGridAndTheTrayFollowsTheSwitch)
{
    start_relay();
    grid("Off Grid", "G0", "false", {"op0"});
    grid("Lonely", "G2", nullptr, {});
    grid("Grid One", "G1", nullptr, {"op1"});
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    program = std::make_unique<relay_e2e::line_child>(CONNECTIONS_HARNESS, std::vector<std::string>{install});
    ASSERT_TRUE(program->wait_line("started")) << said();
    ASSERT_TRUE(tray_is(false, true)) << said();
    // The link is up before the computer registers on it.
    EXPECT_TRUE(net_test::eventually(
        [&] { return relay->logged().find(R"("command": "register")") != std::string::npos; }, 30000));
    const std::string log = mirn_test::read_file(install + "/harness.log");
    EXPECT_NE(log.find("rebuild_reg_connections 0 - count 3"), std::string::npos) << said();
    size_t made = 0;
    for (size_t at = log.find("added new connecttion"); at != std::string::npos; at = log.find("added new connecttion", at + 1))
        ++made;
    EXPECT_EQ(made, 1u) << "only the granted grid gets a connection\n" << said();

    ASSERT_TRUE(program->say("off\n"));
    ASSERT_TRUE(program->wait_line("service_update false")) << said();
    EXPECT_TRUE(std::filesystem::exists(status("overview")));
    ASSERT_TRUE(net_test::eventually([&] { return read_tray(status("tray")).all_disabled; }, 30000)) << said();
    std::filesystem::remove(status("overview"));
    ASSERT_TRUE(program->say("on\n"));
    ASSERT_TRUE(program->wait_line("service_update true")) << said();
    EXPECT_TRUE(std::filesystem::exists(status("overview")));
    ASSERT_TRUE(net_test::eventually([&] { return !read_tray(status("tray")).all_disabled; }, 30000)) << said();
    EXPECT_EQ(xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\enabled"), "true");
}

TEST_F(ConnectionsE2E, TheTrayShowsTheConnectionComingUp)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    grid("Grid One", "G1", nullptr, {"op1"}, port);
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    ASSERT_NO_FATAL_FAILURE(start_program());
    // Nobody answers at the grid's address yet.
    ASSERT_TRUE(tray_is(false, false, 60000)) << said();
    ASSERT_TRUE(logged("connect rpc_null=true")) << said();
    ASSERT_NO_FATAL_FAILURE(start_relay(granted_list, port));
    // A watched option makes every connection check its link again.
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\allow_sleep", "true", xstd::file);
    ASSERT_TRUE(tray_is(false, true, 60000)) << said();
}

TEST_F(ConnectionsE2E, AnEmptyClientListDropsTheConnectionAndTheGridIsRebuiltAfterTheDelay)
{
    // The server knows none of the computer's clients until the computer
    // confirms its own. The rebuild delay is short here, and the registry
    // does not follow the store, so only that delay brings the grid back.
    std::ofstream(install + "/flags.txt") << "get_rebuild_delay=2000\n";
    start_relay("{}");
    grid("Grid One", "G1", nullptr, {"op1"});
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    ASSERT_NO_FATAL_FAILURE(start_program({"nowatch"}));
    long went = -1, came = -1;
    ASSERT_TRUE(program->wait([&](const std::vector<std::string> &lines) {
        int step = 0;
        for (const std::string &l : lines) {
            const bool none = l.rfind("connections 0 ", 0) == 0, one = l.rfind("connections 1 ", 0) == 0;
            if ((step == 0 && one) || (step == 1 && none) || (step == 2 && one)) {
                if (step == 1)
                    went = std::stol(l.substr(14));
                if (step == 2)
                    came = std::stol(l.substr(14));
                ++step;
            }
        }
        return step == 3;
    }, 60)) << said();
    EXPECT_GE(came - went, 1500) << "the grid comes back after the delay, not at once\n" << said();
    EXPECT_NE(harness_log().find("got list Grid One(0) : cli_list(0)"), std::string::npos) << said();
    // The second connection finds the client the first one confirmed and stays.
    ASSERT_TRUE(logged("got list Grid One(0) : cli_list(1)")) << said();
    ASSERT_TRUE(tray_is(false, true, 60000)) << said();
    EXPECT_EQ(mirn_test::count_logged(harness_log(), "added new connecttion"), 2u) << said();
}

TEST_F(ConnectionsE2E, AGrantGoesOutOnRegistrationAndItsConfirmationIsStored)
{
    start_relay("{}");
    grid("Grid One", "G1", nullptr, {});
    xstd::set_config_secret_ex(xstd::system, "Qel Ondurix\\password", mirn::get_md5("global secret"));
    ASSERT_NO_FATAL_FAILURE(start_program({"gui"}));
    const std::string token = jox::encode_token_data({{"uid", "u9"}, {"gcf", "Grid One"}, {"gid", "G1"},
                                                      {"s", "127.0.0.1"}, {"u", "anna"}, {"f", "Anna A"}});
    ASSERT_TRUE(program->say("grant G1 grant-secret-77 " + token + " desk"));
    ASSERT_TRUE(program->wait_line("granted G1")) << said();
    ASSERT_TRUE(program->say("rebuild"));

    qel_jox::connection_def def("G1", "Grid One", "", xstd::system);
    ASSERT_TRUE(net_test::eventually([&] { return def.get_grid_setting("Qel Ondurix::check") == "_"; }, 60000))
        << said();
    const std::string relayed = relay->logged();
    EXPECT_EQ(mirn_test::count_logged(relayed, R"("command": "grant")"), 2u) << "one request, one answer\n" << relayed;
    EXPECT_LT(relayed.find(R"("command": "register")"), relayed.find(R"("command": "grant")")) << relayed;
    qel_jox::string_set clients;
    def.load_jox_clients(clients);
    EXPECT_EQ(clients, qel_jox::string_set{"client-1"});
    EXPECT_EQ(def.get_jox_client_option("client-1", "chmd5_conn"), mirn::get_md5("grant-secret-77"));
    struct stat st {};
    const std::string verifier = xstd::get_config_dir_ex(
        xstd::system, def.get_grid_conf() + "\\" + qel_jox::connection_def::client_option("client-1", "chmd5_conn"));
    ASSERT_EQ(::stat(verifier.c_str(), &st), 0) << verifier;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "a password verifier is the owner's alone";
    std::vector<std::map<std::string, std::string>> stored;
    std::string packed = def.get_grid_setting("Qel Ondurix::connections");
    ASSERT_FALSE(packed.empty());
    mirn_packet<std::vector<std::map<std::string, std::string>>>::pop(packed, stored);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0]["co_id"], "client-1");
    EXPECT_EQ(stored[0]["user"], "anna");
    EXPECT_EQ(stored[0]["fullname"], "Anna A");
    EXPECT_EQ(stored[0]["description"], "desk");
    EXPECT_EQ(harness_log().find("grant-secret-77"), std::string::npos) << "the password reaches no log";
}

// Translation data of that sequence with one finished text.
std::string tr_data(const std::string &sequence)
{
    mirn::tr_engine e;
    e.sequence = sequence;
    e.tables["gui"]["ctx"]["Save"]["de"] = "Speichern " + sequence;
    std::string out;
    mirn_packet<mirn::tr_engine>::push(out, e);
    return out;
}

// Bytes as a JSON string the stand-in relay sends back byte for byte: it
// reads bytes above 0x7f as the surrogates U+DC80..U+DCFF.
std::string json_bytes(const std::string &bytes)
{
    std::string out = "\"";
    char hex[8];
    for (unsigned char c : bytes) {
        if (c >= 0x80) {
            std::snprintf(hex, sizeof hex, "\\udc%02x", c);
            out += hex;
        } else if (c < 0x20 || c == '"' || c == '\\') {
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            out += hex;
        } else {
            out += char(c);
        }
    }
    return out + "\"";
}

// The relay log's requests of that command (its answers are logged too).
size_t requests_of(const std::string &log, const std::string &command)
{
    size_t n = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        n += line.find(R"("event": "jox-request")") != std::string::npos &&
             line.find(R"("command": ")" + command + "\"") != std::string::npos;
    return n;
}

std::string installed_sequence(const std::string &path)
{
    mirn::tr_engine e;
    try {
        std::string bytes = mirn_test::read_file(path);
        mirn_packet<mirn::tr_engine>::pop(bytes, e);
    } catch (...) {
        return std::string();
    }
    return e.sequence;
}

TEST_F(ConnectionsE2E, EveryServersNewerTranslationsAreStoredAndTheRoundEndsOnce)
{
    // Each server holds its answer until the test lets it go, so the two
    // arrive in a known order.
    const std::string holding =
        R"({"lists": {"cli_list": [{"co_id": "op1", "user": "anna"}]}, "knobs": {"get_translations": "silent"}})";
    start_relay(holding);
    std::filesystem::create_directories(root + "/second");
    relay_e2e::relay_sim second(root + "/second", scenario(holding, 0, "G2", "Grid Two"));
    ASSERT_GT(second.port, 0);
    grid("Grid One", "G1", nullptr, {"op1"});
    grid("Grid Two", "G2", nullptr, {"op1"}, second.port);
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    // The last round was long ago: one is due.
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade", "1000", xstd::file);
    const long long before = std::time(nullptr);
    ASSERT_NO_FATAL_FAILURE(start_program());
    const char asked[] = "get_translations";
    ASSERT_TRUE(net_test::eventually([&] { return requests_of(relay->logged(), asked) == 1; }, 60000)) << said();
    ASSERT_TRUE(net_test::eventually([&] { return requests_of(second.logged(), asked) == 1; }, 60000)) << said();

    const std::string installed = install + "/translations/translations";
    const std::string older = tr_data("2"), newer = tr_data("3");
    auto answer = [](const std::string &data) {
        return R"(jox {"send": "get_translations", "text": )" + json_bytes(data) + "}";
    };
    ASSERT_TRUE(relay->say(answer(older)));
    ASSERT_TRUE(net_test::eventually([&] { return installed_sequence(installed) == "2"; }, 30000)) << said();
    ASSERT_TRUE(second.say(answer(newer)));
    ASSERT_TRUE(net_test::eventually([&] { return installed_sequence(installed) == "3"; }, 30000)) << said();
    EXPECT_EQ(mirn_test::read_file(installed), newer) << "stored byte for byte";

    // The round ends: the next one is a week from now.
    std::string last;
    ASSERT_TRUE(net_test::eventually(
        [&] {
            last = xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\tr_auto_upgrade");
            return last != "1000";
        },
        30000))
        << said();
    EXPECT_GE(std::stoll(last), before);

    // A new link to each server answers the protocol again; nobody asks
    // for translations any more.
    ASSERT_TRUE(relay->say(R"(jox {"drop": true})"));
    ASSERT_TRUE(second.say(R"(jox {"drop": true})"));
    ASSERT_TRUE(logged("connection broken restarting", 2)) << said();
    // A watched option makes every connection check its link again at once.
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\allow_sleep", "true", xstd::file);
    ASSERT_TRUE(logged("on_rpc_registered", 4)) << said();
    EXPECT_EQ(requests_of(relay->logged(), asked), 1u) << relay->logged();
    EXPECT_EQ(requests_of(second.logged(), asked), 1u) << second.logged();
    EXPECT_EQ(mirn_test::count_logged(harness_log(), "querying translations"), 2u) << said();
    program.reset();
}

} // namespace connections_e2e
