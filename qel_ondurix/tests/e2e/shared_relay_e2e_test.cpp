// The shared relay connection against the stand-in relay: server connection
// tasks with the real automatic transport and multiplexer, recording control
// channel ends, files on the PROGRAMS channel and the signed part cache.
#include "../relay_end_support.h"

#include <qel_ondurix/control/jox_server_connect.h>

#include <mirn-rpt/app/signed_parts.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/relay/connection_def.h>

#include <net/net_test_support.h>
#include <relay/e2e/relay_sim_support.h>
#include <support/temp_dir.h>
#include <support/test_helpers.h>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace shared_relay_e2e {

using mirn::object;
using qel_jox::connection_def;
using relay_end_test::journal;
using relay_end_test::make_end;
using relay_end_test::recording_end;

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The relay's log line of a secure channel's opening.
std::string open_line(int channel, const std::string &service)
{
    return R"({"channel": )" + std::to_string(channel) +
           R"(, "event": "open", "inside_tls": true, "secure": true, "service": ")" + service + R"("})";
}

// A port nobody listens on right now, for a relay that must come up on the
// address a redirect names.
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

class SharedRelayE2E : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("shared-relay");
        ASSERT_FALSE(root.empty());
        std::filesystem::create_directories(root + "/etc");
        std::filesystem::create_directories(root + "/files");
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        setenv("HOME", root.c_str(), 1);
        ASSERT_EQ(mirn::process::system("/usr/bin/python3", {MIRN_RELAY_CERTS, root}, 60), 0);
        // The relay's certificate is pinned before the first contact.
        mirn::connection_def("", "Grid One", "", xstd::system)
            .set_grid_setting("key_cs", mirn_test::read_file(root + "/v1.pem"));
        {
            mirn::global_lock lock;
            mux_struct::g_server_connections.clear();
            server_connect_thread::failed_rqueue_servers().clear();
        }
        server_connect_thread::reset_hooks();
        server_connect_thread::g_wait_ms = 60000;
    }
    void TearDown() override
    {
        std::map<std::string, object<mux_struct>> left;
        {
            mirn::global_lock lock;
            left.swap(mux_struct::g_server_connections);
        }
        for (auto &[key, record] : left)
            record->broken();
        relay.reset();
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }

    // `more` goes into the "programs" keys, `top` beside them.
    std::string scenario(const std::string &more = "", const std::string &top = "") const
    {
        return R"({"connection_data": {"grid_id": "G1", "grid_name": "Grid One"},
                   "connection_data_files": {"key_cs": ")" + root + R"(/v1.pem"},
                   "inner_tls": {"cert": ")" + root + R"(/v1.pem", "key": ")" + root + R"(/v1.key"},
                   "programs": {"dir": ")" + root + R"(/files", "piece": 1000)" + more + "}" + top + "}";
    }
    void start_relay(const std::string &more = "", const std::string &top = "")
    {
        relay = std::make_unique<relay_e2e::relay_sim>(root, scenario(more, top));
        ASSERT_GT(relay->port, 0);
        address = "127.0.0.1:" + std::to_string(relay->port);
    }
    connection_def definition(const std::string &name, const std::string &cp = "", const std::string &append = "")
    {
        connection_def def("G1", name, cp, xstd::system);
        def.set_grid_setting("Qel Ondurix::address", address);
        def.set_grid_setting("__append__server__", append);
        def.set_grid_setting_map("Qel Ondurix::connect_options", {{"force", "direct"}});
        return def;
    }
    sink_ref attempt(const connection_def &def, const std::string &name, bool active = true)
    {
        sink_ref end = make_end(name, events);
        end.get()->active = active;
        server_connect_thread(def, end).run();
        return end;
    }
    bool wait_log(const std::string &text, int ms = 20000)
    {
        return net_test::eventually([&] { return relay->logged().find(text) != std::string::npos; }, ms);
    }
    void put_file(const std::string &name, const std::string &bytes)
    {
        std::ofstream(root + "/files/" + name, std::ios::binary) << bytes;
    }
    static std::string pattern(size_t size, char seed)
    {
        std::string out(size, '\0');
        for (size_t i = 0; i < size; ++i)
            out[i] = char(seed + (i * 7) % 61);
        return out;
    }

    std::string root;
    std::string address;
    std::unique_ptr<relay_e2e::relay_sim> relay;
    journal events;
};

