#pragma once
// The file commands of the control request "file": a remote client
// browses, downloads from and uploads to the computer's file shares,
// relayed by the server. file_packet runs one request: it resolves the
// share and the name, records the access history, applies the sharing
// switch, the first-access notification and the share's access rule, and
// runs the command ("info", "size", "list", "read", "read_list",
// "read_list2", "read_next", "write", "delete", "mkdir", "rmdir").
//
// Guarantees:
// - The service runs this as root for outside peers: every access is
//   resolved beneath the share's base without following a link
//   (jox_file_ops.h); a NUL in a name is refused; "delete" and "rmdir"
//   never remove the base itself.
// - Share "$" (the runtime folder) serves, besides "$$sysicons.png$$",
//   only regular files every local user may read, and no zips.
// - Only regular files are read: a FIFO or device never blocks the
//   connection.
// - Zips and gzip streams are keyed by the client (its object's id, else
//   the connection's) and an id from the system's random generator; a
//   client reaches only its own. At most zips_per_stream live zips per
//   client and zips_total in all, per kind.
// - A gzip "read" feeds at most the configured input bound (default 16 MiB,
//   "Qel Ondurix\file_gzip_input_limit") per request and says how far it got.
// - Temporary files are made O_EXCL|O_NOFOLLOW, 0600; a completed upload
//   takes the mode the umask gives a new file before its rename.
// - The process-wide caches sit behind one lock; requests of one connection
//   run one at a time on its executor.
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/control/jox_rpc_file_item.h>
#include <qel_ondurix/control/jox_save_event.h>

#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fut.h>
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <exception>
#include <string>

namespace qel_jox {

extern flag::item flag_web_file_upload;    // 2017-05-18, on by default
extern flag::item flag_file_link_refactor; // 2018-08-12, on by default

// What the file commands read of a remote client's object.
class file_client {
public:
    virtual ~file_client() = default;
    // "username", "address", "co_id" of the client's request.
    virtual const string_map &options() const = 0;
    // Authenticated through a password road; consent or a native
    // entry never count for a password share.
    virtual bool password_authenticated() const = 0;
    // The share id (or other text) the client authenticated for.
    virtual std::string scope() const = 0;
    virtual bool notified() const = 0;
    // Sends at most one notification per object and marks it notified.
    virtual void send_notification(const string_map &data, const std::string &kind) = 0;
    // Hex MD5 of the grid id followed by the stream id.
    virtual std::string object_id() const = 0;
    virtual upload_items &uploads() = 0;
};

// What they need of the server connection.
struct file_connection {
    connection_def definition{xstd::system};
    // The tag of every line ("control_rpc: fil(<relay>)").
    std::string log_name = "control_rpc: fil";
    // The connection's own id (hex MD5 of the grid id) and upload map, for
    // requests without a client object.
    std::string own_id;
    upload_items own_uploads;
    // The protocol versions the server announced.
    std::string server_protocols;
};

// A refusal, as the dispatcher's request-failure record takes it: the
// plain form (message) or the authentication request (method = share id,
// auth_failure and clear_client set).
struct file_failure : std::exception {
    std::string method;
    std::string message;
    bool auth_failure = false;
    bool clear_client = false;
    const char *what() const noexcept override { return message.c_str(); }
};

// A reply now, or ("read_next") a future the dispatcher sends when done.
struct file_reply {
    mirn::netbuf data;
    bool later = false;
    mirn::fut<mirn::netbuf> pending;
};

file_reply file_packet(file_connection &connection, file_client *client, mirn::netbuf &args,
                       const std::string &stream_id);
// "ok" for an empty failure text, else "failed" with it as "reason"; then
// written to the access history.
void save_file_event(save_event &event, const std::string &failure);

// Limits and clocks of the process-wide caches (tests change them).
struct file_transfer_settings {
    int64_t (*clock)() = nullptr; // null: the library's relative time
    size_t zips_per_stream = 8;
    size_t zips_total = 64;
};
file_transfer_settings &file_settings();
// Drops every cached zip, stream and notification (tests).
void reset_file_caches();

// Preview type of a path by its extension; divides `size` and sets
// `compressible` on a hit.
std::string estimate_size(std::string path, uint64_t &size, bool &compressible);

} // namespace qel_jox
