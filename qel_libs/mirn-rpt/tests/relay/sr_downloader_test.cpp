#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/sr_download_writer.h>
#include <mirn-rpt/relay/sr_downloader.h>

#include "../support/temp_dir.h"
#include "relay_test_support.h"
#include "../support/test_helpers.h"
#include "../support/global_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;
using mirn::SRDownloader;
using mirn::SRDownloadWriter;

// Decodes every downloader message sent through it to a line such as
// "download f 40" or "cancel f".
class plugins_transport : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        netbuf m = netbuf::from_string(data.to_string());
        std::string kind, name;
        mirn_packet<std::string>::pop(m, kind);
        mirn_packet<std::string>::pop(m, name);
        std::string line = kind + " " + name;
        if (kind == "download") {
            unsigned long long offset = 0;
            mirn_packet<unsigned long long>::pop(m, offset);
            line += " " + std::to_string(offset);
        }
        EXPECT_TRUE(m.empty()) << line;
        sent.push_back(line);
    }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}

    std::vector<std::string> sent;
};

// Writes every callback as one line ("packet f 30", "error f text", ...).
class event_sink : public mirn::SRDownloaderSink {
public:
    void download_packet(std::string name, const netbuf &data) override
    {
        events.push_back("packet " + name + " " + std::to_string(data.size()));
    }
    void download_error(std::string name, std::string text) override { events.push_back("error " + name + " " + text); }
    void download_cancelled(std::string name) override { events.push_back("cancelled " + name); }
    void download_complete(std::string name) override { events.push_back("complete " + name); }

    std::vector<std::string> events;
};

// The relay's messages.
netbuf pkt(const std::string &name, const std::string &data)
{
    netbuf m;
    mirn_packet<netbuf>::push(m, netbuf::from_string(data));
    mirn_packet<std::string>::push(m, name);
    mirn_packet<const char *>::push(m, "pkt");
    return m;
}
netbuf pkt(const std::string &name, size_t bytes)
{
    return pkt(name, std::string(bytes, 'x'));
}
netbuf error_msg(const std::string &name, const std::string &text)
{
    netbuf m;
    mirn_packet<std::string>::push(m, text);
    mirn_packet<std::string>::push(m, name);
    mirn_packet<const char *>::push(m, "error");
    return m;
}
netbuf complete(const std::string &name)
{
    netbuf m;
    mirn_packet<std::string>::push(m, name);
    mirn_packet<const char *>::push(m, "complete");
    return m;
}
netbuf kind_only(const char *kind)
{
    netbuf m;
    mirn_packet<const char *>::push(m, kind);
    return m;
}

struct downloader_rig {
    plugins_transport *tr = new plugins_transport;
    object<rptTransport> tr_h{tr};
    event_sink *sink = new event_sink;
    object<mirn::SRDownloaderSink> sink_h{sink};
    object<SRDownloader> d{new SRDownloader};
    downloader_rig() { d->init(sink_h, tr_h); }
};

using strings = std::vector<std::string>;

