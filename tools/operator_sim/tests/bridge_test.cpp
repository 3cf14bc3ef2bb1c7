// The operator simulator's plug-in bridge: frames per plug-in socket, in
// order, held until a peer comes, and never a stall of the session or of
// another plug-in's peer behind a peer that stops reading.
#include "bridge.h"

#include <support/temp_dir.h>

#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr int k_desktop_channel = 52;

// What the bridge did towards the session and the simulator's output.
struct session_log {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> events;
    std::vector<std::pair<int, std::string>> sent;
    std::vector<std::string> commands;

    template <class Pred> bool wait(Pred p, std::chrono::milliseconds limit = 10s)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, limit, [&] { return p(); });
    }
    bool has_event(const std::string &text)
    {
        return wait([&] {
            for (const std::string &e : events)
                if (e == text)
                    return true;
            return false;
        });
    }
};

operator_sim::bridge::hooks hooks_for(session_log &log)
{
    operator_sim::bridge::hooks h;
    operator_sim::peer_io &io = h.io;
    io.send = [&log](int channel, const std::string &bytes) {
        std::lock_guard<std::mutex> l(log.m);
        log.sent.emplace_back(channel, bytes);
        log.cv.notify_all();
    };
    io.say = [&log](const std::string &event, const std::string &members) {
        std::lock_guard<std::mutex> l(log.m);
        log.events.push_back(event + " " + members);
        log.cv.notify_all();
    };
    io.json_text = [](const std::string &s) { return "\"" + s + "\""; };
    h.linked = [](const std::string &name) { return name == "desktop" ? k_desktop_channel : 0; };
    h.command = [&log](const std::string &line) {
        std::lock_guard<std::mutex> l(log.m);
        log.commands.push_back(line);
        log.cv.notify_all();
    };
    return h;
}

int connect_to(const std::string &path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string frame(char kind, const std::string &bytes)
{
    std::string out(5, '\0');
    out[0] = kind;
    const uint32_t n = htonl(uint32_t(bytes.size()));
    std::memcpy(&out[1], &n, 4);
    return out + bytes;
}

// Reads n bytes within the limit; fewer at the end of the stream or time.
std::string read_bytes(int fd, size_t n, std::chrono::milliseconds limit = 10s)
{
    std::string out;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            break;
        char buf[65536];
        const ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0)
            break;
        out.append(buf, size_t(r));
    }
    return out;
}

// Reads until the end of the stream; the count, or -1 when it never came.
long long read_to_end(int fd, std::chrono::milliseconds limit = 20s)
{
    long long total = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0)
            return -1;
        char buf[65536];
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r == 0)
            return total;
        if (r < 0)
            return -1;
        total += r;
    }
}

class BridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = mirn_test::make_temp_dir("bridge");
        ASSERT_FALSE(dir.empty());
    }
    void TearDown() override { mirn_test::remove_temp_dir(dir); }
    std::string dir;
    session_log log;
};

TEST_F(BridgeTest, PeerThatStopsReadingStallsNeitherSessionNorOtherPeer)
{
    const size_t cap = size_t(4) << 20;
    operator_sim::bridge b({{"desktop", dir + "/desktop.sock"}, {"chat", dir + "/chat.sock"}}, hooks_for(log), cap);
    const int stalled = connect_to(dir + "/desktop.sock");
    const int chat = connect_to(dir + "/chat.sock");
    ASSERT_GE(stalled, 0);
    ASSERT_GE(chat, 0);
    ASSERT_TRUE(log.has_event(R"(bridge "state":"connected","name":"desktop")"));
    ASSERT_TRUE(log.has_event(R"(bridge "state":"connected","name":"chat")"));

    // Four times the cap towards a peer that reads nothing: the session's
    // thread must come back from every call.
    const std::string packet(256 << 10, 's');
    auto feeding = std::async(std::launch::async, [&] {
        for (int i = 0; i < 64; ++i)
            EXPECT_TRUE(b.received(k_desktop_channel, packet));
    });
    const bool returned = feeding.wait_for(20s) == std::future_status::ready;
    if (!returned)
        ::shutdown(stalled, SHUT_RDWR); // lets a blocked feeder go, so the failure is reported
    feeding.get();
    ASSERT_TRUE(returned) << "the session's thread blocked on a slow peer";

    // The other plug-in's peer still gets its lines at once.
    EXPECT_TRUE(b.received(2, "hello"));
    EXPECT_EQ(read_bytes(chat, 10), frame('C', "hello"));

    // The stalled peer fell a whole cap behind: it is cut off after what was
    // already on its way.
    EXPECT_TRUE(log.has_event(R"(bridge "state":"overflow","name":"desktop")"));
    const long long got = read_to_end(stalled);
    EXPECT_GE(got, 0) << "the stalled peer was never cut off";
    EXPECT_LT(got, 64LL * (5 + (256 << 10)));
    EXPECT_TRUE(log.has_event(R"(bridge "state":"closed","name":"desktop")"));
    ::close(stalled);
    ::close(chat);
}

