// relay_client: the session host's road to a relay, step by step. Connects
// through the automatic transport and the service multiplexer, makes RPC
// calls, sends named messages and downloads files, printing one line per
// step. Exit status 0 when every step worked, 1 when one failed, 2 for a
// bad command line.
#include "client_sinks.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/relay/auto_transport.h>
#include <mirn-rpt/relay/conn_pool.h>
#include <mirn-rpt/relay/rpt_srmux.h>
#include <mirn-rpt/relay/sr_download_writer.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <vector>

namespace {

using mirn::netbuf;
using mirn::object;

const char *const usage =
    "Usage: relay_client --connect HOST:PORT[,PORT...] [options]\n"
    "  --set KEY=VALUE               an automatic-transport option (force, ssl_mode, mtu, ...)\n"
    "  --call PAYLOAD                an RPC call to the relay (repeatable)\n"
    "  --answer TEXT                 the reply to the relay's own requests (\"ok\")\n"
    "  --message NAME[=TEXT]         a named message, TEXT as one packed string (repeatable)\n"
    "  --wait-messages N             wait for N messages from the relay\n"
    "  --download NAME:SIZE[:LOCAL]  fetch NAME (SIZE bytes) into --dir as LOCAL (default NAME)\n"
    "  --dir FOLDER                  where downloads are written\n"
    "  --timeout SECONDS             for each call, the downloads and the messages (10)\n"
    "  --help                        this text\n";

struct download_request {
    std::string name, local;
    unsigned long long size = 0;
};

struct options {
    mirn::string_map transport;
    std::vector<std::string> calls;
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<download_request> downloads;
    std::string answer = "ok";
    std::string dir;
    long timeout = 10;
    int wait_messages = 0;
};

std::mutex g_print_mutex;
void print(const std::string &line)
{
    std::lock_guard<std::mutex> l(g_print_mutex);
    std::cout << line << std::endl;
}

bool parse_number(const std::string &text, unsigned long long &out)
{
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    out = std::stoull(text);
    return true;
}

// False with a message for a bad command line.
bool parse(int argc, char **argv, options &o, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << usage;
            std::exit(0);
        }
        if (i + 1 >= argc) {
            error = "missing value after " + arg;
            return false;
        }
        const std::string value = argv[++i];
        unsigned long long n = 0;
        if (arg == "--connect") {
            o.transport["connect"] = value;
        } else if (arg == "--set") {
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0) {
                error = "--set needs KEY=VALUE";
                return false;
            }
            o.transport[value.substr(0, eq)] = value.substr(eq + 1);
        } else if (arg == "--call") {
            o.calls.push_back(value);
        } else if (arg == "--answer") {
            o.answer = value;
        } else if (arg == "--message") {
            const size_t eq = value.find('=');
            o.messages.emplace_back(value.substr(0, eq), eq == std::string::npos ? "" : value.substr(eq + 1));
        } else if (arg == "--wait-messages" && parse_number(value, n) && n < 1000) {
            o.wait_messages = int(n);
        } else if (arg == "--timeout" && parse_number(value, n) && n > 0 && n < 3600) {
            o.timeout = long(n);
        } else if (arg == "--dir") {
            o.dir = value;
        } else if (arg == "--download") {
            download_request d;
            const size_t c1 = value.find(':');
            const size_t c2 = c1 == std::string::npos ? c1 : value.find(':', c1 + 1);
            if (c1 == std::string::npos ||
                !parse_number(value.substr(c1 + 1, c2 == std::string::npos ? c2 : c2 - c1 - 1), d.size)) {
                error = "--download needs NAME:SIZE[:LOCAL]";
                return false;
            }
            d.name = value.substr(0, c1);
            d.local = c2 == std::string::npos ? d.name : value.substr(c2 + 1);
            if (!mirn::SRDownloadWriter::valid_local_name(d.local)) {
                error = "not a plain local file name: " + d.local;
                return false;
            }
            o.downloads.push_back(d);
        } else {
            error = "unknown or bad option " + arg + " " + value;
            return false;
        }
    }
    if (o.transport["connect"].empty()) {
        error = "--connect is required";
        return false;
    }
    if (!o.downloads.empty() && o.dir.empty()) {
        error = "--download needs --dir";
        return false;
    }
    return true;
}

void report_download(const std::string &name, const mirn::SRDownloadWriter::outcome &o)
{
    switch (o.st) {
    case mirn::SRDownloadWriter::state::complete:
        print("download " + name + ": " + std::to_string(o.written) + " bytes");
        break;
    case mirn::SRDownloadWriter::state::failed:
        print("download " + name + " failed: " + o.text);
        break;
    case mirn::SRDownloadWriter::state::cancelled:
        print("download " + name + " cancelled");
        break;
    case mirn::SRDownloadWriter::state::running:
        break;
    }
}

