#pragma once
// mux_struct: the one multiplexed relay connection per relay server that
// every control connection to that server shares, each on its own
// "QEL_JOX" channel. It is the multiplexer's sink, keeps the two download
// channels every connection opens first ("PROGRAMS" and "ACTIONS"), routes
// each control channel's data to its control connection and turns the
// download events into download_status reports for the connection that
// asked.
//
// Records live in a registry keyed by append key + relay address, filled and
// joined by the server connection task (jox_server_connect.h).
//
// Threads and locks:
// - The library's global lock (mirn_lock, recursive) guards the registry,
//   `channels`, `download_routes`, `action_downloads`, the flags and
//   `waiters`. Calls into control connections (received, download_status,
//   broken) and into the action hooks are made without it.
// - The multiplexer calls broken/received/channel_error/channel_closed from
//   its callback thread, one at a time; the download events run inside
//   received(), and `downloads` is touched by them alone.
// - broken() tears the record down once: every control connection on it
//   hears broken() exactly once, every routed program download "canceled",
//   every waiting action package is cancelled, then the multiplexer is
//   disconnected. A second call finds nothing left to tell.
//
// Bounds: a download's bytes may not pass its announced size nor
// g_max_download (256 MiB); one that does ends with "error" and its buffer
// is freed. A download packet that cannot be decoded is logged and dropped;
// it never breaks the connection.
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_rpc_con.h>

#include <mirn-rpt/app/programs.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/refc.h>
#include <mirn-rpt/relay/rpt_mux.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mirn {
class semaphore;
}

using sink_ref = mirn::refc_obj<jox::mux_transport_sink>;

class mux_struct : public mirn::rptMuxSink, public mirn::programsSink {
public:
    mux_struct(std::string append, std::string address);
    ~mux_struct() override;
    mux_struct(const mux_struct &) = delete;
    mux_struct &operator=(const mux_struct &) = delete;

    // rptMuxSink
    const std::string &obj_tag() override;
    void queue_empty() override {}
    void broken() override;
    void received(long long channel, mirn::netbuf &data) override;
    void channel_error(long long channel, std::string text) override;
    void channel_closed(long long channel) override;
    void pong(const mirn::netbuf &) override {}
    void frame_received(int, long long) override {}
    // The multiplexer's own decision stands.
    void service_address(const std::string &, const std::string &, int &) override {}

    // programsSink
    void error(std::string id, std::string message) override;
    void done(std::string id) override;
    void start(std::string id, std::string name, uint64_t size, std::string extra, uint64_t extra_number) override;
    void data(std::string id, const mirn::netbuf &payload) override;
    void cancelled(std::string id) override;

    // "u_" or "s_" by the store, then the grid setting "__append__server__".
    static std::string get_mux_server_append(const qel_jox::connection_def &def);
    // Under the caller's global lock: the registered record, made and
    // registered when missing and `create` is set.
    static mirn::object<mux_struct> get_mux_server(const std::string &append, const std::string &address,
                                                   bool create);
    // The same for a definition's append key and service address.
    static mirn::object<mux_struct> get_mux_server(const qel_jox::connection_def &def, bool create);
    // Under the caller's global lock: takes this record out of the registry
    // when it is the one registered under its key.
    mirn::object<mux_struct> remove_srv();
    // Blocks until signal() (at once when it came already) or `ms` passed
    // (-1: no limit).
    void wait_sig(int64_t ms);
    // Wakes every waiter once and marks the record signalled for good.
    void signal();
    // The control connection a download reports to; the route goes when
    // `remove` is set or its connection left.
    sink_ref get_download_sink(const std::string &id, bool remove);
    // Ends the action download of that id: bytes start the package, none
    // cancel it.
    void signal_action(const std::string &id, const std::string &bytes);
    // A control connection's request found a download channel missing: only
    // that connection ends (it leaves `channels` and hears broken()); the
    // record and every other connection on it stay.
    void missing_channels(const sink_ref &asking);
    // append + address
    std::string key() const { return append + address; }

    int64_t programs_channel = -1;
    int64_t actions_channel = -1;
    std::map<int64_t, sink_ref> channels;
    mirn::object<mirn::rptMux> mux;
    std::string append;
    std::string address;
    std::map<std::string, mirn::netbuf> downloads;
    std::map<std::string, int64_t> download_routes;
    std::map<std::string, std::string> action_downloads;
    std::string last_method;
    int32_t id = 0;
    bool connected = false;
    bool retire = false;
    bool signalled = false;
    std::set<mirn::semaphore *> waiters;

    static std::map<std::string, mirn::object<mux_struct>> g_server_connections;
    static int32_t g_id;
    static std::atomic<uint64_t> g_max_download;

    // Where an action download ends (the action package code sets them at
    // start-up); unset hooks drop the event.
    static void (*g_action_cancel)(const std::string &key);
    static void (*g_action_downloaded)(const std::string &key, const std::string &bytes);

protected:
    // The last step of broken(); tests watch it.
    virtual void disconnect_mux(mirn::object<mirn::rptMux> &taken);

private:
    void report(const std::string &id, bool remove, const std::string &status, const std::string &text,
                uint64_t number);
    // Ends a download with "error": buffer freed, route gone, action ended.
    void fail_download(const std::string &id, const std::string &message);
    // ACTIONS ending clears its id; any other channel ending breaks all.
    void channel_ended(long long channel);
    static void action_cancel(const std::string &key);

    std::string m_tag;
    std::map<std::string, uint64_t> m_sizes;
};

// Collects records to break while the registry is locked; its destruction,
// after the lock is released, breaks them in order.
class call_con_broken {
public:
    explicit call_con_broken(mirn::object<mux_struct> origin);
    ~call_con_broken();
    call_con_broken(const call_con_broken &) = delete;
    call_con_broken &operator=(const call_con_broken &) = delete;
    // Takes the record out of the registry and keeps it; none adds nothing.
    void add(const mirn::object<mux_struct> &record);

    std::vector<mirn::object<mux_struct>> items;
    mirn::object<mux_struct> origin;
};
