// The agent's local messaging end to end inside one process: a listener on a
// socket in a fresh directory, senders connecting to it.
#include "CYNX2LocalIOBuffer.h"
#include "CYNX2LocalSender.h"
#include "CZQListener.h"
#include "CZQLocalCommunicatorAddress.h"
#include "CZQNetworkCommunicatorAddress.h"
#include "CZQReceiver.h"
#include "CZQSender.h"
#include "CZQSocketResult.h"
#include "CZQThreader.h"
#include "TempSystemRoot.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <pwd.h>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class PathAddress : public CZQLocalCommunicatorAddress
{
public:
    explicit PathAddress(std::string path) : mPath(std::move(path)) {}
    std::string getLocalPath() const override { return mPath; }

private:
    std::string mPath;
};

struct Inbox
{
    std::mutex lock;
    std::vector<std::vector<uint8_t>> messages;
    TestSignal arrived;
    TestSignal refused;
};

// Receivers alive; a test ends only once its receivers are gone, so that no
// receiver thread ends while the process exits.
std::atomic<int> sLiveReceivers{0};

bool receiversGone()
{
    for (int i = 0; i < 500 && sLiveReceivers > 0; ++i)
        usleep(10000);
    return sLiveReceivers == 0;
}

class RecordingReceiver : public CZQReceiver
{
public:
    RecordingReceiver(int socket, CZQListener *listener, Inbox &inbox) : CZQReceiver(socket, listener), mInbox(inbox)
    {
        ++sLiveReceivers;
    }
    ~RecordingReceiver() override { --sLiveReceivers; }
    bool receiveActualData() override
    {
        for (;;) {
            CYNX2LocalIOBuffer buffer;
            if (!receiveData(buffer))
                return false;
            {
                std::lock_guard<std::mutex> guard(mInbox.lock);
                mInbox.messages.push_back(buffer.bytes());
            }
            mInbox.arrived.notify();
        }
    }

private:
    Inbox &mInbox;
};

class RecordingListener : public CZQListener
{
public:
    RecordingListener(CZQCommunicatorAddress *address, Inbox &inbox) : CZQListener(address), mInbox(inbox) {}
    CZQReceiver *newReceiver(int socket) override { return new RecordingReceiver(socket, this, mInbox); }
    void peerRefused(uid_t) override { mInbox.refused.notify(); }

private:
    Inbox &mInbox;
};

CYNX2LocalIOBuffer message(const std::string &body)
{
    CYNX2LocalIOBuffer buffer;
    buffer.compose(CYNX2LocalIOBuffer::fourCC("test"), CYNX2LocalIOBuffer::fourCC("echo"),
                   std::vector<uint8_t>(body.begin(), body.end()));
    return buffer;
}

class LocalSocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        socketPath = root.path("/socket/listner");
        auto *address = new PathAddress(socketPath);
        ASSERT_TRUE(address->setupAddress());
        listener = new RecordingListener(address, inbox);
        listener->setDeleteWithThread(false);
        ASSERT_EQ(CZQThreader::newCZQThreader(listener)->runThere(), 0);
        ASSERT_TRUE(waitForSocket());
    }
    // The listener runs until the process ends: a thread that finished during
    // the exit would outlive the thread registry; it is never deleted under it.
    void TearDown() override { EXPECT_TRUE(receiversGone()); }
    // The socket file appears at bind, before the listener listens: only a
    // connection that succeeds shows that it is ready.
    bool waitForSocket()
    {
        sockaddr_un peer{};
        peer.sun_family = AF_UNIX;
        std::strncpy(peer.sun_path, socketPath.c_str(), sizeof peer.sun_path - 1);
        for (int i = 0; i < 500; ++i) {
            const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool ready = connect(probe, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0;
            close(probe);
            if (ready)
                return true;
            usleep(10000);
        }
        return false;
    }
    int send(const std::string &body)
    {
        PathAddress address(socketPath);
        if (!address.setupAddress())
            return -1;
        CYNX2LocalIOBuffer buffer = message(body);
        return CYNX2LocalSender(address, buffer).run(nullptr);
    }

    TempSystemRoot root;
    std::string socketPath;
    Inbox inbox;
    RecordingListener *listener = nullptr;
};