std::string text_of(const mirn::exception &e) { return e.description().empty() ? e.what() : e.description(); }

int run(const options &o)
{
    bool ok = true;
    std::string last_success;
    mirn::AutoTransport at(o.transport, last_success, mirn::qexecutor{}, "relay_client");
    object<mirn::rptSRMux> srmux(new mirn::rptSRMux("relay_client"));
    object<relay_client::rpc_sink> rpc(new relay_client::rpc_sink(print, o.answer));

    print("connecting to " + o.transport.at("connect"));
    try {
        const std::string target = o.transport.at("connect");
        if (!srmux->start_and_wait(5, mirn::conn_pool_next_queued(), at, object<mirn::rpcWrapperSink>(rpc), false,
                                   target, target, "", "")) {
            // One line that says why: the relay's refusal, a protocol it
            // speaks instead, a certificate that is not the pinned one, ...
            print("cannot connect: " + srmux->start_failure().text);
            return 1;
        }
    } catch (const mirn::rptMux::servicereconnect &r) {
        print("redirected to " + r.address + " ports " + r.ports);
        return 1;
    } catch (const mirn::rptMux::georeconnect &) {
        print("redirected to another relay (georeconnect)");
        return 1;
    } catch (const mirn::exception &e) {
        print("cannot connect: " + text_of(e));
        return 1;
    }
    const mirn::string_map info = srmux->get_info();
    print("connected: " + info.at("description") + " [" + info.at("type") + "]");
    print("server: " + srmux->get_server());

    object<relay_client::msg_sink> msgs(new relay_client::msg_sink(print));
    object<mirn::rptMsg> msg(new mirn::rptMsg(object<mirn::rptMsgSink>(msgs)));
    object<mirn::SRDownloadWriter> files;
    object<mirn::SRDownloader> downloader;
    try {
        msg->start(srmux->get_msg_transport(object<rptTransportSink>(msg)));
        print("opened QELMSG");
        if (!o.downloads.empty()) {
            files = object<mirn::SRDownloadWriter>(new mirn::SRDownloadWriter(o.dir));
            files->on_finished(report_download);
            downloader = srmux->create_downloader(object<mirn::SRDownloaderSink>(files));
            print("opened PLUGINS");
        }
    } catch (const mirn::exception &e) {
        print("cannot open the services: " + text_of(e));
        srmux->disconnect();
        return 1;
    }

    for (const std::string &call : o.calls) {
        long timeout = o.timeout;
        try {
            object<mirn::rpcWrapper> wrapper = srmux->rpc;
            const netbuf reply = wrapper->call(netbuf::from_string(call), &timeout);
            print("rpc call " + call + ": " + reply.to_string());
        } catch (const mirn::exception &e) {
            print("rpc call " + call + " failed: " + text_of(e));
            ok = false;
        }
    }

    for (const auto &[name, text] : o.messages) {
        try {
            mirn::rptMsgCall m = msg->call(name);
            if (!text.empty())
                mirn_packet<std::string>::push(m.payload, text);
            !m;
            print("message sent: " + name);
        } catch (const mirn::exception &e) {
            print("message " + name + " failed: " + text_of(e));
            ok = false;
        }
    }

    for (const download_request &d : o.downloads) {
        try {
            files->start(downloader, d.name, d.local, d.size);
            print("download " + d.name + " asked (" + std::to_string(d.size) + " bytes)");
        } catch (const mirn::exception &e) {
            print("download " + d.name + " failed: " + text_of(e));
            ok = false;
        }
    }
    const int wait_ms = int(o.timeout * 1000);
    for (const download_request &d : o.downloads) {
        mirn::SRDownloadWriter::outcome result;
        if (!files->wait(d.name, wait_ms, result)) {
            print("download " + d.name + " timed out");
            ok = false;
        } else if (result.st != mirn::SRDownloadWriter::state::complete) {
            ok = false;
        }
    }
    if (o.wait_messages > 0 &&
        !msgs->wait_for([&] { return msgs->received() >= o.wait_messages; }, wait_ms)) {
        print("messages timed out");
        ok = false;
    }
    if (rpc->broken())
        ok = false;

    srmux->disconnect();
    print("disconnected");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    options o;
    std::string error;
    if (!parse(argc, argv, o, error)) {
        std::cerr << "relay_client: " << error << "\n" << usage;
        return 2;
    }
    mirn::init library(nullptr);
    return run(o);
}
