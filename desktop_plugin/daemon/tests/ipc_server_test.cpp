// The dispatcher: requests popped from the end, the peer rules, the
// replies with their status last.
#include "helper_test_support.h"

#include "../../ipc2/tests/ipc2_test_support.h"

#include <daemon/ipc_server.h>

#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace helper_test;
using daemon_client::peer_info;
using string_map = std::map<std::string, std::string>;

class recording_ifc : public daemon_client::ifc {
public:
    bool check(const std::string &id) override
    {
        calls.push_back("check " + id);
        return id == "local";
    }
    std::string install(const std::string &path, bool &installed) override
    {
        calls.push_back("install " + path);
        installed = true;
        return "id";
    }
    std::string start(const std::string &instance, const std::string &package, const std::string &command,
                      const string_map &params, int32_t &result, const peer_info *peer) override
    {
        calls.push_back("start " + instance + " " + package + " " + command + " " + std::to_string(params.size()));
        seen_peer = *peer;
        if (fail_with)
            throw mirn::exception(*fail_with);
        result = -7;
        return "/s/qel_agent_" + instance + ".dat";
    }
    void remove(const std::string &instance, const peer_info *peer) override
    {
        calls.push_back("delete " + instance);
        seen_peer = peer ? *peer : peer_info{-1, -1, 99};
        if (foreign)
            throw std::runtime_error("odd");
    }
    void version(int64_t &version, std::string &info, std::string *runtime) override
    {
        calls.push_back(runtime ? "version+runtime" : "version");
        version = -3;
        info = "Compiled date Dec 16 2026";
        if (runtime)
            *runtime = "/rt";
    }
    std::vector<std::string> calls;
    peer_info seen_peer{-1, -1, 99};
    std::optional<std::string> fail_with;
    bool foreign = false;
};

std::string request(const std::vector<std::string> &fields_then_command)
{
    std::string r;
    for (const std::string &f : fields_then_command)
        mirn_packet<std::string>::push(r, f);
    return r;
}

std::string start_request(uint64_t claimed_pid, const std::string &instance = "12ab")
{
    std::string pid, r;
    mirn::packet_push_unsigned(pid, claimed_pid);
    mirn_packet<std::string>::push(r, pid);
    mirn_packet<string_map>::push(r, string_map{{"a", "1"}, {"b", "2"}});
    for (const std::string &f : {std::string("connect_restore"), std::string("local"), instance, std::string("start")})
        mirn_packet<std::string>::push(r, f);
    return r;
}

std::string pop(std::string &reply)
{
    std::string s;
    mirn_packet<std::string>::pop(reply, s);
    return s;
}

// The dispatcher acts for the peer the endpoint read at accept (here this
// process), never for whatever its descriptor names later.
class Dispatcher : public ::testing::Test {
protected:
    recording_ifc target;
    const peer_info self{5, ::getpid(), ::geteuid()};
};

TEST_F(Dispatcher, EachCommandPopsItsFieldsAndPushesItsReplyBeforeTheStatus)
{
    std::string r = daemon_impl::ipc_2_ifc(nullptr, request({"local", "check"}), target);
    EXPECT_EQ(pop(r), "");
    EXPECT_TRUE(mirn::packet_pop_bool(r));
    EXPECT_TRUE(r.empty());

    r = daemon_impl::ipc_2_ifc(nullptr, request({"version"}), target);
    EXPECT_EQ(pop(r), "");
    EXPECT_EQ(mirn::packet_pop_signed(r, 8), -3);
    EXPECT_EQ(pop(r), "Compiled date Dec 16 2026");
    EXPECT_EQ(pop(r), "/rt");
    EXPECT_TRUE(r.empty());

    r = daemon_impl::ipc_2_ifc(&self, start_request(uint64_t(::getpid())), target);
    EXPECT_EQ(pop(r), "");
    EXPECT_EQ(pop(r), "/s/qel_agent_12ab.dat");
    EXPECT_EQ(mirn::packet_pop_signed(r, 4), -7);
    EXPECT_EQ(target.seen_peer.socket, 5);
    EXPECT_EQ(target.seen_peer.pid, ::getpid());
    EXPECT_EQ(target.seen_peer.uid, ::geteuid());

    r = daemon_impl::ipc_2_ifc(&self, request({"12ab", "delete"}), target);
    EXPECT_EQ(pop(r), "");
    EXPECT_EQ(pop(r), "");
    EXPECT_EQ(target.seen_peer.uid, ::geteuid());
    EXPECT_EQ(target.calls, (std::vector<std::string>{"check local", "version+runtime",
                                                      "start 12ab local connect_restore 2", "delete 12ab"}));
}

TEST_F(Dispatcher, FailuresComeBackAsTheStatusAndNothingRuns)
{
    const struct {
        const char *name;
        std::string request;
        int descriptor;
        std::string status;
        bool helper_form;
    } cases[] = {
        {"unsafe check", request({"a/b", "check"}), 0, "unsafe id", true},
        {"install refused", request({"/p.json", "install"}), 0, "Command is not allowed.", false},
        {"unknown", request({"reboot"}), 0, "unknown command", true},
        {"claimed pid of another", start_request(uint64_t(::getpid()) + 1), -1, "input pid is invalid", true},
        {"unsafe instance", start_request(uint64_t(::getpid()), "x.."), -1, "unsafe id", true},
        {"unsafe delete", request({"..", "delete"}), -1, "unsafe id", true},
        {"fields missing", request({"start"}), 0, mirn::exception(mirn::packet_parse_e).description(), false},
        {"a peer without a pid", start_request(1), -2, "cannot get pid from pipe", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        const peer_info no_pid{5, 0, ::geteuid()};
        const peer_info *from = k.descriptor == -1 ? &self : k.descriptor == -2 ? &no_pid : nullptr;
        ipc2_test::log_capture log;
        std::string r = daemon_impl::ipc_2_ifc(from, k.request, target);
        const std::string status = pop(r);
        if (k.helper_form)
            EXPECT_TRUE(is_helper_error(status, k.status)) << status;
        else
            EXPECT_EQ(status, k.status);
        EXPECT_EQ(log.count("ipc_2_ifc: exception: " + status), 1);
    }
    EXPECT_TRUE(target.calls.empty());
}

TEST_F(Dispatcher, EmptyRequestGetsAnEmptyReplyOtherErrorsNA)
{
    ipc2_test::log_capture log;
    EXPECT_EQ(daemon_impl::ipc_2_ifc(nullptr, std::string(), target), "");
    EXPECT_EQ(log.count("ipc_2_ifc: received no command"), 1);
    target.foreign = true;
    std::string r = daemon_impl::ipc_2_ifc(nullptr, request({"12ab", "delete"}), target);
    EXPECT_EQ(pop(r), "NA");
    EXPECT_EQ(log.count("ipc_2_ifc: exception: NA"), 1);
    // A caller in the service's own process has no peer to check.
    EXPECT_EQ(target.seen_peer.uid, 99u);
    target.fail_with = "agent already exists (line:1)";
    r = daemon_impl::ipc_2_ifc(nullptr, start_request(12345), target);
    EXPECT_EQ(pop(r), "agent already exists (line:1)");
    EXPECT_EQ(target.seen_peer.pid, 0);
}

} // namespace