TEST_F(LocalSocket, DeliversOneMessagePerConnectionInOrder)
{
    ASSERT_EQ(send("first"), kZQSocketOK);
    ASSERT_EQ(send(""), kZQSocketOK);
    ASSERT_TRUE(inbox.arrived.waitFor(2));
    std::lock_guard<std::mutex> guard(inbox.lock);
    EXPECT_EQ(inbox.messages[0], message("first").bytes());
    EXPECT_EQ(inbox.messages[1], message("").bytes());

    struct stat st {};
    ASSERT_EQ(stat(socketPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the listener's own user may connect";
}

TEST_F(LocalSocket, ServesTwoClientsThatConnectBeforeEitherSends)
{
    PathAddress address(socketPath);
    ASSERT_TRUE(address.setupAddress());
    struct Client : CZQSender {
        int run(void *) override { return 0; }
    } a, b;
    ASSERT_EQ(a.openCommunication(address), kZQSocketOK);
    ASSERT_EQ(b.openCommunication(address), kZQSocketOK);
    ASSERT_EQ(a.connectTo(address), kZQSocketOK);
    ASSERT_EQ(b.connectTo(address), kZQSocketOK);
    const auto second = message("from b"), first = message("from a");
    ASSERT_TRUE(b.sendData(second.bytes().data(), second.bytes().size()));
    b.closeCommunication();
    ASSERT_TRUE(inbox.arrived.waitFor(1));
    ASSERT_TRUE(a.sendData(first.bytes().data(), first.bytes().size()));
    a.closeCommunication();
    ASSERT_TRUE(inbox.arrived.waitFor(2));
    std::lock_guard<std::mutex> guard(inbox.lock);
    EXPECT_EQ(inbox.messages[0], second.bytes());
    EXPECT_EQ(inbox.messages[1], first.bytes());
}

TEST_F(LocalSocket, MalformedOrTruncatedMessageEndsOnlyItsConnection)
{
    PathAddress address(socketPath);
    ASSERT_TRUE(address.setupAddress());
    struct Client : CZQSender {
        int run(void *) override { return 0; }
    };
    const uint64_t badHeaders[][3] = {
        {20, 0, 0},                 // shorter than its own header
        {100, 0, 0},                // promises a body that never comes
        {uint64_t(1) << 62, 0, 0},  // far beyond any message
    };
    for (const auto &header : badHeaders) {
        Client client;
        ASSERT_EQ(client.openCommunication(address), kZQSocketOK);
        ASSERT_EQ(client.connectTo(address), kZQSocketOK);
        ASSERT_TRUE(client.sendData(header, sizeof(header)));
        client.closeCommunication();
    }
    ASSERT_EQ(send("still served"), kZQSocketOK);
    ASSERT_TRUE(inbox.arrived.waitFor(1));
    std::lock_guard<std::mutex> guard(inbox.lock);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0], message("still served").bytes());
}

TEST_F(LocalSocket, RefusesPeersOfAnotherUser)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a client as another user";
    const passwd *nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    // Open the way past the file modes so that the peer check itself is tried.
    ASSERT_EQ(chmod(root.root().c_str(), 0711), 0);
    ASSERT_EQ(chmod(socketPath.c_str(), 0666), 0);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t child = fork();
    if (child == 0) {
        if (setgid(gid) != 0 || setuid(uid) != 0)
            _exit(3);
        PathAddress address(socketPath);
        if (!address.setupAddress())
            _exit(2);
        CYNX2LocalIOBuffer buffer = message("intruder");
        _exit(CYNX2LocalSender(address, buffer).run(nullptr) == kZQSocketOK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the client reached the listener";
    ASSERT_TRUE(inbox.refused.waitFor(1));
    ASSERT_EQ(send("trusted"), kZQSocketOK);
    ASSERT_TRUE(inbox.arrived.waitFor(1));
    std::lock_guard<std::mutex> guard(inbox.lock);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0], message("trusted").bytes());
}

TEST(CZQLocalCommunicatorAddress, PathLengthLimit)
{
    TempSystemRoot root;
    const std::string base = root.path("/s/");
    struct Case {
        size_t length;
        bool ok;
    };
    for (const Case c : {Case{103, true}, Case{104, false}, Case{0, false}}) {
        const std::string path = c.length ? base + std::string(c.length - base.size(), 'x') : std::string();
        PathAddress address(path);
        EXPECT_EQ(address.setupAddress(), c.ok) << c.length;
        if (c.ok) {
            EXPECT_EQ(address.getDescription().ai_family, AF_UNIX);
            EXPECT_EQ(address.getDescription().ai_socktype, SOCK_STREAM);
        }
    }
}

TEST(CZQLocalCommunicatorAddress, BindsOnlyInAnOwnDirectoryOfMode0755)
{
    TempSystemRoot root;
    struct Case {
        const char *name;
        mode_t mode; // 0: leave to makeBindDirectory
        bool link;
        int expected;
    };
    const Case cases[] = {
        {"fresh", 0, false, kZQSocketOK},
        {"private", 0700, false, kZQSocketCreateFailed},
        {"open", 0777, false, kZQSocketCreateFailed},
        {"sticky", 01755, false, kZQSocketOK},
        {"linked", 0755, true, kZQSocketCreateFailed},
    };
    for (const Case &c : cases) {
        const std::string dir = root.path(std::string("/") + c.name);
        if (c.link) {
            root.mkdir(std::string("/real-") + c.name);
            chmod(root.path(std::string("/real-") + c.name).c_str(), c.mode);
            ASSERT_EQ(symlink(root.path(std::string("/real-") + c.name).c_str(), dir.c_str()), 0);
        } else if (c.mode) {
            root.mkdir(std::string("/") + c.name);
            chmod(dir.c_str(), c.mode);
        }
        PathAddress address(dir + "/sock");
        ASSERT_TRUE(address.setupAddress());
        const int s = socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(address.bindWith(s), c.expected) << c.name;
        close(s);
        address.clearWorkFiles();
        struct stat st {};
        EXPECT_NE(lstat((dir + "/sock").c_str(), &st), 0) << c.name << ": work file cleared";
    }
}

