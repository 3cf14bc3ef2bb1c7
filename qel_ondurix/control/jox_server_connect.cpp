#include "jox_server_connect.h"

#include <mirn-rpt/app/programs.h>
#include <mirn-rpt/app/reconnect_queue_filter.h>
#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <QtUtils/qtutils_http_auth.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

const mirn::fmt_dbg &task_log()
{
    static const mirn::fmt_dbg log("mux");
    return log;
}

const int64_t first_pause_ms = 1000;
const int64_t longest_pause_ms = 30000;
const int64_t quick_failure_ms = 1000;
const int32_t builds_before_restart = 50;

mirn::object<mirn::rptMux> real_connect(mux_struct &record, mirn::object<mirn::AutoTransport> &transport,
                                        const qel_jox::string_map &options, bool ask_redirect,
                                        xstd::StorageLocation location)
{
    auto option = [&](const char *key) {
        auto it = options.find(key);
        return it == options.end() ? std::string() : it->second;
    };
    mirn::object<mirn::rptMux> mux(new mirn::rptMux(mirn::object<mirn::rptMuxSink>(&record), option("original"),
                                                    option("connect"), option("additional"), std::string(),
                                                    int(location), std::string()));
    try {
        mirn::object<rptTransport> link = transport->get_next(mirn::object<rptTransportSink>(mux), false,
                                                                   mirn::AutoTransport::default_timeout, nullptr,
                                                                   nullptr, nullptr);
        if (ask_redirect)
            mux->allow_servicereconnect("Qel Ondurix", true);
        task_log().fmt_verbose("--- starting MUX");
        mux->start_and_wait(link, 30, transport->get_ssl_mode());
    } catch (...) {
        try {
            mux->disconnect();
        } catch (...) {
        }
        throw;
    }
    return mux;
}

mirn::object<mirn::AutoTransport> real_transport(const std::string &address, qel_jox::string_map &options,
                                                 std::string &last_method)
{
    options["connect"] = address;
    mirn::object<mirn::AutoTransport> transport(
        new mirn::AutoTransport(options, last_method, mirn::qexecutor(), std::string()));
    transport->set_httpt_password(mirn::object<mirn::httpt_password>(new autotransport_http_password));
    transport->set_filter(mirn::create_reconnect_queue_filter(std::string()));
    return transport;
}

server_connect_thread::hooks_t real_hooks()
{
    server_connect_thread::hooks_t h;
    h.connect = &real_connect;
    h.open_channel = [](mux_struct &record, const std::string &service) {
        mirn::object<mirn::rptMux> mux;
        {
            mirn::global_lock lock;
            mux = record.mux;
        }
        return mux->open_channel(service, true);
    };
    h.disconnect = [](mirn::object<mirn::rptMux> &mux) {
        try {
            if (mux)
                mux->disconnect();
        } catch (...) {
        }
    };
    h.make_transport = &real_transport;
    h.now_ms = [] {
        return int64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
    };
    h.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    h.exit_process = [](int code) { ::_exit(code); };
    return h;
}

} // namespace

std::atomic<int32_t> server_connect_thread::g_failed_connects{0};
std::atomic<int64_t> server_connect_thread::g_wait_ms{120000};
std::atomic<bool> server_connect_thread::g_server_mode{false};

server_connect_thread::hooks_t &server_connect_thread::hooks()
{
    static hooks_t h = real_hooks();
    return h;
}

void server_connect_thread::reset_hooks()
{
    hooks() = real_hooks();
}

std::set<std::string> &server_connect_thread::failed_rqueue_servers()
{
    static std::set<std::string> servers;
    return servers;
}

server_connect_thread::server_connect_thread(const qel_jox::connection_def &def_, sink_ref sink_)
    : def(def_), sink(std::move(sink_))
{
}

void server_connect_thread::start(const qel_jox::connection_def &def, sink_ref sink)
{
    static mirn::thread_pool *pool = new mirn::thread_pool(20, 1000);
    pool->execute(mirn::runnable_f<server_connect_thread>::of(new server_connect_thread(def, std::move(sink))));
}