TEST_F(SharedRelayE2E, DefinitionsShareOneConnectionUntilChannelSix)
{
    ASSERT_NO_FATAL_FAILURE(start_relay());
    sink_ref a = attempt(definition("def-a"), "a");
    sink_ref b = attempt(definition("def-b"), "b");
    ASSERT_EQ(events.lines(), (std::vector<std::string>{"a connected", "b connected"})) << relay->logged();
    EXPECT_EQ(a.get()->channel, 4);
    EXPECT_EQ(b.get()->channel, 5);
    EXPECT_EQ(a.get()->relay_id, b.get()->relay_id);
    // The relay logs an opening once it read it.
    ASSERT_TRUE(wait_log(open_line(5, "QEL_JOX"))) << relay->logged();
    const std::string log = relay->logged();
    EXPECT_EQ(count_of(log, R"("event": "request")"), 1u) << log;
    for (const std::string &open : {open_line(2, "PROGRAMS"), open_line(3, "ACTIONS"), open_line(4, "QEL_JOX"),
                                    open_line(5, "QEL_JOX")})
        EXPECT_EQ(count_of(log, open), 1u) << open << "\n" << log;

    sink_ref c = attempt(definition("def-c"), "c");
    EXPECT_EQ(c.get()->channel, 6);
    sink_ref d = attempt(definition("def-d"), "d");
    for (const char *line : {"a broken", "b broken", "c broken"})
        EXPECT_TRUE(events.wait(line, 20000)) << line;
    EXPECT_EQ(events.count("d connected"), 1u);
    EXPECT_EQ(d.get()->channel, 4);
    EXPECT_NE(d.get()->relay_id, a.get()->relay_id);
    ASSERT_TRUE(net_test::eventually([&] { return count_of(relay->logged(), open_line(4, "QEL_JOX")) == 2; }, 20000));
    EXPECT_EQ(count_of(relay->logged(), R"("event": "request")"), 2u);
    for (const char *line : {"a broken", "b broken", "c broken"})
        EXPECT_EQ(events.count(line), 1u) << line;
    EXPECT_EQ(events.count("d broken"), 0u);
}

TEST_F(SharedRelayE2E, ProgramFilesReachTheirEndAndComeBackWholeThroughTheCache)
{
    const std::string cached = pattern(3000, 'a');
    const std::string first = pattern(2500, 'b');
    const std::string second = pattern(1200, 'c');
    put_file("part1.bin", first);
    put_file("part2.bin", second);
    ASSERT_NO_FATAL_FAILURE(start_relay());
    sink_ref a = attempt(definition("files"), "a");
    ASSERT_EQ(events.count("a connected"), 1u) << relay->logged();
    object<mux_struct> record = mux_struct::get_mux_server(definition("files"), false);
    ASSERT_TRUE(record);
    {
        mirn::global_lock lock;
        record->download_routes["p1"] = a.get()->channel;
        record->download_routes["p2"] = a.get()->channel;
    }
    auto *end = static_cast<recording_end *>(a.get());
    // The relay plays a file on the PROGRAMS channels it has opened.
    ASSERT_TRUE(wait_log(open_line(4, "QEL_JOX"))) << relay->logged();
    ASSERT_TRUE(relay->say(R"(programs {"file": "part1.bin", "id": "p1", "extras": true})"));
    ASSERT_TRUE(events.wait("a p1 done 2500 0", 20000)) << ::testing::PrintToString(events.lines());
    const std::string got_first = end->done_text();
    EXPECT_EQ(got_first, first);
    ASSERT_TRUE(relay->say(R"(programs {"file": "part2.bin", "id": "p2"})"));
    ASSERT_TRUE(events.wait("a p2 done 1200 0", 20000));
    const std::string got_second = end->done_text();
    EXPECT_EQ(events.count("a p1 start part1.bin 2500"), 1u);

    const std::string cache = root + "/cache";
    mirn::construct_signed_parts::prepare_cache(cache, 50);
    std::ofstream(cache + "/" + mirn::construct_signed_parts::cache_name(xstd::get_md5(cached)), std::ios::binary)
        << cached;
    mirn::construct_signed_parts answer;
    mirn::construct_signed_parts::chunk from_cache;
    from_cache.md5 = xstd::get_md5(cached);
    answer.chunks.push_back(from_cache);
    for (const std::string *bytes : {&got_first, &got_second}) {
        mirn::construct_signed_parts::chunk inline_part;
        inline_part.data = mirn::netbuf::from_string(*bytes);
        answer.chunks.push_back(inline_part);
    }
    xstd::sha512 hash;
    const std::string whole = cached + first + second;
    hash.update(whole.data(), whole.size());
    answer.signature = hash.finish();
    answer.signature_type = mirn::construct_signed_parts::signature_sha512;
    mirn::netbuf out;
    ASSERT_EQ(answer.save(cache, out), 0);
    EXPECT_EQ(out.to_string(), whole);
    std::set<std::string> held;
    mirn::construct_signed_parts::get_my_md5(cache, held);
    EXPECT_EQ(held, (std::set<std::string>{xstd::get_md5(cached), xstd::get_md5(first), xstd::get_md5(second)}));
}