TEST(SRDownloader, FollowsEachRelayAnswerToOneEnd)
{
    struct download_case {
        const char *name;
        std::vector<netbuf> relay;
        strings events;
        strings sent_after_request;
    };
    const std::vector<download_case> cases = {
        {"exact", {pkt("f", 30), pkt("f", 30), complete("f")}, {"packet f 30", "packet f 30", "complete f"}, {}},
        {"early complete",
         {pkt("f", 30), pkt("f", 29), complete("f")},
         {"packet f 30", "packet f 29", "error f Incorrect file size"},
         {}},
        {"overrun then complete",
         {pkt("f", 30), pkt("f", 31), complete("f")},
         {"packet f 30", "error f Incorrect file size"},
         {"cancel f"}},
        {"error midway, later pieces cancelled",
         {pkt("f", 30), error_msg("f", "disk gone"), pkt("f", 30)},
         {"packet f 30", "error f disk gone"},
         {"cancel f"}},
        {"unknown name",
         {pkt("other", 5), error_msg("other", "x"), complete("other"), pkt("f", 60), complete("f")},
         {"packet f 60", "complete f"},
         {"cancel other"}},
        {"unknown kind ignored", {kind_only("status"), pkt("f", 60), complete("f")}, {"packet f 60", "complete f"}, {}},
        {"empty pieces", {pkt("f", 0), pkt("f", 60), pkt("f", 0), complete("f")},
         {"packet f 0", "packet f 60", "packet f 0", "complete f"}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        downloader_rig r;
        r.d->download("f", 100, 40);
        EXPECT_EQ(r.tr->sent, (strings{"cancel f", "download f 40"}));
        for (const netbuf &m : c.relay)
            r.d->received(m);
        EXPECT_EQ(r.sink->events, c.events);
        strings sent_after(r.tr->sent.begin() + 2, r.tr->sent.end());
        EXPECT_EQ(sent_after, c.sent_after_request);
        unsigned long long due = 0;
        EXPECT_FALSE(r.d->due("f", due));
    }
}

TEST(SRDownloader, RequestsCancelsAndRestarts)
{
    downloader_rig r;
    EXPECT_THROW(r.d->download("f", 10, 11), mirn::exception);
    EXPECT_TRUE(r.tr->sent.empty());

    r.d->download("f", 10, 10);
    unsigned long long due = 99;
    ASSERT_TRUE(r.d->due("f", due));
    EXPECT_EQ(due, 0u);
    // A second download of the name cancels the first, then asks afresh.
    r.d->download("f", 50, 0);
    EXPECT_EQ(r.sink->events, (strings{"cancelled f"}));
    ASSERT_TRUE(r.d->due("f", due));
    EXPECT_EQ(due, 50u);
    r.d->cancel("f");
    r.d->cancel("never");
    EXPECT_EQ(r.sink->events, (strings{"cancelled f", "cancelled f"}));
    EXPECT_EQ(r.tr->sent,
              (strings{"cancel f", "download f 10", "cancel f", "download f 0", "cancel f", "cancel never"}));
}

TEST(SRDownloader, BrokenServiceFailsEveryPendingDownloadInNameOrder)
{
    downloader_rig r;
    r.d->download("zeta", 5, 0);
    r.d->download("alpha", 5, 0);
    r.d->download("mid", 5, 0);
    r.d->received(complete("mid"));
    r.sink->events.clear();
    r.d->broken();
    EXPECT_EQ(r.sink->events, (strings{"error alpha Connection broken", "error zeta Connection broken"}));
    r.d->broken();
    EXPECT_EQ(r.sink->events.size(), 2u);
}

TEST(SRDownloader, MalformedMessagesThrow)
{
    downloader_rig r;
    r.d->download("f", 5, 0);
    netbuf pkt_without_data;
    mirn_packet<std::string>::push(pkt_without_data, "f");
    mirn_packet<const char *>::push(pkt_without_data, "pkt");
    for (const netbuf &m : {netbuf(), kind_only("pkt"), pkt_without_data, kind_only("complete"),
                            netbuf::from_string("\xff\xff\xff")}) {
        EXPECT_THROW(r.d->received(m), mirn::exception);
    }
    EXPECT_TRUE(r.sink->events.empty());
}

// ---- writing downloads to files ----

using mirn_test::read_file;

strings dir_entries(const std::string &dir)
{
    strings out;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct writer_rig {
    std::string dir = mirn_test::make_temp_dir("sr-writer");
    plugins_transport *tr = new plugins_transport;
    object<rptTransport> tr_h{tr};
    SRDownloadWriter *w = new SRDownloadWriter(dir);
    object<mirn::SRDownloaderSink> w_h{w};
    object<SRDownloader> d{new SRDownloader};
    writer_rig() { d->init(w_h, tr_h); }
    ~writer_rig()
    {
        d->broken();
        mirn_test::remove_temp_dir(dir);
    }
    SRDownloadWriter::outcome result(const std::string &name)
    {
        SRDownloadWriter::outcome o;
        EXPECT_TRUE(w->wait(name, 20000, o));
        return o;
    }
};

TEST(SRDownloadWriter, WritesTheFileByteForByteWithPrivateMode)
{
    writer_rig r;
    std::string content;
    for (int i = 0; i < 3000; ++i)
        content += char(i * 7);
    r.w->start(r.d, "plugin.bin", "local-copy.bin", content.size());
    // Only a hidden temporary file exists while the download runs.
    strings during = dir_entries(r.dir);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].rfind(".local-copy.bin.", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat((r.dir + "/" + during[0]).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    for (size_t at = 0; at < content.size(); at += 1024)
        r.d->received(pkt("plugin.bin", content.substr(at, 1024)));
    SRDownloadWriter::outcome wait_before;
    EXPECT_FALSE(r.w->wait("plugin.bin", 0, wait_before));
    r.d->received(complete("plugin.bin"));

    SRDownloadWriter::outcome o = r.result("plugin.bin");
    EXPECT_EQ(o.st, SRDownloadWriter::state::complete);
    EXPECT_EQ(o.written, content.size());
    EXPECT_EQ(dir_entries(r.dir), (strings{"local-copy.bin"}));
    EXPECT_EQ(read_file(r.dir + "/local-copy.bin"), content);
    ASSERT_EQ(::stat((r.dir + "/local-copy.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SRDownloadWriter, EveryFailedDownloadLeavesNoFile)
{
    struct failure_case {
        const char *name;
        std::function<void(writer_rig &)> relay;
        SRDownloadWriter::state st;
        std::string text;
    };
    const std::vector<failure_case> cases = {
        {"early complete",
         [](writer_rig &r) {
             r.d->received(pkt("f", 30));
             r.d->received(complete("f"));
         },
         SRDownloadWriter::state::failed, "Incorrect file size"},
        {"oversized",
         [](writer_rig &r) {
             r.d->received(pkt("f", 90));
             r.d->received(pkt("f", 20));
         },
         SRDownloadWriter::state::failed, "Incorrect file size"},
        {"relay error", [](writer_rig &r) { r.d->received(error_msg("f", "no such file")); },
         SRDownloadWriter::state::failed, "no such file"},
        {"cancel",
         [](writer_rig &r) {
             r.d->received(pkt("f", 10));
             r.d->cancel("f");
         },
         SRDownloadWriter::state::cancelled, ""},
        {"broken service",
         [](writer_rig &r) {
             r.d->received(pkt("f", 10));
             r.d->broken();
         },
         SRDownloadWriter::state::failed, "Connection broken"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        writer_rig r;
        r.w->start(r.d, "f", "out.bin", 100);
        c.relay(r);
        SRDownloadWriter::outcome o = r.result("f");
        EXPECT_EQ(o.st, c.st);
        EXPECT_EQ(o.text, c.text);
        EXPECT_TRUE(dir_entries(r.dir).empty());
        // A late piece of the ended download writes nothing.
        r.d->received(pkt("f", 10));
        EXPECT_TRUE(dir_entries(r.dir).empty());
    }
}

TEST(SRDownloadWriter, NeverWritesPastTheAnnouncedSizeWhateverItIsHanded)
{
    // Pieces handed to the writer directly, past a downloader that would
    // have caught the overrun first.
    writer_rig r;
    r.w->start(r.d, "f", "out.bin", 100);
    r.w->download_packet("f", netbuf::from_string(std::string(60, 'a')));
    r.w->download_packet("f", netbuf::from_string(std::string(41, 'b')));
    SRDownloadWriter::outcome o = r.result("f");
    EXPECT_EQ(o.st, SRDownloadWriter::state::failed);
    EXPECT_EQ(o.text, "Incorrect file size");
    EXPECT_EQ(o.written, 60u);
    EXPECT_TRUE(dir_entries(r.dir).empty());
    // The relay is told to stop, and the downloader forgot the name.
    EXPECT_EQ(r.tr->sent.back(), "cancel f");
    unsigned long long due = 0;
    EXPECT_FALSE(r.d->due("f", due));
    // Reports for names it never started change nothing.
    r.w->download_complete("other");
    r.w->download_packet("other", netbuf::from_string("x"));
    EXPECT_TRUE(dir_entries(r.dir).empty());
}

TEST(SRDownloadWriter, RefusesLocalNamesThatAreNotPlain)
{
    writer_rig r;
    for (const char *bad : {"", ".", "..", "a/b", "../escape", "/etc/passwd", "sp ace", "t\xc3\xa9st", "nl\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(r.w->start(r.d, "plugin", bad, 10), mirn::exception);
    }
    EXPECT_TRUE(r.tr->sent.empty());
    EXPECT_TRUE(dir_entries(r.dir).empty());
    for (const char *good : {"a", "...", "A-z_0.9", ".hidden"})
        EXPECT_TRUE(SRDownloadWriter::valid_local_name(good)) << good;
}

TEST(SRDownloadWriter, ReplacesALinkAtTheLocalNameWithoutFollowingIt)
{
    writer_rig r;
    const std::string outside = mirn_test::make_temp_dir("sr-outside");
    {
        std::ofstream(outside + "/target") << "keep me";
    }
    ASSERT_EQ(::symlink((outside + "/target").c_str(), (r.dir + "/out.bin").c_str()), 0);
    r.w->start(r.d, "f", "out.bin", 4);
    r.d->received(pkt("f", "data"));
    r.d->received(complete("f"));
    EXPECT_EQ(r.result("f").st, SRDownloadWriter::state::complete);
    EXPECT_FALSE(std::filesystem::is_symlink(r.dir + "/out.bin"));
    EXPECT_EQ(read_file(r.dir + "/out.bin"), "data");
    EXPECT_EQ(read_file(outside + "/target"), "keep me");
    mirn_test::remove_temp_dir(outside);
}

TEST(SRDownloadWriter, RestartCancelsTheRunningDownloadOfTheName)
{
    writer_rig r;
    std::vector<std::string> finished;
    r.w->on_finished([&](const std::string &name, const SRDownloadWriter::outcome &o) {
        finished.push_back(name + (o.st == SRDownloadWriter::state::cancelled ? " cancelled" : " other"));
    });
    r.w->start(r.d, "f", "first.bin", 10);
    r.d->received(pkt("f", 5));
    r.w->start(r.d, "f", "second.bin", 3);
    EXPECT_EQ(finished, (strings{"f cancelled"}));
    r.d->received(pkt("f", "abc"));
    r.d->received(complete("f"));
    EXPECT_EQ(r.result("f").st, SRDownloadWriter::state::complete);
    EXPECT_EQ(dir_entries(r.dir), (strings{"second.bin"}));
    EXPECT_EQ(read_file(r.dir + "/second.bin"), "abc");
    EXPECT_EQ(r.tr->sent, (strings{"cancel f", "download f 0", "cancel f", "cancel f", "download f 0"}));
}

TEST(SRDownloadWriter, CancelRacingThePiecesLeavesTheWholeFileOrNone)
{
    const std::string content(64 * 100, 'c');
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        writer_rig r;
        r.w->start(r.d, "f", "raced.bin", content.size());
        std::thread relay([&] {
            // The multiplexer delivers under the global lock.
            for (size_t at = 0; at < content.size(); at += 64) {
                mirn::mirn_lock();
                r.d->received(pkt("f", content.substr(at, 64)));
                mirn::mirn_unlock();
            }
            mirn::mirn_lock();
            r.d->received(complete("f"));
            mirn::mirn_unlock();
        });
        std::thread owner([&] { r.d->cancel("f"); });
        relay.join();
        owner.join();
        SRDownloadWriter::outcome o = r.result("f");
        if (o.st == SRDownloadWriter::state::complete) {
            EXPECT_EQ(dir_entries(r.dir), (strings{"raced.bin"}));
            EXPECT_EQ(read_file(r.dir + "/raced.bin"), content);
        } else {
            EXPECT_EQ(o.st, SRDownloadWriter::state::cancelled);
            EXPECT_TRUE(dir_entries(r.dir).empty());
        }
    }
}

TEST(SRDownloadWriter, RefusesAWorldWritableDirectoryWithoutStickyBit)
{
    const std::string dir = mirn_test::make_temp_dir("sr-open");
    ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
    EXPECT_THROW(SRDownloadWriter w(dir), mirn::exception);
    ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
    EXPECT_NO_THROW(SRDownloadWriter w(dir));
    EXPECT_THROW(SRDownloadWriter w(dir + "/missing"), mirn::exception);
    mirn_test::remove_temp_dir(dir);
}

} // namespace
