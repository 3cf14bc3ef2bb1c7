// End to end without a relay: the built-in chat and recording plug-ins in
// pavona_host, each on its own socket, facing builtin_peer as the other
// end's plug-ins; recordings read back with tvq_dump.
#include "host_peer_test.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace {

using plugin_e2e::child;
using plugin_e2e::eventually;
using plugin_e2e::read_file;

const char *const k_consent_flag = "--flag=2017-11-20 support for recording consent=on";

class BuiltinPeer : public plugin_e2e::host_peer_test {
protected:
    void SetUp() override
    {
        make_root("builtin-e2e");
        if (HasFatalFailure())
            return;
        ASSERT_EQ(::mkdir((root + "/rec").c_str(), 0700), 0);
    }
    void TearDown() override
    {
        peer.reset();
        host.reset();
        drop_root();
    }
    // pavona_host with chat and recording on their sockets, then the peer.
    void start(const std::vector<std::string> &host_options, const std::vector<std::string> &peer_options = {})
    {
        std::vector<std::string> argv = {PAVONA_HOST, "--builtin=chat:" + root + "/chat.sock",
                                         "--builtin=recording:" + root + "/rec.sock", "--events=" + root + "/host.jsonl",
                                         "--log=" + root + "/host.log", "--instance=" + root,
                                         "--permission=recording.destination=" + root + "/rec",
                                         "--state=sysinfo.simple.host=peer-box"};
        argv.insert(argv.end(), host_options.begin(), host_options.end());
        host = std::make_unique<child>(argv, root + "/host.out");
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root + "/chat.sock"); })) << log();
        std::vector<std::string> p = {"/usr/bin/python3", BUILTIN_PEER, "--connect=chat:" + root + "/chat.sock",
                                      "--connect=recording:" + root + "/rec.sock"};
        p.insert(p.end(), peer_options.begin(), peer_options.end());
        // The recording socket listens once chat's peer came.
        peer = std::make_unique<child>(p, root + "/peer.jsonl", true);
        ASSERT_TRUE(host_has("\"event\":\"connected\",\"name\":\"recording\"")) << log();
    }
    // Closes both channels; the host's exit status.
    int finish()
    {
        peer->input("close chat");
        peer->input("close recording");
        const int rc = host->wait(30000);
        peer->close_input();
        peer->wait(10000);
        return rc;
    }
    std::vector<std::string> recordings()
    {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(root + "/rec"))
            out.push_back(e.path().string());
        return out;
    }
    // tvq_dump's document of the file, and the payloads of one stream.
    std::string dump(const std::string &file, const std::string &stream, std::string &payloads)
    {
        const std::string out = root + "/extract.bin";
        child d({"/usr/bin/python3", TVQ_DUMP, file, "--extract=" + stream, "--out=" + out}, root + "/dump.json");
        EXPECT_EQ(d.wait(20000), 0);
        payloads = read_file(out);
        return read_file(root + "/dump.json");
    }
};

