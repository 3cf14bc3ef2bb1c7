// The session's downloader of plug-in definitions, driven through the real
// relay downloader over a transport that records what goes to the relay.
#include "session_support.h"

#include <qel_light/session/configuration.h>
#include <qel_light/session/downloader.h>

#include <mirn-rpt/core/packet.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

using mirn::netbuf;
using mirn::object;
using qel_light::downloader;
using qel_light::plugin_def;
using def_ref = mirn::refc_obj<plugin_def>;

namespace {

int g_download_names = 0;

// What the host sends on "PLUGINS", as "download <ticket> <offset>" or
// "cancel <ticket>".
class plugins_wire : public rptTransport {
public:
    void send(const netbuf &data) override
    {
        if (on_send)
            on_send(data);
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
        sent.push_back(line);
    }
    void disconnect() override {}
    void set_sink(object<rptTransportSink>) override {}
    void no_delay() override {}
    int64_t last_received() override { return 0; }
    void ioctl(const std::string &, std::string &) override {}
    std::string last_download() const
    {
        for (auto it = sent.rbegin(); it != sent.rend(); ++it)
            if (it->rfind("download", 0) == 0)
                return *it;
        return std::string();
    }
    std::vector<std::string> sent;
    // Runs first in each send, on the sender's thread.
    std::function<void(const netbuf &)> on_send;
};

netbuf pkt(const std::string &name, const std::string &data)
{
    netbuf m;
    mirn_packet<netbuf>::push(m, netbuf::from_string(data));
    mirn_packet<std::string>::push(m, name);
    mirn_packet<const char *>::push(m, "pkt");
    return m;
}

netbuf relay_says(const char *kind, const std::string &name, const std::string *text = nullptr)
{
    netbuf m;
    if (text)
        mirn_packet<std::string>::push(m, *text);
    mirn_packet<std::string>::push(m, name);
    mirn_packet<const char *>::push(m, kind);
    return m;
}

std::string file_bytes(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char((i * 7 + 3) & 0xff);
    return s;
}

class Downloader : public ::testing::Test {
protected:
    void SetUp() override
    {
        qel_light_test::session_layer();
        config = qel_light::configuration_simple("dl" + std::to_string(++g_download_names));
        dl = std::make_unique<downloader>(lock);
        dl->set_progress_target(config);
        dl->set_end_check([this](const def_ref &d) { checks.push_back(d->download_result); });
        connect();
    }
    void TearDown() override
    {
        dl->set_plugin_transfers(object<mirn::SRDownloader>());
        dl.reset();
    }
    // A new relay connection, as after a reconnect.
    void connect()
    {
        wire = new plugins_wire;
        wire_h = object<rptTransport>(wire);
        relay = object<mirn::SRDownloader>(new mirn::SRDownloader);
        relay->init(dl->sink_handle(), wire_h);
        dl->set_plugin_transfers(relay);
    }
    def_ref def(const std::string &ticket, const std::string &size, const std::string &name = "echo2")
    {
        return def_ref(new plugin_def({{"name", name}, {"version", "1.0"}, {"download_ticket", ticket}, {"size", size}}));
    }
    plugin_def::string_map record(const std::string &key) { return config->get_map(key); }

