#include "jox_mux_struct.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/semaphore.h>
#include <mirn-rpt/data/hex.h>

#include <memory>
#include <utility>

namespace {

const mirn::fmt_dbg &mux_log()
{
    static const mirn::fmt_dbg log("mux");
    return log;
}

} // namespace

std::map<std::string, mirn::object<mux_struct>> mux_struct::g_server_connections;
int32_t mux_struct::g_id = 0;
std::atomic<uint64_t> mux_struct::g_max_download{uint64_t(256) << 20};
void (*mux_struct::g_action_cancel)(const std::string &key) = nullptr;
void (*mux_struct::g_action_downloaded)(const std::string &key, const std::string &bytes) = nullptr;

mux_struct::mux_struct(std::string append_, std::string address_)
    : append(std::move(append_)), address(std::move(address_)), id(++g_id)
{
    mux_log().fmt_verbose("new server connection to %1% on %2% append %3%", address, id, append);
}

mux_struct::~mux_struct() = default;

const std::string &mux_struct::obj_tag()
{
    return m_tag;
}

std::string mux_struct::get_mux_server_append(const qel_jox::connection_def &def)
{
    return (def.location == xstd::user ? "u_" : "s_") + def.get_grid_setting("__append__server__");
}

mirn::object<mux_struct> mux_struct::get_mux_server(const std::string &append, const std::string &address,
                                                    bool create)
{
    mirn::global_lock lock;
    auto it = g_server_connections.find(append + address);
    if (it != g_server_connections.end())
        return it->second;
    if (!create)
        return {};
    mirn::object<mux_struct> record(new mux_struct(append, address));
    g_server_connections[append + address] = record;
    return record;
}

mirn::object<mux_struct> mux_struct::get_mux_server(const qel_jox::connection_def &def, bool create)
{
    return get_mux_server(get_mux_server_append(def), def.get_server(), create);
}

mirn::object<mux_struct> mux_struct::remove_srv()
{
    mirn::global_lock lock;
    auto it = g_server_connections.find(key());
    if (it == g_server_connections.end() || it->second.raw() != this)
        return {};
    mirn::object<mux_struct> kept = std::move(it->second);
    g_server_connections.erase(it);
    return kept;
}

void mux_struct::wait_sig(int64_t ms)
{
    std::unique_ptr<mirn::semaphore> wake;
    {
        mirn::global_lock lock;
        if (signalled)
            return;
        wake = std::make_unique<mirn::semaphore>(1, 0);
        waiters.insert(wake.get());
    }
    try {
        if (ms < 0)
            wake->wait();
        else
            wake->wait_ms(ms);
    } catch (...) {
    }
    mirn::global_lock lock;
    waiters.erase(wake.get());
}

void mux_struct::signal()
{
    mirn::global_lock lock;
    signalled = true;
    std::set<mirn::semaphore *> woken;
    woken.swap(waiters);
    for (mirn::semaphore *s : woken)
        s->post();
}

void mux_struct::disconnect_mux(mirn::object<mirn::rptMux> &taken)
{
    if (taken)
        taken->disconnect();
}

void mux_struct::action_cancel(const std::string &key)
{
    if (g_action_cancel)
        g_action_cancel(key);
}

void mux_struct::broken()
{
    const mirn::fmt_dbg &log = mux_log();
    log.fmt_verbose("connection broken %1%", key());
    mirn::object<mux_struct> keep_alive;
    {
        mirn::global_lock lock;
        keep_alive = remove_srv();
        connected = false;
        retire = true;
    }
    mirn::object<mirn::rptMux> taken;
    std::map<int64_t, sink_ref> ends;
    std::map<std::string, int64_t> routes;
    std::map<std::string, std::string> actions;
    {
        mirn::global_lock lock;
        taken = mux;
        ends.swap(channels);
        routes.swap(download_routes);
        actions.swap(action_downloads);
        mux = mirn::object<mirn::rptMux>();
    }
    signal();
    log.fmt_verbose("stopping downloads %1%", routes.size());
    for (const auto &[download, channel] : routes) {
        auto end = ends.find(channel);
        if (end == ends.end() || !end->second)
            continue;
        try {
            end->second->download_status(download, "canceled", std::string(), 0);
        } catch (...) {
        }
    }
    log.fmt_verbose("stopping action downloads %1%", actions.size());
    for (const auto &[download, action] : actions) {
        try {
            action_cancel(action);
        } catch (...) {
        }
    }
    log.fmt_verbose("sending broken signal");
    for (auto &[channel, end] : ends) {
        try {
            if (end)
                end->broken();
        } catch (...) {
        }
    }
    try {
        disconnect_mux(taken);
    } catch (...) {
    }
    log.fmt_verbose("broken done");
}

void mux_struct::received(long long channel, mirn::netbuf &data)
{
    bool download_channel;
    sink_ref end;
    {
        mirn::global_lock lock;
        download_channel = channel == programs_channel || channel == actions_channel;
        if (!download_channel) {
            auto it = channels.find(channel);
            if (it != channels.end())
                end = it->second;
        }
    }
    if (download_channel) {
        // Both download channels carry the program replies.
        try {
            mirn::programs::received(data, this);
        } catch (const mirn::exception &e) {
            mux_log().fmt_verbose("bad download packet on channel %1%: %2%", channel, e.description());
        }
        return;
    }
    if (end)
        end->received(data);
}

