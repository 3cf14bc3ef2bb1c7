// The streamer process's main routine: the encoder behind the channel the
// plug-in named on the command line, with the log relayed over it.
#include "encoder_proxy.h"
#include "stream_entry.h"

#include <platform/appkit/appkit.h>
#include <platform/process_info/process_info.h>
#include <platform/runloop/run_loop.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/packet.h>

#include <unistd.h>

#include <chrono>
#include <thread>

namespace desktop {

namespace {

constexpr int no_target = 421;

std::mutex g_current_lock;
mirn::refc_obj<encoder_proxy_server> g_current;
std::atomic<bool> g_relay_on{false};
// A line logged while a relayed line is being sent goes to the file.
thread_local bool t_relaying = false;

std::mutex g_setup_lock;
std::function<void(kvsc::encoder &)> g_setup;

mirn::refc_obj<encoder_proxy_server> current()
{
    std::lock_guard l(g_current_lock);
    return g_current;
}

int relay_filter(const char *line, size_t length)
{
    if (t_relaying || !g_relay_on.load())
        return 1;
    const mirn::refc_obj<encoder_proxy_server> s = current();
    // A line the dead link cannot carry is kept in the file.
    if (!s || !s->link_alive())
        return 1;
    t_relaying = true;
    bool sent = false;
    try {
        mirn::netbuf m;
        mirn_packet<std::string>::push(m, std::string(line, length));
        sent = s->send_now(kvsc::proxy::to_plugin::log_line, m);
    } catch (...) {
    }
    t_relaying = false;
    return sent ? 0 : 1;
}

std::string joined(const std::vector<std::string> &args)
{
    std::string text;
    for (const auto &a : args)
        text += (text.empty() ? "" : " ") + a;
    return text;
}

void handler_task(mirn::refc_obj<encoder_proxy_server> server)
{
    const mirn::fmt_dbg log("ipc_handler");
    mirn::refc_obj<kvsc::encoder> encoder;
    try {
        encoder = mirn::refc_obj<kvsc::encoder>(
            new kvsc::encoder(mirn::refc_obj<kvsc::encoder_ifc::transport>(server.raw())));
        std::function<void(kvsc::encoder &)> setup;
        {
            std::lock_guard l(g_setup_lock);
            setup = g_setup;
        }
        if (setup)
            setup(*encoder);
        server->set_encoder(mirn::refc_obj<kvsc::encoder_ifc>(encoder.raw()));
        for (;;) {
            server->keep_alive();
            if (!server->link_alive())
                break;
            // One keep-alive a second; a dead link is seen sooner.
            for (int i = 0; i < 20 && server->link_alive(); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!server->link_alive())
                break;
        }
    } catch (const mirn::exception &e) {
        log.fmt_verbose("error: %1%", e.description());
    } catch (...) {
        log.fmt_verbose("error: NA");
    }
    log.fmt_verbose("shutdown");
    relay_hook_off();
    try {
        if (encoder)
            encoder->stop();
    } catch (...) {
    }
    server->close_channel();
    log.fmt_verbose("exit");
    server->take_encoder();
    encoder.reset();
    platform::runloop::stop_main();
}

} // namespace

void relay_hook_off() { g_relay_on = false; }

void set_streamer_encoder_setup(std::function<void(kvsc::encoder &)> setup)
{
    std::lock_guard l(g_setup_lock);
    g_setup = std::move(setup);
}

int streamer_main()
{
    const mirn::fmt_dbg log("proxy");
    const std::vector<std::string> args = platform::process_arguments();
    log.fmt_verbose("arguments: %1%", joined(args));
    const auto target = streamer_target(args);
    if (!target) {
        log.fmt_verbose("no remote target specified");
        return no_target;
    }
    mirn::refc_obj<encoder_proxy_server> server(new encoder_proxy_server);
    mirn::ipc2::connect(mirn::refc_obj<mirn::ipc2::receiver>(server.raw()), *target, 0);
    {
        std::lock_guard l(g_current_lock);
        g_current = server;
    }
    mirn::errlog::set_log_filter(&relay_filter);
    g_relay_on = true;
    mirn::scheduler_pool().post([server] { handler_task(server); });
    platform::appkit::transform_to_ui_element();
    platform::appkit::set_activation_policy_accessory();
    platform::runloop::run_main();
    relay_hook_off();
    mirn::errlog::set_log_filter(nullptr);
    {
        std::lock_guard l(g_current_lock);
        g_current.reset();
    }
    return 0;
}

} // namespace desktop