TEST(CZQCommunicator, SendingNothingSucceedsWithoutTouchingTheSocket)
{
    struct Closed : CZQSender {
        int run(void *) override { return 0; }
    } closed;
    EXPECT_TRUE(closed.sendData(nullptr, 0));
    EXPECT_TRUE(closed.receiveData(nullptr, 0));
    EXPECT_FALSE(closed.sendData("x", 1));
}

TEST(CYNX2LocalSender, ReportsWhyAMessageCouldNotBeDelivered)
{
    TempSystemRoot root;
    root.mkdir("/socket");
    PathAddress nobodyListens(root.path("/socket/none"));
    ASSERT_TRUE(nobodyListens.setupAddress());
    CYNX2LocalIOBuffer buffer = message("lost");
    EXPECT_EQ(CYNX2LocalSender(nobodyListens, buffer).run(nullptr), kZQSocketConnectFailed);
}

TEST(CZQNetworkCommunicatorAddress, ResolvesIPv4AndBinds)
{
    struct Loopback : CZQNetworkCommunicatorAddress {
        std::string host;
        std::string service = "0";
        void getHostAndService(std::string &h, std::string &s) const override
        {
            h = host;
            s = service;
        }
    };
    Loopback loopback;
    loopback.host = "127.0.0.1";
    ASSERT_TRUE(loopback.setupAddress());
    EXPECT_EQ(loopback.getDescription().ai_family, AF_INET);
    EXPECT_EQ(loopback.getDescription().ai_socktype, SOCK_STREAM);
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(loopback.bindWith(s), 0);
    close(s);

    Loopback bad; // resolved locally: no name server is asked
    bad.host = "127.0.0.1";
    bad.service = "no-such-service-name";
    EXPECT_FALSE(bad.setupAddress());
}

TEST(CZQListener, ReceiverExceptionEndsOnlyItsConnection)
{
    TempSystemRoot root;
    struct Throwing : CZQReceiver {
        Throwing(int s, CZQListener *l) : CZQReceiver(s, l) { ++sLiveReceivers; }
        ~Throwing() override { --sLiveReceivers; }
        bool receiveActualData() override
        {
            CYNX2LocalIOBuffer buffer;
            if (!receiveData(buffer))
                return false;
            if (buffer.getBody() == std::vector<uint8_t>{'!'})
                throw std::runtime_error("bad message");
            mSeen->notify();
            return false;
        }
        TestSignal *mSeen = nullptr;
    };
    struct Listener : CZQListener {
        using CZQListener::CZQListener;
        CZQReceiver *newReceiver(int s) override
        {
            auto *r = new Throwing(s, this);
            r->mSeen = &seen;
            return r;
        }
        void exceptionThrown(const char *what) override
        {
            EXPECT_STREQ(what, "bad message");
            thrown.notify();
        }
        TestSignal seen, thrown;
    };
    const std::string path = root.path("/socket/listner");
    auto *address = new PathAddress(path);
    ASSERT_TRUE(address->setupAddress());
    auto *listener = new Listener(address);
    listener->setDeleteWithThread(false);
    ASSERT_EQ(CZQThreader::newCZQThreader(listener)->runThere(), 0);
    PathAddress to(path);
    ASSERT_TRUE(to.setupAddress());
    for (const char *body : {"!", "ok"}) {
        CYNX2LocalIOBuffer buffer = message(body);
        int rc = kZQSocketConnectFailed;
        for (int i = 0; i < 500 && rc != kZQSocketOK; ++i) {
            rc = CYNX2LocalSender(to, buffer).run(nullptr);
            if (rc != kZQSocketOK)
                usleep(10000); // the listener binds on its own thread
        }
        ASSERT_EQ(rc, kZQSocketOK);
    }
    EXPECT_TRUE(listener->thrown.waitFor(1));
    EXPECT_TRUE(listener->seen.waitFor(1));
    EXPECT_TRUE(receiversGone());
}

TEST(CZQLocalCommunicatorAddress, ClearingWorkFilesRemovesOnlyASocket)
{
    TempSystemRoot root;
    const std::string file = root.write("/socket/not-a-socket", "data");
    PathAddress address(file);
    ASSERT_TRUE(address.setupAddress());
    address.clearWorkFiles();
    EXPECT_EQ(TempSystemRoot::read(file), "data");
}

} // namespace