    mirn::rec_mutex lock;
    qel_light::configuration_ref config;
    std::unique_ptr<downloader> dl;
    plugins_wire *wire = nullptr;
    object<rptTransport> wire_h;
    object<mirn::SRDownloader> relay;
    std::vector<int32_t> checks;
};

TEST_F(Downloader, ResumesAfterABrokenLinkWithAnIdenticalFile)
{
    const std::string file = file_bytes(1000);
    def_ref d = def("tk", "1000");
    dl->start_download(d);
    EXPECT_EQ(wire->last_download(), "download tk 0");
    EXPECT_EQ(record("plugins_dl.1"),
              (plugin_def::string_map{{"current", "0"}, {"total", "1000"}, {"full_name", "echo2_1_0"}, {"name", "echo2"}}));
    relay->received(pkt("tk", file.substr(0, 400)));
    EXPECT_EQ(record("plugins_dl.1")["current"], "400");
    EXPECT_EQ(record("plugins_dl.all")["current"], "400");

    relay->broken();
    EXPECT_EQ(d->download_result, -2);
    EXPECT_EQ(d->error_text, "Connection broken");
    EXPECT_EQ(dl->kept_bytes("echo2_1_0"), 400);
    EXPECT_TRUE(record("plugins_dl.1").empty()) << "an ended transfer leaves no record";
    EXPECT_EQ(record("plugins_dl.all"), (plugin_def::string_map{{"current", "0"}, {"total", "0"}}));

    // The relay is not back yet: the start fails and keeps the bytes.
    dl->set_plugin_transfers(object<mirn::SRDownloader>());
    d->download_result = 0;
    EXPECT_THROW(dl->start_download(d), mirn::exception);
    EXPECT_EQ(dl->kept_bytes("echo2_1_0"), 400);

    connect();
    dl->start_download(d);
    EXPECT_EQ(wire->last_download(), "download tk 400");
    EXPECT_EQ(record("plugins_dl.3")["current"], "400");
    EXPECT_EQ(record("plugins_dl.3")["total"], "1000");
    relay->received(pkt("tk", file.substr(400)));
    relay->received(relay_says("complete", "tk"));
    EXPECT_EQ(d->download_result, 1);
    EXPECT_EQ(d->package_buffer.to_string(), file);
    EXPECT_EQ(wire->sent.back(), "cancel tk") << "the far end is told to stop";
    EXPECT_EQ(checks.back(), 1);
}

TEST_F(Downloader, FailuresOtherThanABrokenLinkStartAgainAtZero)
{
    const std::string wrong = "Incorrect file size", refused = "no such ticket";
    for (const std::string *text : {&wrong, &refused}) {
        def_ref d = def("tk", "1000");
        dl->start_download(d);
        relay->received(pkt("tk", std::string(400, 'a')));
        relay->broken();
        connect();
        d->download_result = 0;
        dl->start_download(d);
        EXPECT_EQ(wire->last_download(), "download tk 400");
        relay->received(pkt("tk", std::string(100, 'b')));
        if (text == &wrong)
            relay->received(relay_says("complete", "tk")); // early: the downloader calls it a wrong size
        else
            relay->received(relay_says("error", "tk", text));
        EXPECT_EQ(d->error_text, *text);
        EXPECT_EQ(dl->kept_bytes("echo2_1_0"), 0);
        d->download_result = 0;
        dl->start_download(d);
        EXPECT_EQ(wire->last_download(), "download tk 0") << *text;
        EXPECT_EQ(d->package_buffer.size(), 0);
        relay->received(relay_says("error", "tk", &refused));
    }
}

TEST_F(Downloader, KeptBytesBeyondTheSizeAreDroppedByTheFailedStart)
{
    def_ref big = def("tk", "1000");
    dl->start_download(big);
    relay->received(pkt("tk", std::string(400, 'a')));
    relay->broken();
    connect();
    def_ref smaller = def("tk", "300"); // the same full name, listed again smaller
    EXPECT_THROW(dl->start_download(smaller), mirn::exception);
    EXPECT_EQ(dl->kept_bytes("echo2_1_0"), 0);
    dl->start_download(smaller);
    EXPECT_EQ(wire->last_download(), "download tk 0");
}

TEST_F(Downloader, SumsCoverRunningTransfersAndIdsOnlyGrow)
{
    def_ref a = def("ta", "1000", "a"), b = def("tb", "500", "b");
    dl->start_download(a);
    dl->start_download(b);
    EXPECT_EQ(record("plugins_dl.2")["name"], "b");
    EXPECT_EQ(record("plugins_dl.all")["total"], "1500");
    relay->received(pkt("ta", std::string(100, 'a')));
    relay->received(pkt("tb", std::string(50, 'b')));
    EXPECT_EQ(record("plugins_dl.all")["current"], "150");
    relay->received(pkt("tb", std::string(450, 'b')));
    relay->received(relay_says("complete", "tb"));
    EXPECT_EQ(record("plugins_dl.all"), (plugin_def::string_map{{"current", "100"}, {"total", "1000"}}));
    EXPECT_TRUE(record("plugins_dl.2").empty());
    relay->received(relay_says("complete", "ta")); // early
    EXPECT_EQ(a->download_result, -2);
    a->download_result = 0;
    dl->start_download(a);
    EXPECT_FALSE(record("plugins_dl.3").empty()) << "the same plug-in gets a new id";

    // Events for tickets that no transfer made change nothing.
    const size_t sent = wire->sent.size();
    dl->download_packet("nobody", netbuf::from_string("x"));
    dl->download_complete("nobody");
    EXPECT_EQ(record("plugins_dl.all")["current"], "0");
    EXPECT_GE(wire->sent.size(), sent);
}

// A relay that answers the request at once, on its own thread, while the
// session lock is busy there: its first piece reaches the downloader the
// moment download() has returned, before the starting thread gets the lock
// back. The transfer was filed before the relay was asked, so the piece
// counts.
TEST_F(Downloader, APieceThatComesAsSoonAsTheRelayIsAskedIsKept)
{
    const std::string file = file_bytes(1000);
    std::promise<void> holding;
    std::future<void> relay_thread;
    wire->on_send = [&](const netbuf &data) {
        netbuf m = netbuf::from_string(data.to_string());
        std::string kind;
        mirn_packet<std::string>::pop(m, kind);
        if (kind != "download" || relay_thread.valid())
            return;
        relay_thread = std::async(std::launch::async, [&] {
            mirn::rec_lock busy(lock);
            holding.set_value();
            // Waits for the global lock that download() holds while it sends.
            relay->received(pkt("tk", file.substr(0, 400)));
        });
        holding.get_future().wait();
    };
    def_ref d = def("tk", "1000");
    dl->start_download(d);
    ASSERT_TRUE(relay_thread.valid());
    ASSERT_EQ(relay_thread.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    wire->on_send = nullptr;
    EXPECT_EQ(record("plugins_dl.1")["current"], "400");
    EXPECT_EQ(d->package_buffer.to_string(), file.substr(0, 400));
    {
        // The rest comes the same way, with the session lock taken before
        // the relay's: one order of the two locks in this whole test.
        mirn::rec_lock busy(lock);
        relay->received(pkt("tk", file.substr(400)));
        relay->received(relay_says("complete", "tk"));
    }
    EXPECT_EQ(d->download_result, 1);
    EXPECT_EQ(d->package_buffer.to_string(), file);
}

} // namespace