void server_connect_thread::run()
{
    const mirn::fmt_dbg &log = task_log();
    std::string general;
    std::string service;
    std::string server_key;
    std::string error;
    try {
        general = def.get_grid_setting("address");
        service = def.get_server();
        server_key = service.empty() ? general : service;
        {
            mirn::global_lock lock;
            if (!sink->active)
                throw std::string("cannot start connection");
        }
        if (service.empty() && general.empty())
            throw std::string("empty server name");
        log.fmt_verbose("requesting new server: %1%", service);

        qel_jox::string_map options;
        try {
            def.get_grid_setting_map("Qel Ondurix::connect_options", options);
        } catch (...) {
        }
        if (options["noreadopt"] != "true")
            mirn::import_connect_options(options, std::string());
        options["noreadopt"] = "true";
        for (const auto &[key, value] : qel_jox::connection_def::g_default_connect_options)
            options.emplace(key, value);

        const std::string protocols = def.get_grid_setting("cp_protocol");
        {
            mirn::global_lock lock;
            const bool allowed = !failed_rqueue_servers().count(server_key) && !protocols.empty() &&
                                 mirn::supports_protocol("25", protocols);
            if (!allowed)
                options["rqueue"] = "false";
        }

        const std::string append = mux_struct::get_mux_server_append(def);
        mirn::object<mux_struct> record = check_new_server(append, service, general, options);
        record->wait_sig(g_wait_ms.load());
        {
            mirn::global_lock lock;
            if (!record->connected) {
                record->remove_srv();
                throw std::string("failed mux connection ...");
            }
        }
        if (record->address != service) {
            log.fmt_verbose("using service address %1%", record->address);
            def.set_grid_setting("Qel Ondurix::address", record->address);
        }
        const std::string module = sink->module_name();
        log.fmt_verbose("opening new MUX channel: %1%", module);
        const int64_t channel = hooks().open_channel(*record.get(), module);
        log.fmt_verbose("new channel id: %1% on server id %2%", channel, record->id);
        bool lost = false;
        {
            mirn::global_lock lock;
            // A link that broke since the channel was opened has told the
            // connections entered in it already: this one is told below.
            lost = !record->connected;
            if (!lost) {
                record->channels[channel] = sink;
                jox::mux_transport_sink *end = sink.get();
                end->channel = channel;
                end->relay_id = record->id;
                end->mux = record->mux;
                end->connected();
                if (channel >= 6)
                    record->retire = true;
                failed_rqueue_servers().erase(server_key);
            }
        }
        if (lost) {
            log.fmt_verbose("connection broken while opening channel %1%", channel);
            try {
                sink->broken();
            } catch (...) {
            }
        }
        return;
    } catch (const std::string &text) {
        error = text;
    } catch (const mirn::exception &e) {
        error = e.description() + " ";
    } catch (...) {
        error = "unknown error";
    }
    if (!server_key.empty()) {
        mirn::global_lock lock;
        failed_rqueue_servers().insert(server_key);
    }
    log.fmt_verbose("failed to connect: %1%", error);
    try {
        sink->broken();
    } catch (...) {
    }
}

bool server_connect_thread::reload_srv(const std::string &append, const std::string &address,
                                       mirn::object<mux_struct> &record)
{
    call_con_broken retired(record);
    mirn::global_lock lock;
    record = mux_struct::get_mux_server(append, address, false);
    if (record && !record->retire)
        return true;
    retired.add(record);
    retired.add(retired.origin);
    record = mux_struct::get_mux_server(append, address, true);
    return false;
    // The lock goes first, then `retired` breaks what it holds.
}

mirn::object<mirn::AutoTransport> server_connect_thread::get_autotrans(const std::string &address,
                                                                       qel_jox::string_map &options,
                                                                       std::string &last_method)
{
    return hooks().make_transport(address, options, last_method);
}