TEST_F(BridgeTest, FramesBeforeAPeerAreHeldAndRoutedByPlugin)
{
    operator_sim::bridge b({{"desktop", dir + "/desktop.sock"}, {"chat", dir + "/chat.sock"}}, hooks_for(log));
    ASSERT_TRUE(log.has_event(R"(bridge "state":"listening","name":"chat")"));

    std::string fwd_chat = "fwd_cmd ";
    mirn_packet<std::string>::push(fwd_chat, std::string("chat"));
    std::string fwd_other = "fwd_cmd x";
    mirn_packet<std::string>::push(fwd_other, std::string("sysinfo"));

    struct row {
        int channel;
        std::string bytes;
        bool taken;
    };
    const std::vector<row> rows = {
        {k_desktop_channel, "#1", true},  // the desktop's linked channel
        {2, "line one", true},            // chat's fixed channel
        {-1, fwd_chat, false},            // a command for chat: copied, left for the caller
        {-1, "display_desktop", false},   // the desktop's plain word: copied
        {-1, fwd_other, false},           // a target without a socket: the desktop's
        {-1, "version 5.0.0", false},     // not a plug-in's: only the caller's
        {7, "elsewhere", false},          // nobody's channel
        {k_desktop_channel, "#2", true},
    };
    for (const row &r : rows)
        EXPECT_EQ(b.received(r.channel, r.bytes), r.taken) << r.bytes;

    const int desktop = connect_to(dir + "/desktop.sock");
    const int chat = connect_to(dir + "/chat.sock");
    ASSERT_GE(desktop, 0);
    ASSERT_GE(chat, 0);
    const std::string want_desktop =
        frame('C', "#1") + frame('R', "display_desktop") + frame('R', fwd_other) + frame('C', "#2");
    const std::string want_chat = frame('C', "line one") + frame('R', fwd_chat);
    EXPECT_EQ(read_bytes(desktop, want_desktop.size()), want_desktop);
    EXPECT_EQ(read_bytes(chat, want_chat.size()), want_chat);
    ::close(desktop);
    ::close(chat);
}

TEST_F(BridgeTest, PeerFramesGoToTheirChannelTheMainStreamOrDown)
{
    operator_sim::bridge b({{"desktop", dir + "/desktop.sock"}, {"chat", dir + "/chat.sock"}}, hooks_for(log));
    const int desktop = connect_to(dir + "/desktop.sock");
    const int chat = connect_to(dir + "/chat.sock");
    ASSERT_GE(desktop, 0);
    ASSERT_GE(chat, 0);
    const std::string d = frame('C', "screen") + frame('R', "fwd_cmd q") + frame('X', "");
    const std::string c = frame('C', "\xEF\xBB\xBFhi");
    ASSERT_EQ(::send(desktop, d.data(), d.size(), MSG_NOSIGNAL), ssize_t(d.size()));
    ASSERT_EQ(::send(chat, c.data(), c.size(), MSG_NOSIGNAL), ssize_t(c.size()));
    ASSERT_TRUE(log.wait([&] { return log.sent.size() == 3 && log.commands.size() == 1; }));
    std::lock_guard<std::mutex> l(log.m);
    EXPECT_EQ(log.commands[0], "down desktop");
    std::vector<std::pair<int, std::string>> desktop_sends, chat_sends;
    for (const auto &s : log.sent)
        (s.first == 2 ? chat_sends : desktop_sends).push_back(s);
    EXPECT_EQ(desktop_sends, (std::vector<std::pair<int, std::string>>{{k_desktop_channel, "screen"}, {-1, "fwd_cmd q"}}));
    EXPECT_EQ(chat_sends, (std::vector<std::pair<int, std::string>>{{2, "\xEF\xBB\xBFhi"}}));
    ::close(desktop);
    ::close(chat);
}

} // namespace