void mux_struct::channel_error(long long channel, std::string text)
{
    mux_log().fmt_verbose("channel server=%1% id=%2% ERROR: %3%", key(), channel, text);
    channel_ended(channel);
}

void mux_struct::channel_closed(long long channel)
{
    mux_log().fmt_verbose("channel server=%1% id=%2% closed", key(), channel);
    channel_ended(channel);
}

void mux_struct::channel_ended(long long channel)
{
    {
        mirn::global_lock lock;
        // Only action requests need ACTIONS; they find it missing from now on.
        if (channel == actions_channel) {
            actions_channel = -1;
            return;
        }
    }
    broken();
}

void mux_struct::missing_channels(const sink_ref &asking)
{
    mux_log().fmt_verbose("download channel missing on %1%", key());
    bool was_here = false;
    {
        mirn::global_lock lock;
        for (auto it = channels.begin(); it != channels.end(); ++it)
            if (it->second == asking) {
                channels.erase(it);
                was_here = true;
                break;
            }
    }
    if (was_here && asking) {
        try {
            asking->broken();
        } catch (...) {
        }
    }
}

sink_ref mux_struct::get_download_sink(const std::string &download, bool remove)
{
    try {
        mirn::global_lock lock;
        auto route = download_routes.find(download);
        if (route == download_routes.end())
            return {};
        sink_ref end;
        auto it = channels.find(route->second);
        if (it != channels.end())
            end = it->second;
        if (remove || !end)
            download_routes.erase(route);
        return end;
    } catch (...) {
        return {};
    }
}

void mux_struct::report(const std::string &download, bool remove, const std::string &status,
                        const std::string &text, uint64_t number)
{
    try {
        if (sink_ref end = get_download_sink(download, remove))
            end->download_status(download, status, text, number);
    } catch (...) {
    }
}

void mux_struct::signal_action(const std::string &download, const std::string &bytes)
{
    std::string action;
    {
        mirn::global_lock lock;
        auto it = action_downloads.find(download);
        if (it == action_downloads.end())
            return;
        action = it->second;
        action_downloads.erase(it);
    }
    try {
        if (bytes.empty())
            action_cancel(action);
        else if (g_action_downloaded)
            g_action_downloaded(action, bytes);
    } catch (...) {
    }
}

void mux_struct::start(std::string download, std::string name, uint64_t size, std::string extra,
                       uint64_t extra_number)
{
    mux_log().fmt_verbose("started file download %1% %2% %3% %4% %5%", download, name, size, xstd::hexcode(extra),
                          extra_number);
    if (downloads.count(download)) {
        mux_log().fmt_verbose("ERROR, file already there %1%", download);
        return;
    }
    downloads[download] = mirn::netbuf();
    m_sizes[download] = size;
    report(download, false, "start", name, size);
}

void mux_struct::fail_download(const std::string &download, const std::string &message)
{
    if (downloads.erase(download) == 0)
        mux_log().fmt_verbose("ERROR, no file %1%", download);
    m_sizes.erase(download);
    report(download, true, "error", message, 0);
    signal_action(download, std::string());
}

void mux_struct::data(std::string download, const mirn::netbuf &payload)
{
    auto it = downloads.find(download);
    if (it == downloads.end()) {
        mux_log().fmt_verbose("ERROR, no file %1%", download);
        return;
    }
    const uint64_t after = uint64_t(it->second.size()) + uint64_t(payload.size());
    const uint64_t announced = m_sizes[download];
    if (after > announced || after > g_max_download.load()) {
        mux_log().fmt_verbose("ERROR, file %1% passes its size (%2% of %3% bytes)", download, after, announced);
        fail_download(download, "download larger than announced");
        return;
    }
    it->second.append(payload);
    report(download, false, "data", std::to_string(after), 0);
}

void mux_struct::done(std::string download)
{
    mux_log().fmt_verbose("done file download %1%", download);
    mirn::netbuf whole;
    auto it = downloads.find(download);
    if (it != downloads.end()) {
        whole = it->second;
        downloads.erase(it);
    }
    m_sizes.erase(download);
    if (downloads.empty())
        mux_log().fmt_verbose("DONE");
    const std::string content = whole.to_string();
    report(download, true, "done", content, 0);
    signal_action(download, content);
}

void mux_struct::cancelled(std::string download)
{
    mux_log().fmt_verbose("cancelled file download %1%", download);
    if (downloads.erase(download) == 0)
        mux_log().fmt_verbose("ERROR, no file %1%", download);
    m_sizes.erase(download);
    report(download, true, "canceled", std::string(), 0);
    signal_action(download, std::string());
}

void mux_struct::error(std::string download, std::string message)
{
    mux_log().fmt_verbose("error downloading file %1%: %2%", download, message);
    if (message == "Already downloading")
        return;
    fail_download(download, message);
}

call_con_broken::call_con_broken(mirn::object<mux_struct> origin_) : origin(std::move(origin_)) {}

call_con_broken::~call_con_broken()
{
    for (auto &record : items) {
        try {
            record->broken();
        } catch (...) {
        }
    }
}

void call_con_broken::add(const mirn::object<mux_struct> &record)
{
    if (!record)
        return;
    try {
        record->remove_srv();
    } catch (...) {
    }
    items.push_back(record);
}