mirn::object<mux_struct> server_connect_thread::check_new_server(std::string append, std::string address,
                                                                 std::string general, qel_jox::string_map options)
{
    const mirn::fmt_dbg &log = task_log();
    if (!address.empty())
        general.clear();
    else
        address = general;

    mirn::object<mux_struct> record;
    if (reload_srv(append, address, record))
        return record;

    const int32_t builds = ++g_failed_connects;
    if (g_server_mode.load() && builds > builds_before_restart) {
        log.fmt_verbose("could not connect for some time - restarting process");
        g_failed_connects = 0;
        hooks().sleep_ms(100);
        hooks().exit_process(33);
    }

    log.fmt_verbose("starting new connection to %1% (this=%2%)", address, uint64_t(uintptr_t(this)));
    std::string error;
    try {
        mirn::object<mirn::AutoTransport> transport = get_autotrans(address, options, record->last_method);
        int64_t pause = first_pause_ms;
        for (int32_t n = 1;; ++n) {
            log.fmt_verbose("try %1%", n);
            const int64_t began = hooks().now_ms();
            mirn::object<mirn::rptMux> mux;
            try {
                mux = hooks().connect(*record.get(), transport, options, !general.empty(), def.location);
                {
                    mirn::global_lock lock;
                    record->mux = mux;
                }
                const int64_t programs = hooks().open_channel(*record.get(), mirn::programs::proto());
                log.fmt_verbose("established programs channel %1%", programs);
                const int64_t actions = hooks().open_channel(*record.get(), mirn::actions::proto());
                log.fmt_verbose("established actions channel %1%", actions);
                {
                    mirn::global_lock lock;
                    record->programs_channel = programs;
                    record->actions_channel = actions;
                    record->connected = true;
                }
                record->signal();
                g_failed_connects = 0;
                break;
            } catch (const mirn::rptMux::servicereconnect &redirect) {
                address = redirect.address;
                hooks().disconnect(mux);
                if (reload_srv(append, address, record)) {
                    log.fmt_verbose("using existing %1%", address);
                    return record;
                }
                general.clear();
                record->last_method.clear();
                log.fmt_verbose("restarting new connection to %1%", address);
                transport = get_autotrans(address, options, record->last_method);
                continue;
            } catch (const mirn::exception &e) {
                hooks().disconnect(mux);
                log.fmt_verbose("mirn exception: %1%", e.description());
                // A transport that used up its methods fails every later
                // call at once: start over with a fresh one.
                if (e.description().find(mirn::find_transport_e) != std::string::npos)
                    transport = get_autotrans(address, options, record->last_method);
            } catch (...) {
                hooks().disconnect(mux);
                log.fmt_verbose("unknown exception");
            }
            if (hooks().now_ms() - began < quick_failure_ms) {
                hooks().sleep_ms(pause);
                pause = std::min(pause * 2, longest_pause_ms);
            }
        }
    } catch (const std::string &text) {
        error = "error string" + text;
    } catch (const mirn::exception &e) {
        error = e.description();
    } catch (...) {
        error = "unknown error";
    }
    bool connected;
    {
        mirn::global_lock lock;
        connected = record->connected;
    }
    log.fmt_verbose("done (connected=%1%) (error=%2%)", connected ? 1 : 0, error);
    if (error.empty() && connected)
        return record;
    record->broken();
    throw error;
}

void autotransport_http_password::autotransport_string_return(void *context, const char *text)
{
    *static_cast<std::string *>(context) = text ? text : "";
}

void autotransport_http_password::httpt_password_event(bool again, const std::string &realm, std::string &user,
                                                       std::string &password)
{
    if (!http_auth_cache_only(nullptr, again ? 1 : 0, realm.c_str(), &autotransport_string_return, &user,
                              &autotransport_string_return, &password))
        throw mirn::exception::function("httpt_password_event");
}

void autotransport_http_password::ask(bool again, std::string proxy, std::string &user, std::string &password)
{
    httpt_password_event(again, proxy, user, password);
}
