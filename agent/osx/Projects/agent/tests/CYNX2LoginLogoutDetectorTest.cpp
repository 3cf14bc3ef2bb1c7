#include "CYNX2ListenerAddress.h"
#include "CYNX2LocalIOBuffer.h"
#include "CYNX2LoginLogoutDetector.h"
#include "CYNX2LoginMessage.h"
#include "CZQListener.h"
#include "CZQReceiver.h"
#include "CZQSocketResult.h"
#include "CZQThreader.h"
#include "TempSystemRoot.h"
#include "TestWait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace {

struct Inbox
{
    std::mutex lock;
    std::vector<std::pair<uint64_t, std::string>> messages; // command, name
    TestSignal arrived;
};

std::atomic<int> sLiveReceivers{0};

class Receiver : public CZQReceiver
{
public:
    Receiver(int s, CZQListener *l, Inbox &inbox) : CZQReceiver(s, l), mInbox(inbox) { ++sLiveReceivers; }
    ~Receiver() override { --sLiveReceivers; }
    bool receiveActualData() override
    {
        for (;;) {
            CYNX2LocalIOBuffer buffer;
            if (!receiveData(buffer))
                return false;
            std::string name;
            EXPECT_EQ(CYNX2LoginMessage::parse(buffer, name), CYNX2LoginMessage::Parsed::User);
            EXPECT_EQ(buffer.getTotalLength(), 32 + name.size());
            {
                std::lock_guard<std::mutex> guard(mInbox.lock);
                mInbox.messages.emplace_back(buffer.getCommand(), name);
            }
            mInbox.arrived.notify();
        }
    }

private:
    Inbox &mInbox;
};

class Listener : public CZQListener
{
public:
    Listener(CZQCommunicatorAddress *a, Inbox &inbox) : CZQListener(a), mInbox(inbox) {}
    CZQReceiver *newReceiver(int s) override { return new Receiver(s, this, mInbox); }

private:
    Inbox &mInbox;
};

// Whether a local socket listens at `path`, as the kernel's socket table
// says (the accepting flag), without connecting to it.
bool listeningAt(const std::string &path)
{
    std::ifstream table("/proc/net/unix");
    std::string line;
    std::getline(table, line); // the header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, name;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> name;
        if (name == path && (std::stoul(flags, nullptr, 16) & 0x10000) != 0)
            return true;
    }
    return false;
}

} // namespace

TEST(CYNX2LoginLogoutDetector, ReportsEachLoginAndLogoutOnceToTheAgentSocket)
{
    TempSystemRoot root;
    root.mkdir("/var/spool/VelmoMacAgent");
    std::string console;
    CYNX2LoginLogoutDetector detector([&] { return console; });

    // Nobody listens yet: the change is recorded, not repeated.
    console = "early";
    EXPECT_EQ(detector.run(nullptr), kZQSocketSendFailed);
    console = "";
    EXPECT_EQ(detector.run(nullptr), kZQSocketSendFailed);

    Inbox inbox;
    auto *address = new CYNX2ListenerAddress;
    ASSERT_TRUE(address->setupAddress());
    auto *listener = new Listener(address, inbox);
    listener->setDeleteWithThread(false);
    ASSERT_EQ(CZQThreader::newCZQThreader(listener)->runThere(), 0);
    // The path exists from bind on; sends succeed only once it listens.
    for (int i = 0; i < 500 && !listeningAt(address->getLocalPath()); ++i)
        usleep(10000);

    struct Step {
        const char *console;
        int result;
    };
    const Step steps[] = {
        {"", kZQSocketSendFailed},
        {"alice", kZQSocketOK},
        {"alice", kZQSocketSendFailed},
        {"bob", kZQSocketSendFailed}, // fast user switch: still somebody
        {"", kZQSocketOK},
        {"root", kZQSocketOK},
        {"", kZQSocketOK},
        {"a-forty-byte-long-user-name-xxxxxxxxxxxx", kZQSocketOK},
    };
    for (const Step &s : steps) {
        console = s.console;
        EXPECT_EQ(detector.run(nullptr), s.result) << s.console;
    }
    ASSERT_TRUE(inbox.arrived.waitFor(5));
    // The listener keeps running until the process ends, and the test waits
    // for its receivers: a thread that finished during the exit would outlive
    // the thread registry.
    for (int i = 0; i < 500 && sLiveReceivers > 0; ++i)
        usleep(10000);
    EXPECT_EQ(sLiveReceivers, 0);
    std::lock_guard<std::mutex> guard(inbox.lock);
    using P = std::pair<uint64_t, std::string>;
    EXPECT_EQ(inbox.messages, (std::vector<P>{{CYNX2LoginMessage::kLogin, "alice"},
                                              {CYNX2LoginMessage::kLogout, ""},
                                              {CYNX2LoginMessage::kLogin, "root"},
                                              {CYNX2LoginMessage::kLogout, ""},
                                              {CYNX2LoginMessage::kLogin, "a-forty-byte-long-user-name-xxxxxxxxxxxx"}}));
}

TEST(CYNX2LoginMessage, ParsesOnlyMessagesWhoseNameFitsTheBody)
{
    struct Case {
        uint64_t category;
        std::vector<uint8_t> body;
        CYNX2LoginMessage::Parsed expected;
        const char *name;
    };
    auto body = [](uint64_t length, const std::string &bytes) {
        std::vector<uint8_t> b(8);
        std::memcpy(b.data(), &length, 8);
        b.insert(b.end(), bytes.begin(), bytes.end());
        return b;
    };
    using P = CYNX2LoginMessage::Parsed;
    const Case cases[] = {
        {CYNX2LoginMessage::kCategory, body(5, "alice"), P::User, "alice"},
        {CYNX2LoginMessage::kCategory, body(0, ""), P::User, ""},
        {CYNX2LoginMessage::kCategory, body(6, "alice"), P::Malformed, ""},   // runs past the end
        {CYNX2LoginMessage::kCategory, body(4, "alice"), P::Malformed, ""},   // leaves bytes over
        {CYNX2LoginMessage::kCategory, body(~uint64_t(0), "x"), P::Malformed, ""},
        {CYNX2LoginMessage::kCategory, {1, 2, 3}, P::Malformed, ""},          // no length field
        {CYNX2LoginMessage::kLogin, body(5, "alice"), P::OtherKind, ""},      // category "logi"
    };
    for (const Case &c : cases) {
        CYNX2LocalIOBuffer buffer;
        buffer.compose(c.category, CYNX2LoginMessage::kLogin, c.body);
        std::string name = "stale";
        EXPECT_EQ(CYNX2LoginMessage::parse(buffer, name), c.expected) << c.body.size();
        EXPECT_EQ(name, c.name);
    }
}
