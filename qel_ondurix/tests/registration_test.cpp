// The computer's identity and registration: the uid and its markers, the
// "register" request and its reply, grants, "clone", the remote-access
// switch and the denial of every grant.
#include "control_conn_support.h"

#include <qel_ondurix/control/jox_on_demand.h>
#include <qel_ondurix/control/jox_save_event.h>

#include <mirn-rpt/data/config_store.h>
#include <support/log_capture.h>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <cstdlib>
#include <ctime>

namespace {

using namespace ondurix_test;
using strings = std::vector<std::string>;

// The listener as the registration reply meets it.
class fake_listener : public qel_jox::on_demand_rpc {
public:
    bool answer = true;
    bool fail = false;
    int p4_out = 0, p6_out = 0;
    std::vector<long> holds;
    std::vector<std::pair<int, int>> checks;
    bool active() override { return true; }
    bool check(int &p4, int &p6) override
    {
        checks.emplace_back(p4, p6);
        if (fail)
            throw mirn::exception("listen failed");
        p4 = p4_out;
        p6 = p6_out;
        return answer;
    }
    void enable_on_demand() override { ++enabled; }
    mirn::refc_obj<latch> hold(long seconds) override
    {
        holds.push_back(seconds);
        return mirn::refc_obj<latch>(new latch);
    }
    int hold_count() override { return int(holds.size()); }
    int enabled = 0;
};

class Registration : public control_conn_test {
protected:
    void SetUp() override
    {
        control_conn_test::SetUp();
        qel_jox::control_rpc::g_server_mode = true;
    }
    struct registered_request {
        std::string uid;
        string_map info;
        bool service = false;
        string_set clients;
        bool reassign = false;
    };
    static registered_request request_of(test_connection &rpc)
    {
        registered_request r;
        mirn::netbuf p = rpc.packet("register");
        mirn_packet<std::string>::pop(p, r.uid);
        mirn_packet<string_map>::pop(p, r.info);
        mirn_packet<bool>::pop(p, r.service);
        mirn_packet<string_set>::pop(p, r.clients);
        mirn_packet<bool>::pop(p, r.reassign);
        return r;
    }
    // The reply's fields in the order the computer reads them.
    static mirn::netbuf reply(bool result, const string_set &grants, const string_map &settings, bool store, int p4,
                              int p6)
    {
        return server_packet("ok", "register", {f(result), f(grants), f(settings), f(store), f(p4), f(p6)});
    }
};

TEST_F(Registration, TheUidIsCreatedOnceAndLoggedOnce)
{
    mirn_test::log_capture log;
    const std::string uid = qel_jox::get_quid();
    EXPECT_FALSE(uid.empty());
    EXPECT_EQ(system_value("Qel Ondurix\\uid"), uid);
    EXPECT_EQ(qel_jox::get_quid(), uid);
    mirn::errlog::wait_for_flush();
    const std::string all = log.all();
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
    EXPECT_TRUE(log.has("creating new quid"));
    EXPECT_TRUE(log.has("get_quid " + uid));
}

// What get_quid creates: hex digest, random hex, pid and time.
bool created_uid(const std::string &uid)
{
    static const std::regex shape("[0-9a-f]{32}-[0-9a-f]{12}-[0-9]+-[0-9]+");
    return std::regex_match(uid, shape);
}

TEST_F(Registration, AnIdThatCannotBeReadOrIsNoIdIsReplacedAndSaid)
{
    std::string noise(300, '\0');
    for (size_t i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 131 + 7) & 0xff);
    const std::string path = xstd::get_config_dir_ex(xstd::system, "Qel Ondurix\\uid");
    const struct {
        const char *what;
        std::function<void()> plant;
        std::vector<std::string> logged;
        bool stored; // the new id reached the file
    } rows[] = {
        {"a folder in its place",
         [&] { std::filesystem::create_directories(path); },
         {"cannot read " + path + ": not a file", "cannot store Qel Ondurix\\uid", "creating new quid"},
         false},
        // The value shown bounded and escaped, then the one used.
        {"300 bytes of noise", [&] { set_system_value("Qel Ondurix\\uid", noise); },
         {"store value \"Qel Ondurix\\uid\" is \"\\x07\\x8a\\x0d\\x90\\x13\\x96\\x19\\x9c\\x1f\\xa2%"
          "\\xa8+\\xae1\\xb47\\xba=\\xc0C\\xc6I\\xccO\\xd2U\\xd8[\\xdea\\xe4g\\xeam\\xf0s\\xf6y\\xfc\"... (300 bytes), "
          "no computer id: using ",
          "creating new quid"},
         true},
        {"an id with a blank", [&] { set_system_value("Qel Ondurix\\uid", "my id"); },
         {"store value \"Qel Ondurix\\uid\" is \"my id\", no computer id: using "}, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        qel_jox::reset_quid_state();
        r.plant();
        mirn_test::log_capture log;
        std::string uid;
        ASSERT_NO_THROW(uid = qel_jox::get_quid());
        EXPECT_TRUE(created_uid(uid)) << uid;
        // Later calls of this process keep the same id, stored or not.
        EXPECT_EQ(qel_jox::get_quid(), uid);
        mirn::errlog::wait_for_flush();
        for (const std::string &line : r.logged)
            EXPECT_TRUE(log.has(line)) << line << "\n" << log.all();
        EXPECT_EQ(read(path) == uid, r.stored);
        std::filesystem::remove_all(path);
        xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\uid", "", xstd::memory);
    }
    // An id another writer made of letters, digits and "-" is kept, and
    // one not of the form this system writes says so once.
    for (const char *kept : {"computer-1", "12345"}) {
        qel_jox::reset_quid_state();
        set_system_value("Qel Ondurix\\uid", kept);
        mirn_test::log_capture log;
        EXPECT_EQ(qel_jox::get_quid(), kept);
        EXPECT_EQ(qel_jox::get_quid(), kept);
        mirn::errlog::wait_for_flush();
        const std::string line =
            "store value \"Qel Ondurix\\uid\" is \"" + std::string(kept) + "\", not of the computer id's form: using it";
        const std::string all = log.all();
        EXPECT_NE(all.find(line), std::string::npos) << all;
        EXPECT_EQ(all.find(line), all.rfind(line)) << "said once\n" << all;
    }
}

TEST_F(Registration, TheMarkersClearStampsAndMarkEveryGridForReassignment)
{
    for (const char *g : {"gridA", "gridB"}) {
        auto def = stored_def(g);
        def.set_grid_setting("Qel Ondurix::installed", "1234");
    }
    {
        SCOPED_TRACE("the time stamp marker, uid kept");
        set_system_value("Qel Ondurix\\uid", "old-uid");
        set_system_value("Qel Ondurix\\timestamp", "1");
        qel_jox::control_rpc::g_server_mode = false;
        EXPECT_EQ(qel_jox::get_quid(), "old-uid");
        EXPECT_EQ(system_value("Qel Ondurix\\timestamp"), "1"); // the application leaves markers alone
        qel_jox::control_rpc::g_server_mode = true;
        mirn_test::log_capture log;
        EXPECT_EQ(qel_jox::get_quid(), "old-uid");
        EXPECT_EQ(system_value("Qel Ondurix\\timestamp"), "");
        for (const char *g : {"gridA", "gridB"})
            EXPECT_EQ(system_value(std::string("Grid\\") + g + "\\Qel Ondurix::installed"), "") << g;
        EXPECT_TRUE(log.has("timestamping Grid\\gridB"));
    }
    {
        SCOPED_TRACE("the ghost marker with the uid gone");
        set_system_value("Qel Ondurix\\uid", "");
        set_system_value("Qel Ondurix\\_ghost_", "true");
        mirn_test::log_capture log;
        const std::string uid = qel_jox::get_quid();
        EXPECT_NE(uid, "old-uid");
        EXPECT_FALSE(uid.empty());
        EXPECT_EQ(system_value("Qel Ondurix\\_ghost_"), "");
        for (const char *g : {"gridA", "gridB"})
            EXPECT_EQ(system_value(std::string("Grid\\") + g + "\\Ondurix::reassign"), "true") << g;
        mirn::errlog::wait_for_flush();
        EXPECT_TRUE(log.has("ghosting configuration"));
        EXPECT_TRUE(log.has("get_quid " + uid));
    }
}

TEST_F(Registration, TheRequestCarriesTheComputersInformationAndTheGrantsDigest)
{
    auto def = stored_def("gridR");
    def.save_jox_clients({"c1", "c2"}, false);
    def.set_grid_setting("Qel Ondurix::installed", "777");
    set_system_value("Grid\\gridR\\Ondurix::push_ticket", "pt1");
    set_system_value("Qel Ondurix\\wol_addr", "aa:bb:cc:dd:ee:ff");
    set_system_value("Qel Ondurix\\wol_secureon", "so");
    write(install + "/customization.txt", "custom text");
    set_system_value("Qel Ondurix\\uid", "uid-1");
    // MD5 of the packed set {"c1", "c2"} (bytes 6332020163310201 0201), in
    // Base64.
    const char digest[] = "TuOvBNx/kD89U29HGFq5Sg==";

    auto c = make(def);
    c.rpc->wol_mask = "255.255.255.0";
    c.rpc->wol_group = "01:02:03:04:05:06";
    c.rpc->register_comp(nullptr);
    registered_request r = request_of(*c.rpc);
    EXPECT_EQ(r.uid, "uid-1");
    EXPECT_TRUE(r.service);
    EXPECT_FALSE(r.reassign);
    EXPECT_TRUE(r.clients.empty());
    for (const char *key : {"platform", "mac", "product", "name"})
        EXPECT_EQ(r.info.count(key), 1u) << key;
    const string_map expected = {{"access_md5", digest},
                                 {"custom", "custom text"},
                                 {"server_upgrades", "true"},
                                 {"wol_addr", "aa:bb:cc:dd:ee:ff"},
                                 {"wol_secureon", "so"},
                                 {"wol_mask", "255.255.255.0"},
                                 {"wol_group", "01:02:03:04:05:06"},
                                 {"server_addr", "relay.example"},
                                 {"installed", "777"},
                                 {"push_ticket", "pt1"}};
    for (const auto &[key, value] : expected)
        EXPECT_EQ(r.info[key], value) << key;

    // Marked for reassignment, the grants go along; the digest is the same.
    set_system_value("Grid\\gridR\\Ondurix::reassign", "true");
    set_system_value("Qel Ondurix\\server_upgrades", "false");
    auto d = make(def);
    const bool service = false;
    d.rpc->register_comp(&service);
    r = request_of(*d.rpc);
    EXPECT_TRUE(r.reassign);
    EXPECT_FALSE(r.service);
    EXPECT_EQ(r.clients, (string_set{"c1", "c2"}));
    EXPECT_EQ(r.info["access_md5"], digest);
    EXPECT_EQ(r.info.count("server_upgrades"), 0u);
    EXPECT_EQ(r.info.count("wol_mask"), 0u);

    // A user-store definition never registers.
    auto u = make(stored_def("gridU", xstd::user));
    u.rpc->register_comp(nullptr);
    EXPECT_TRUE(u.rpc->sent().empty());
}

TEST_F(Registration, AReplyAfterACloneMovesTheGrantsAndRecordsIt)
{
    const struct {
        const char *what;
        string_set local;
        bool store;
        string_set after;
        const char *log;
        const char *access_old;
        const char *access_new;
    } rows[] = {
        {"stored", {"a"}, true, {"x", "y"}, "using new connections", "a", "x,y"},
        {"not stored", {"a"}, false, {"a"}, "not using ghosted connections", "a", "x,y"},
        {"nothing granted before", {}, true, {}, "clearing grant list", "", "x,y"},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string grid = "gridC" + std::to_string(++n);
        auto def = stored_def(grid);
        def.save_jox_clients(r.local, false);
        set_system_value("Grid\\" + grid + "\\Ondurix::reassign", "true");
        set_system_value("Grid\\" + grid + "\\Ondurix::push_ticket", "pt");
        auto c = make(def);
        mirn_test::log_capture log;
        feed(*c.rpc, reply(true, {"x", "y"}, {{"k", "v"}}, r.store, 0, 0));
        EXPECT_EQ(c.sink->lines(), (strings{"on_demand_reset()", "registered(false)"}));
        EXPECT_TRUE(c.rpc->registered);
        string_set now;
        c.rpc->definition.load_jox_clients(now);
        EXPECT_EQ(now, r.after);
        EXPECT_EQ(system_value("Grid\\" + grid + "\\Ondurix::reassign"), "");
        EXPECT_EQ(system_value("Grid\\" + grid + "\\Ondurix::push_ticket"), "");
        string_map settings;
        c.rpc->definition.get_grid_setting_map("Qel Ondurix::srv_settings", settings);
        EXPECT_EQ(settings, (string_map{{"k", "v"}}));
        mirn::errlog::wait_for_flush();
        EXPECT_TRUE(log.has(r.log));
        const std::string line = history().substr(history().rfind("<event>"));
        EXPECT_NE(line.find(std::string("<access_new>") + r.access_new + "</access_new><access_old>" + r.access_old +
                            "</access_old>"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("<id>clone</id><status>ok</status>"), std::string::npos) << line;
    }
}

TEST_F(Registration, AReplyWithoutReassignmentKeepsTheLocalGrants)
{
    auto def = stored_def("gridN");
    def.save_jox_clients({"a"}, false);
    auto c = make(def);
    c.rpc->module_protocol = "23";
    mirn_test::log_capture log;
    feed(*c.rpc, reply(true, {"x"}, {}, true, 0, 0));
    EXPECT_EQ(c.sink->lines(), (strings{"on_demand_reset()", "registered(true)"}));
    string_set now;
    c.rpc->definition.load_jox_clients(now);
    EXPECT_EQ(now, (string_set{"a"}));
    mirn::errlog::wait_for_flush();
    EXPECT_TRUE(log.has("ignoring new connections (count = 1)"));
    EXPECT_TRUE(log.has("we received store ghost, but didnt send ghost request!!"));
    EXPECT_EQ(history(), "");

    // The application's connection only notes that it registered.
    qel_jox::control_rpc::g_server_mode = false;
    auto g = make(stored_def("gridG"));
    feed(*g.rpc, reply(false, {}, {}, false, 0, 0));
    EXPECT_EQ(g.sink->lines(), (strings{"registered(true)"}));
}

// A tmpfs of a few pages over the system store, filled up: every write
// under the store then fails as on a full disk.
class full_store {
public:
    explicit full_store(const std::string &store) : point(store)
    {
        if (::mount("tmpfs", point.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            return;
        mounted = true;
    }
    // Copies what the store held before the mount, then fills what is left.
    void fill(const std::map<std::string, std::string> &files)
    {
        for (const auto &[rel, bytes] : files) {
            std::filesystem::create_directories(std::filesystem::path(point + "/" + rel).parent_path());
            std::ofstream(point + "/" + rel, std::ios::binary) << bytes;
        }
        std::ofstream filler(point + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), std::streamsize(block.size())) && filler.flush()) {
        }
    }
    ~full_store()
    {
        if (mounted)
            ::umount2(point.c_str(), MNT_DETACH);
    }
    bool mounted = false;

private:
    std::string point;
};

// The store's files below its root, by relative path.
std::map<std::string, std::string> store_files(const std::string &store)
{
    std::map<std::string, std::string> out;
    for (const auto &e : std::filesystem::recursive_directory_iterator(store))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            std::stringstream bytes;
            bytes << in.rdbuf();
            out[std::filesystem::relative(e.path(), store).string()] = bytes.str();
        }
    return out;
}

TEST_F(Registration, AReplyWhoseValuesCannotBeStoredKeepsTheLinkAndTheValuesInMemory)
{
    auto def = stored_def("gridF");
    def.save_jox_clients({"a"}, false);
    set_system_value("Qel Ondurix\\uid", "uid-full");
    const std::string store = root + "/etc/tevrin";
    const auto before = store_files(store);
    full_store disk(store);
    if (!disk.mounted)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << "): needs root";
    disk.fill(before);
    xstd::set_config_string_ex(xstd::system, "Grid\\gridF\\Ondurix::reassign", "true", xstd::memory);

    auto c = make(def);
    mirn_test::log_capture log;
    feed(*c.rpc, reply(true, {"x", "y"}, {{"k", "v"}}, true, 0, 0));
    EXPECT_EQ(c.sink->lines(), (strings{"on_demand_reset()", "registered(false)"}));
    EXPECT_TRUE(c.rpc->sent().empty()) << c.rpc->sent().front();
    string_map settings;
    c.rpc->definition.get_grid_setting_map("Qel Ondurix::srv_settings", settings);
    EXPECT_EQ(settings, (string_map{{"k", "v"}}));
    string_set now;
    c.rpc->definition.load_jox_clients(now);
    EXPECT_EQ(now, (string_set{"x", "y"}));
    mirn::errlog::wait_for_flush();
    EXPECT_TRUE(log.has("cannot store Grid\\gridF\\Qel Ondurix::srv_settings")) << log.all();
    EXPECT_TRUE(log.has("cannot store the granted clients")) << log.all();
}

TEST_F(Registration, TheReplyStartsOrEndsOnDemandModeWithItsPorts)
{
    const struct {
        const char *what;
        const char *use; // server setting "use_on_demand"
        bool answer;
        bool fail;
        int p4, p6;
        strings sent;
        strings notes;
        std::vector<long> holds; // beyond the connection's own
        const char *log;
    } rows[] = {
        {"check asked", "1", true, false, 0, 0, {"on_demand"}, {"registered(true)"}, {}, "starting check"},
        {"already enabled", "1", false, false, 5, 6, {}, {"registered(true)"}, {5}, "already enabled"},
        {"listener fails, ports known", "1", true, true, 5, 6, {"on_demand"}, {"on_demand_reset()", "registered(true)"},
         {}, "cannot enable on_demand: listen failed"},
        {"mode off, ports known", "0", true, false, 5, 0, {"on_demand"}, {"on_demand_reset()", "registered(true)"}, {},
         "on_demand was ipv4:5, ipv6:0"},
        {"mode off, no ports", "0", true, false, 0, 0, {}, {"on_demand_reset()", "registered(true)"}, {}, nullptr},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        auto c = make(stored_def("gridO" + std::to_string(++n)));
        c.rpc->module_protocol = "23,24";
        fake_listener *listener = new fake_listener;
        mirn::refc_obj<qel_jox::on_demand_rpc> keep(listener);
        listener->answer = r.answer;
        listener->fail = r.fail;
        listener->p4_out = 41;
        listener->p6_out = 61;
        c.rpc->on_demand = keep;
        c.rpc->on_demand_hold = listener->hold(2);
        mirn_test::log_capture log;
        feed(*c.rpc, reply(true, {}, {{"use_on_demand", r.use}}, false, r.p4, r.p6));
        EXPECT_EQ(c.rpc->sent(), r.sent);
        EXPECT_EQ(c.sink->lines(), r.notes);
        EXPECT_EQ(std::vector<long>(listener->holds.begin() + 1, listener->holds.end()), r.holds);
        if (r.log) {
            mirn::errlog::wait_for_flush();
            EXPECT_TRUE(log.has(r.log)) << log.all();
        }
        if (r.sent.empty())
            continue;
        mirn::netbuf p = c.rpc->packet("on_demand");
        std::string sub;
        mirn_packet<std::string>::pop(p, sub);
        if (std::string(r.what) == "check asked") {
            EXPECT_EQ(sub, "check");
            int p4 = 0, p6 = 0;
            mirn_packet<int>::pop(p, p4);
            mirn_packet<int>::pop(p, p6);
            EXPECT_EQ(std::make_pair(p4, p6), std::make_pair(41, 61));
            EXPECT_TRUE(bool(c.rpc->on_demand));
        } else {
            EXPECT_EQ(sub, "disable");
            EXPECT_TRUE(p.empty());
            EXPECT_FALSE(bool(c.rpc->on_demand));
        }
    }
}

TEST_F(Registration, GrantsAreCountedAndAnUnaskedOneIsIgnored)
{
    auto c = make(stored_def("gridK"));
    c.rpc->co_grant_computer("op1", {{"mode", "full"}});
    c.rpc->co_grant_computer("op2", {});
    EXPECT_EQ(c.rpc->sent(), (strings{"grant", "grant"}));
    EXPECT_EQ(c.rpc->grant_lock.users(), 2);
    mirn::netbuf p = c.rpc->packet("grant");
    std::string client;
    string_map options;
    mirn_packet<std::string>::pop(p, client);
    mirn_packet<string_map>::pop(p, options);
    EXPECT_EQ(client, "op1");
    EXPECT_EQ(options, (string_map{{"mode", "full"}, {"no_notify", "true"}}));

    set_system_value("Qel Ondurix\\password", "short");
    mirn_test::log_capture log;
    feed(*c.rpc, server_packet("ok", "grant", {f("op1")}));
    set_system_value("Qel Ondurix\\password", "long enough");
    feed(*c.rpc, server_packet("ok", "grant", {f("op2")}));
    feed(*c.rpc, server_packet("ok", "grant", {f("op3")}));
    EXPECT_EQ(c.sink->lines(), (strings{"handle_error_code(set_jox_password,[])", "clear_admin_tasks(true,op1)",
                                        "clear_admin_tasks(true,op2)"}));
    string_set granted;
    c.rpc->definition.load_jox_clients(granted);
    EXPECT_EQ(granted, (string_set{"op1", "op2"}));
    EXPECT_EQ(c.rpc->grant_lock.users(), 0);
    mirn::errlog::wait_for_flush();
    EXPECT_TRUE(log.has("added new connection token op2"));
    EXPECT_TRUE(log.has("out of order grant ok !!"));
}

TEST_F(Registration, RepliesAUserStoreConnectionNeverAskedForEndOnlyThatConnection)
{
    for (const char *command : {"register", "grant"}) {
        SCOPED_TRACE(command);
        auto c = make(stored_def("gridU", xstd::user));
        c.rpc->grant_lock.inc();
        mirn_test::log_capture log;
        feed(*c.rpc, server_packet("ok", command, {f(std::string("x"))}));
        EXPECT_EQ(c.rpc->sent(), (strings{"stop_connection"}));
        EXPECT_EQ(fatal_stops, 0);
        EXPECT_TRUE(c.sink->lines().empty());
        mirn::errlog::wait_for_flush();
        EXPECT_TRUE(log.has(std::string("unasked reply \"") + command + "\" on a user-store connection"));
        c.rpc->grant_lock.dec();
    }
}

TEST_F(Registration, WriteJoxEnabledStoresTheSwitchAndItsTime)
{
    const time_t before = ::time(nullptr);
    qel_jox::control_rpc::write_jox_enabled(false);
    EXPECT_EQ(system_value("Qel Ondurix\\enabled"), "false");
    const long changed = std::atol(system_value("Qel Ondurix\\changed").c_str());
    EXPECT_GE(changed, long(before));
    EXPECT_LE(changed, long(::time(nullptr)));
    qel_jox::control_rpc::write_jox_enabled(true);
    EXPECT_EQ(system_value("Qel Ondurix\\enabled"), "true");
}

TEST_F(Registration, DenyAllEmptiesTheGrantsOfItsGridsUnderTheGrantLock)
{
    for (const char *g : {"gridA", "gridB", "gridC"}) {
        auto def = stored_def(g);
        def.save_jox_clients({"x"}, false);
    }
    auto granted = [](const char *g) {
        qel_jox::connection_def def(xstd::system);
        def.grid_conf = g;
        string_set s;
        def.load_jox_clients(s);
        return s;
    };
    {
        jox_utils::file_locker busy(jox_utils::grant_lock_name());
        busy.inc();
        qel_jox::control_rpc::deny_all({"gridA"});
        EXPECT_EQ(granted("gridA"), (string_set{"x"}));
        busy.dec();
    }
    qel_jox::control_rpc::deny_all({"gridA", "gridB", "missing"});
    EXPECT_TRUE(granted("gridA").empty());
    EXPECT_TRUE(granted("gridB").empty());
    EXPECT_EQ(granted("gridC"), (string_set{"x"}));
}

using RegistrationDeathTest = Registration;

// The clone command ends the service at once, after its history record and
// with the identity prepared for the restart. The child is a fresh run of
// this test; it works in the parent's folders, named in the environment.
TEST_F(RegistrationDeathTest, CloneEndsTheProcessAfterPreparingTheNewIdentity)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char *shared = std::getenv("JOX_CLONE_ROOT")) {
        // The child's own folder is never cleaned up after the kill.
        mirn_test::remove_temp_dir(root);
        root = shared;
        install = root + "/install/Qel Ondurix";
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        jox_utils::set_path_install(install);
    } else {
        setenv("JOX_CLONE_ROOT", root.c_str(), 1);
    }
    auto def = stored_def("gridZ");
    def.save_jox_clients({"op1"}, false);
    stored_def("gridY");
    set_system_value("Qel Ondurix\\uid", "uid-before");
    auto c = make(def);
    qel_jox::control_rpc::reset_exits();
    EXPECT_EXIT(feed(*c.rpc, server_packet("notify", "clone", {})), ::testing::KilledBySignal(SIGKILL), "");
    unsetenv("JOX_CLONE_ROOT");

    const std::string uid = system_value("Qel Ondurix\\uid");
    EXPECT_FALSE(uid.empty());
    EXPECT_NE(uid, "uid-before");
    EXPECT_EQ(system_value("Qel Ondurix\\_ghost_"), "");
    for (const char *g : {"gridZ", "gridY"})
        EXPECT_EQ(system_value(std::string("Grid\\") + g + "\\Ondurix::reassign"), "true") << g;
    EXPECT_NE(history().find("<id>clone_begin</id><status>ok</status>"), std::string::npos) << history();
}

} // namespace