// Our start asks the peer; the file starts only after a "true", without what
// came before the answer; a second answer changes nothing.
TEST_F(BuiltinPeer, RecordingStartsOnlyAfterThePeersConsent)
{
    struct row {
        std::vector<std::string> answers;
        bool starts;
    };
    const std::vector<row> rows = {{{"permit true"}, true}, {{"permit false"}, false}, {{"permit false", "permit true"}, false}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.answers.front() + (r.answers.size() > 1 ? " twice" : ""));
        for (const auto &e : std::filesystem::directory_iterator(root + "/rec"))
            std::filesystem::remove(e.path());
        std::filesystem::remove(root + "/host.jsonl");
        std::filesystem::remove(root + "/host.log");
        start({k_consent_flag, "--state=customization.ask_for_recording_consent=true",
               "--permission=recording.start_recording=ask"});
        ASSERT_TRUE(peer_has("\"command\": \"request\", \"what\": \"permission\"")) << log();
        peer->input("chat before the answer");
        ASSERT_TRUE(host_has("before the answer")) << log();
        for (const std::string &a : r.answers)
            peer->input(a);
        if (r.starts) {
            ASSERT_TRUE(host_has("\"event\":\"rec_init\"")) << log();
            ASSERT_TRUE(peer_has("Client started recording.")) << log();
            peer->input("chat after the answer");
            ASSERT_TRUE(host_has("after the answer")) << log();
        } else {
            ASSERT_TRUE(log_has("remote permission: " + std::string(r.answers.size() > 1 ? "true" : "false")))
                << log();
        }
        EXPECT_EQ(finish(), 0) << log();
        if (!r.starts) {
            EXPECT_EQ(read_file(root + "/host.jsonl").find("rec_init"), std::string::npos) << log();
            EXPECT_TRUE(recordings().empty());
            continue;
        }
        ASSERT_EQ(recordings().size(), 1u);
        std::string desk;
        const std::string doc = dump(recordings()[0], "chat/QelLight/desk", desk);
        EXPECT_NE(doc.find("\"REMOTE_HOST\": \"peer-box\""), std::string::npos) << doc;
        EXPECT_NE(desk.find("after the answer"), std::string::npos) << doc << log();
        EXPECT_EQ(desk.find("before the answer"), std::string::npos) << desk;
        struct stat st{};
        ASSERT_EQ(::stat(recordings()[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

// The peer asks us: no handler here (unattended) allows; a handler's
// "allow" allows; a failing handler or one without "action" refuses.
TEST_F(BuiltinPeer, PeerRequestIsAnsweredByTheLocalHandlerFailingClosed)
{
    struct row {
        const char *answer;
        const char *value;
    };
    const row rows[] = {{"none", "true"}, {"{\"action\":\"allow\"}", "true"}, {"fail", "false"}, {"{}", "false"}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.answer);
        std::filesystem::remove(root + "/host.jsonl");
        start({k_consent_flag, std::string("--answer=recording.remote_recording_request=") + r.answer});
        peer->input("request");
        EXPECT_TRUE(peer_has(std::string("\"command\": \"notify\", \"what\": \"permission\", \"value\": ") + r.value))
            << log();
        peer->input("toggle true");
        EXPECT_TRUE(log_has("remote toggled: true")) << log();
        EXPECT_EQ(finish(), 0) << log();
        std::filesystem::remove(root + "/peer.jsonl");
        std::filesystem::remove(root + "/host.log");
    }
}

// The peer's lines with and without prefixes are stored as the peer's; a
// line above 64 KiB is dropped with its length logged, never its text.
TEST_F(BuiltinPeer, ChatLinesFromThePeer)
{
    start({});
    peer->input("chat <i>coloured</i>");
    peer->input("chat-plain plain one");
    peer->input("chat-bare bare one");
    peer->input("chat-big 1048576");
    peer->input("chat last one");
    ASSERT_TRUE(host_has("last one")) << log();
    const std::string ev = read_file(root + "/host.jsonl");
    EXPECT_NE(ev.find("\"text\":\"\\u0026lt;i\\u0026gt;coloured\\u0026lt;/i\\u0026gt;\""), std::string::npos) << ev;
    EXPECT_NE(ev.find("\"header\":\"false\",\"origin\":\"desk\",\"remote\":\"true\",\"text\":\"plain one\""),
              std::string::npos)
        << ev;
    EXPECT_NE(ev.find("\"text\":\"bare one\""), std::string::npos) << ev;
    EXPECT_EQ(ev.find("xxxxxxxx"), std::string::npos);
    EXPECT_TRUE(log_has("dropped a peer line of 1048")) << log();
    EXPECT_EQ(finish(), 0) << log();
    EXPECT_EQ(read_file(root + "/host.log").find("coloured"), std::string::npos);
    // Every object of the plug-ins is gone at the end.
    const std::string end = read_file(root + "/host.jsonl");
    for (const char *c : {"\"chat_session_count\":0", "\"chat_socket_count\":0", "\"recording_session_count\":0",
                          "\"recording_socket_count\":0"})
        EXPECT_NE(end.find(c), std::string::npos) << c << "\n" << end;
}

} // namespace
