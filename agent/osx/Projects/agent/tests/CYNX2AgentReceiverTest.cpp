#include "CYNX2AgentListener.h"
#include "CYNX2ListenerAddress.h"
#include "CYNX2LocalIOBuffer.h"
#include "CYNX2LoginMessage.h"
#include "CYNX2Settings.h"
#include "CZQSender.h"
#include "CZQSocketResult.h"
#include "CZQThreader.h"
#include "DaemonFixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

using namespace daemon_fixture;

namespace {

struct Client : CZQSender
{
    int run(void *) override { return 0; }
};

std::vector<uint8_t> loginBody(uint64_t length, const std::string &name)
{
    std::vector<uint8_t> body(8 + name.size());
    std::memcpy(body.data(), &length, 8);
    std::copy(name.begin(), name.end(), body.begin() + 8);
    return body;
}

// Sends the messages over one connection, then closes it (unless `keepOpen`:
// the last case keeps its receiver waiting, so no receiver thread ends while
// the test process exits).
void sendAll(const std::vector<CYNX2LocalIOBuffer> &messages, bool keepOpen = false)
{
    CYNX2ListenerAddress address;
    ASSERT_TRUE(address.setupAddress());
    Client client;
    ASSERT_EQ(client.openCommunication(address), kZQSocketOK);
    ASSERT_EQ(client.connectTo(address), kZQSocketOK);
    for (const auto &m : messages)
        ASSERT_TRUE(client.sendData(m.bytes().data(), m.bytes().size()));
    if (!keepOpen)
        client.closeCommunication();
}

CYNX2LocalIOBuffer login(const std::string &name)
{
    CYNX2LocalIOBuffer b;
    CYNX2LoginMessage::compose(b, name);
    return b;
}

CYNX2LocalIOBuffer raw(uint64_t category, const std::vector<uint8_t> &body)
{
    CYNX2LocalIOBuffer b;
    b.compose(category, CYNX2LoginMessage::kLogin, body);
    return b;
}

std::string loginUser()
{
    return CYNX2Settings::getCYNX2Settings()->getUserName();
}

} // namespace

TEST(CYNX2AgentReceiver, StoresTheReportedUserAndRefusesRootOrBrokenMessages)
{
    TempSystemRoot root;
    installAgent(root);
    // Runs until the process ends (a thread ending during the exit would
    // outlive the thread registry).
    ASSERT_EQ(CZQThreader::newCZQThreader(CYNX2AgentListener::newCYNX2AgentListener())->runThere(), 0);
    const std::string socket = CYNX2ListenerAddress().getLocalPath();
    ASSERT_TRUE(waitUntil([&] { struct stat st {}; return stat(socket.c_str(), &st) == 0; }));

    sendAll({login("alice")});
    ASSERT_TRUE(waitUntil([] { return loginUser() == "alice"; }));

    // One connection: a message of another kind is skipped, a broken one
    // dropped, and the messages after them still count.
    sendAll({raw(CYNX2LoginMessage::kLogin, loginBody(3, "bob")), raw(CYNX2LoginMessage::kCategory, loginBody(9, "bob")),
             login("carol")});
    ASSERT_TRUE(waitUntil([] { return loginUser() == "carol"; }));
    EXPECT_TRUE(fileHas(root.path(kAgentLog), "[Agent] Dropped a login message"));

    sendAll({login("root")});
    ASSERT_TRUE(waitUntil([&] { return fileHas(root.path(kAgentLog), "[Agent] Can NOT use root user."); }));
    ASSERT_TRUE(waitUntil([] { return loginUser().empty(); }));

    sendAll({login("dave")});
    ASSERT_TRUE(waitUntil([] { return loginUser() == "dave"; }));
    sendAll({login("")}, true); // the logout
    ASSERT_TRUE(waitUntil([] { return loginUser().empty(); }));
}