TEST_F(SharedRelayE2E, EndingTheRelayBreaksEveryEndOnceAndCancelsItsDownloads)
{
    put_file("slow.bin", pattern(200000, 'd'));
    ASSERT_NO_FATAL_FAILURE(start_relay(R"(, "pace_ms": 20)"));
    sink_ref a = attempt(definition("end-a"), "a");
    sink_ref b = attempt(definition("end-b"), "b");
    ASSERT_EQ(events.lines(), (std::vector<std::string>{"a connected", "b connected"})) << relay->logged();
    object<mux_struct> record = mux_struct::get_mux_server(definition("end-a"), false);
    ASSERT_TRUE(record);
    {
        mirn::global_lock lock;
        record->download_routes["slow"] = a.get()->channel;
    }
    ASSERT_TRUE(wait_log(open_line(5, "QEL_JOX"))) << relay->logged();
    ASSERT_TRUE(relay->say(R"(programs {"file": "slow.bin", "id": "slow"})"));
    ASSERT_TRUE(events.wait("a slow start slow.bin 200000", 20000));
    relay.reset();
    for (const char *line : {"a slow canceled  0", "a broken", "b broken"})
        EXPECT_TRUE(events.wait(line, 30000)) << line << "\n" << ::testing::PrintToString(events.lines());
    for (const char *line : {"a slow canceled  0", "a broken", "b broken"})
        EXPECT_EQ(events.count(line), 1u) << line;
    EXPECT_FALSE(mux_struct::get_mux_server(definition("end-a"), false));
}

TEST_F(SharedRelayE2E, TheResumeHandshakeOnlyWithProtocol25AndNoFailedAttempt)
{
    ASSERT_NO_FATAL_FAILURE(start_relay());
    attempt(definition("plain", ""), "plain");
    ASSERT_EQ(events.count("plain connected"), 1u) << relay->logged();
    EXPECT_EQ(count_of(relay->logged(), R"("event": "rq-request")"), 0u);

    // A failed attempt to the server: the next build goes without it.
    attempt(definition("failing", "25", "f"), "failing", false);
    EXPECT_EQ(events.count("failing broken"), 1u);
    attempt(definition("after-failure", "25", "x"), "after");
    ASSERT_EQ(events.count("after connected"), 1u) << relay->logged();
    EXPECT_EQ(count_of(relay->logged(), R"("event": "rq-request")"), 0u);

    // After that success it is allowed again.
    attempt(definition("queued", "25", "q"), "queued");
    ASSERT_EQ(events.count("queued connected"), 1u) << relay->logged();
    EXPECT_TRUE(wait_log(R"("event": "rq-request")")) << relay->logged();
    EXPECT_EQ(count_of(relay->logged(), R"("event": "rq-request")"), 1u);
}

TEST_F(SharedRelayE2E, ARedirectLeavesTheAddressUsed)
{
    const int port = free_port();
    ASSERT_GT(port, 0);
    const std::string target = "127.0.0.2:" + std::to_string(port);
    ASSERT_NO_FATAL_FAILURE(start_relay("", R"(, "port": )" + std::to_string(port) +
                                                R"(, "fields": {"Service-Address": ")" + target +
                                                R"(", "Service-Here": "0"}, "second_instance": {})"));
    connection_def def = definition("redirected");
    def.set_grid_setting("Qel Ondurix::address", "");
    def.set_grid_setting("address", address);
    attempt(def, "r");
    ASSERT_EQ(events.count("r connected"), 1u) << relay->logged();
    EXPECT_EQ(def.get_server(), target);
    EXPECT_NE(relay->logged().find(R"("local": "127.0.0.2")"), std::string::npos) << relay->logged();
    EXPECT_TRUE(mux_struct::get_mux_server(def, false));
}

} // namespace shared_relay_e2e
