/*
 * Runs one transfer, sending or receiving, over a peer channel. Incoming messages are queued on
 * the transfer's own executor, where received_synced picks the step by type. The sender works
 * through a list of items, one data block per turn, and pauses when its window is used up until
 * acknowledgements refill it. The receiver writes to a part file and puts it in place when the
 * next file starts or the transfer ends; a plain transfer collects files in a temporary folder
 * that is merged into the chosen one at the end. HandleAbort starts the ending on either side,
 * normal or not, by queueing an empty message.
 */
#include "ft_transfer.h"

#include "ft_fs.h"
#include "ft_protocol.h"
#include "ft_sync_store.h"

#include <qel_light/plugins/common/builtin_frame.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/executor.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/data/unixtime.h>
#include <mirn-rpt/relay/bps_calculator.h>
#include <mirn-rpt/relay/crc_32.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace ft {

std::atomic<int32_t> transfer_impl_cntr{0};
std::atomic<int32_t> transfer_dialog_cntr{0};

namespace {
// Null selects the real sleep in sleep_ms. Atomic, since it may be replaced while transfers are
// running on other threads.
std::atomic<sleep_function> g_sleep{nullptr};
}

void set_sleep_function(sleep_function f) { g_sleep = f; }

} // namespace ft

namespace ft_impl {

std::atomic<int> transfer_impl::staticID{0};

namespace {

using element = qeljson::element;
using string_map = std::map<std::string, std::string>;
using mirn::netbuf;

const mirn::errlog g_log("ft_main");
const mirn::errlog g_file_log("ft::file");
const mirn::errlog g_sync_log("transfer_impl");

element number(long long v)
{
    element e;
    e.make_number() = v;
    return e;
}

// Anything but a string, such as the null of a question without an answer, becomes an empty
// string, which the callers treat as a refusal.
std::string answer_text(const element &e)
{
    if (const std::string *s = e.string_value())
        return *s;
    return std::string();
}

// Values that are not strings are left out, and an answer that is no object gives an empty map, so
// callers test for a key before relying on it.
string_map answer_map(const element &e)
{
    string_map m;
    if (const element::object_t *o = e.object_value())
        for (const auto &[k, v] : *o)
            if (const std::string *s = v.string_value())
                m[k] = *s;
    return m;
}

std::string parent_of(const std::string &path)
{
    // "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives an empty string, meaning
    // that there is no parent part.
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string last_part(const std::string &path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Writes the buffer's chunks where they lie (a received block may be
// megabytes in dozens of chunks: no joined copy of it).
bool write_netbuf(int fd, const netbuf &b)
{
    // Up to 64 chunks are gathered into one writev call; the array is flushed whenever it fills
    // and once more at the end.
    iovec pieces[64];
    int count = 0;
    auto flush = [&]() {
        iovec *v = pieces;
        int left = count;
        // Reset before writing so that the array can be filled again afterwards; with nothing
        // gathered the loop is skipped and the result is true.
        count = 0;
        while (left > 0) {
            const ssize_t w = ::writev(fd, v, left);
            if (w < 0 && errno == EINTR)
                continue;
            // Zero counts as failure too, otherwise a descriptor that takes nothing would keep the
            // loop running for ever.
            if (w <= 0)
                return false;
            size_t n = size_t(w);
            // Steps over what was written in full. With chunks of 100, 200 and 300 bytes and 250
            // written, the first is dropped, 150 remain for the second, and its start moves on by
            // 150 with 50 bytes left to write.
            while (left > 0 && n >= v->iov_len) {
                n -= v->iov_len;
                ++v;
                --left;
            }
            if (left > 0) {
                v->iov_base = static_cast<char *>(v->iov_base) + n;
                v->iov_len -= n;
            }
        }
        return true;
    };
    for (netbuf::iterator it(b); it.valid(); it.next()) {
        const char *data = nullptr;
        int length = 0;
        it.get(data, length);
        if (length <= 0)
            continue;
        pieces[count++] = iovec{const_cast<char *>(data), size_t(length)};
        if (count == int(std::size(pieces)) && !flush())
            return false;
    }
    return flush();
}

// The buffers one after another in one chunk.
netbuf joined(const std::vector<netbuf> &parts)
{
    size_t total = 0;
    for (const netbuf &p : parts)
        total += size_t(p.size());
    netbuf out;
    if (total == 0)
        return out;
    // One allocation of the full size, then a plain copy of each part, so no chunk is merged more
    // than once.
    char *at = out.allocate_back(int(total));
    for (const netbuf &p : parts) {
        p.copy_front(at, p.size());
        at += p.size();
    }
    return out;
}

// The open file of a transfer: the file read on the sending side, the part
// file on the receiving side.
struct file {
    ft::fd_t fd;
    uint64_t position = 0; // sending side: the read position
    // Why the last open_part failed; StartFile shows it in its question to the user.
    std::string error;

    bool is_open() const { return bool(fd); }
    void close() { fd = ft::fd_t(); }
    // Asks the descriptor, so it follows a file that grows. A closed file and a failed fstat also
    // give 0.
    uint64_t size() const
    {
        struct stat st{};
        return fd && ::fstat(fd.get(), &st) == 0 ? uint64_t(st.st_size) : 0;
    }
    // Appends up to n bytes (n below 2 GiB), read straight into the
    // buffer's own memory; how many were read.
    size_t read(netbuf &out, size_t n)
    {
        if (n == 0)
            return 0;
        // Room for the full request is taken first and the unread tail is cut off below, so the
        // buffer ends exactly at the last byte read.
        char *room = out.allocate_back(int(n));
        size_t got = 0;
        while (got < n) {
            // pread takes the offset from position and leaves the descriptor's own offset alone.
            // SkipCurrentFile can thus jump by setting position, and md5_range can read the same
            // descriptor in between without disturbing the sending.
            const ssize_t r = ::pread(fd.get(), room + got, n - got, off_t(position + got));
            if (r < 0 && errno == EINTR)
                continue;
            // A read error ends the read like the end of the file: the caller sees a short count
            // and compares sizes.
            if (r <= 0)
                break;
            got += size_t(r);
        }
        out.erase_back(int(n - got));
        position += got;
        return got;
    }
};

// The MD5 of [from, to) of an open descriptor, in pieces of 262144 bytes.
std::string md5_range(int fd, uint64_t from, std::optional<uint64_t> to)
{
    // Without an upper end it hashes to the end of the file; with one it stops there, or earlier
    // if the file is shorter. From 100000 to 400000 it reads 262144 bytes and then 37856.
    xstd::md5 h;
    std::string piece(262144, '\0');
    uint64_t at = from;
    for (;;) {
        size_t want = piece.size();
        if (to) {
            if (at >= *to)
                break;
            want = size_t(std::min<uint64_t>(want, *to - at));
        }
        const ssize_t r = ::pread(fd, piece.data(), want, off_t(at));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        h.update(piece.data(), size_t(r));
        at += uint64_t(r);
    }
    return h.finish();
}

void sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    if (ft::sleep_function f = ft::g_sleep.load())
        f(ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

} // namespace

// The options handler of a transfer's node: its callbacks run on the
// transfer's executor.
class transfer_impl_state;
class options_state_callback final : public plugin::state_callback_proxy {
public:
    options_state_callback(transfer_impl_state *owner, const mirn::executor &e);
    int32_t AddRef() override { return add_ref_(); }
    int32_t Release() override { return release_(); }
    element handle_callback(const std::string &name, const element &value) override;
    void drop();

private:
    std::mutex m_lock;
    // Keeps the transfer in existence while the node may still call. The transfer holds this
    // object in turn, so the two keep each other until drop() empties this reference.
    mirn::refc_obj<transfer_impl> m_owner;
};

class transfer_impl_state {
public:
    transfer_impl_state(transfer_impl *self, const mirn::refc_obj<ft::transfer_session> &session, int local)
        : self(self), session(session), local_number(local), active(&session->live_transfers),
          pool(1, 2000), count()
    {
        // Local number 3 gives "run.id_3", the node's place below the session node. Questions pass
        // the same name as transfer_id so that the user interface can tell which transfer asks.
        node_name = "run.id_" + std::to_string(local);
        node = plugin::state(session->state.get_state_ifc(node_name).raw());
        active.start(session->state.raw(), "active_trans");
        // Needs both the pool, whose executor runs the callbacks, and the node it attaches to, so
        // it comes after them.
        options = mirn_abi::refc_obj<options_state_callback>(new options_state_callback(this, pool.as_executor()));
        options->state_init(node.raw());
        for (const char *n : {"pause", "cancel", "limit_bps", "destination", "clear", "bps"})
            options->state_callback_add(n);
    }

    // --- shared ---------------------------------------------------------
    transfer_impl *self;
    mirn::refc_obj<ft::transfer_session> session;
    int local_number;
    plugin::state_counter active;
    mirn::thread_pool pool;
    builtin::counted<&ft::transfer_impl_cntr> count;
    std::string node_name;
    plugin::state node;
    mirn_abi::refc_obj<options_state_callback> options;
    // Guards the two meters below, which are touched from the channel's thread, the executor and
    // the "bps" callback.
    mirn::rec_mutex meter_lock;
    // `wire` counts bytes as sent or received in messages. `payload` adds what compression saved
    // and what was skipped as already present, so it shows how fast the files themselves advance.
    mirn::bps_calculator wire, payload;

    std::string key, identifier;
    bool sending = false, syncing = false;
    // `ending` is set once, by HandleAbort, and stops further messages from being acted on.
    // `cancelled` records that the end is not a normal one and decides whether received files are
    // kept.
    std::atomic<bool> paused{false}, cancelled{false}, ending{false};
    bool end_done = false;
    // Zero or less means no limit.
    int64_t limit = 0;
    // `window` is how many bytes may still go out before the sender must wait, and it may drop
    // below zero. `threshold` is how many remain until a block asks for an acknowledgement.
    int32_t window = 0, threshold = 0;
    int64_t block_size = 0;
    // Acknowledgements asked for and not yet received. Atomic because HandleAbort can read it from
    // another thread than the executor.
    std::atomic<int64_t> outstanding{0};
    uint64_t estimated = 0, done = 0;
    uint32_t file_crc = 0;
    // file_size and file_bytes start again with every file, while sequence runs on through the
    // transfer and must match the peer's count block for block.
    uint64_t file_size = 0, file_bytes = 0, sequence = 0;
    file current;
    std::unique_ptr<mirn::zlib_compress> compressor;
    // Set once the compressor has failed. Its stream runs on from block to block, so it is not
    // taken up again and later blocks go out plain with an empty marker.
    bool zip_broken = false;
    std::unique_ptr<mirn::zlib_decompress> decompressor;

    // --- sending side ---------------------------------------------------
    std::string base_folder;
    std::deque<std::string> items;
    std::string current_name; // also the base folder of the last listed item
    std::string sending_path;

    // --- receiving side -------------------------------------------------
    std::string destination, new_destination;
    // Accepted destinations in order of use. A plain transfer whose destination was changed on the
    // way has several, and they are all merged at the end.
    std::vector<std::string> folders_used;
    std::vector<std::string> cleanup; // plain transfers: received paths, created folders
    netbuf file_meta;
    // `holding` with an open file means that blocks are collected in `held` until the MD5
    // decision; with no open file it means that they are dropped. `resuming_part` says that the
    // decision is about a part file left from earlier.
    bool resuming_part = false, holding = false;
    netbuf held;
    const uint64_t held_cap = ft::transfer_session::held_limit();
    // `accepted` becomes true with the first usable destination; without it end_receive has
    // nothing to finish. `finalised` keeps that work from running twice.
    bool accepted = false, finalised = false;
    bool current_is_part_open = false;

    template <class F>
    void post(F f)
    {
        // The queued function captures this reference, so the transfer cannot be destroyed while a
        // step is waiting or running. Exceptions end here because the executor's thread has no
        // caller to take them.
        mirn::refc_obj<transfer_impl> hold(self);
        try {
            pool.post([hold, f]() mutable {
                try {
                    f();
                } catch (...) {
                }
            });
        } catch (...) {
        }
    }

    void log(const std::string &text) { g_log.log(0, text); }

    // --- state -----------------------------------------------------------
    void options_write()
    {
        element o;
        o["pause"] = number(paused ? 1 : 0);
        o["limit_bps"] = number(limit);
        o["cancel"] = number(cancelled ? 1 : 0);
        node.state_set("options", o);
    }
    void NotifyTransProgress() { node.state_set("progress.done", number((long long)done)); }

    void send(const netbuf &m) { session->send_sock(m); }

    void record_sent(const netbuf &m, bool new_burst, uint64_t payload_extra = 0)
    {
        mirn::rec_lock l(meter_lock);
        // A block of 16000 bytes compressed to 6000 in a message of 6050 adds 6050 to the wire
        // meter and, with payload_extra 10000, 16050 to the payload meter.
        wire.sent(uint64_t(m.size()), new_burst);
        payload.sent(uint64_t(m.size()) + payload_extra, new_burst);
    }
    void UpdateStatPkt(uint64_t size, bool ack)
    {
        mirn::rec_lock l(meter_lock);
        if (ack) {
            wire.ack();
            payload.ack();
        } else {
            wire.recv(size);
            payload.recv(size);
        }
    }
    void payload_add(uint64_t n)
    {
        mirn::rec_lock l(meter_lock);
        payload.sent(n, false);
    }

    void SendAckAbort(long code, std::optional<uint64_t> payload_value = std::nullopt)
    {
        send(ack_message(identifier, code, payload_value));
        // Only ok, skip_file and get_md5 let the transfer go on. With any other code this call has
        // also started our own ending, so callers return at once.
        if (!keeps_running(code)) {
            log(mirn::format("SendAckAbort %1%", code));
            HandleAbort(code);
        }
    }

    void HandleAbort(long code)
    {
        // Several threads may arrive here; the exchange lets one through, so a single end step is
        // queued and the registry entry is cleared once.
        if (ending.exchange(true))
            return;
        log(mirn::format("HandleAbort %1%", code));
        // "eot" is the normal end: no code is stored for it and `cancelled` keeps its value, so
        // received files are kept.
        if (code != code_eot) {
            node.state_set("code", reason_code(code));
            cancelled = true;
        }
        // The empty message is the end signal. Messages queued ahead of it still come first, but
        // received_synced drops them because `ending` is set by then.
        post([this] { received_synced(netbuf()); });
        // The acknowledgements still on their way are handed over, so that the session recognises
        // them after the transfer has left the registry.
        session->trans_clear(key, outstanding.load());
    }

    // --- messages --------------------------------------------------------
    void received(long type, netbuf message)
    {
        // Files, blocks and digests flow from sender to receiver, so a sender that gets one ends
        // the transfer.
        if (sending && (type == msg_file || type == msg_data || type == msg_md5)) {
            SendAckAbort(code_invalid);
            return;
        }
        if (type == msg_ack) {
            // The code is read from a copy on arrival, so the meters time the acknowledgement by
            // when it came and not by when the executor reaches it. The message itself is queued
            // whole.
            netbuf peek = message;
            try {
                long code = 0;
                mirn_packet<long>::pop(peek, code);
                if (code == code_ok) {
                    if (sending)
                        UpdateStatPkt(0, true);
                } else if (code != code_skip_file && code != code_get_md5) {
                    log(mirn::format("got abort %1%", code));
                    paused = false;
                }
            } catch (...) {
                log("invalid ack reason");
            }
        }
        // The type goes back on the end, where received_synced pops it first. It also means that a
        // peer's message is never empty in the queue and cannot pass for the end signal.
        mirn_packet<long>::push(message, type);
        post([this, message]() mutable { received_synced(std::move(message)); });
    }

    void received_synced(netbuf message)
    {
        if (message.empty()) {
            end_step();
            return;
        }
        if (end_done || (ending && !message.empty()))
            return;
        // Counted for the receiver here, with the type still in the message; the sender's meters
        // are fed by record_sent and by acknowledgements.
        if (!sending)
            UpdateStatPkt(uint64_t(message.size()), false);
        long type = -1, code = -1;
        try {
            mirn_packet<long>::pop(message, type);
            switch (type) {
            case msg_file:
                StartFile(message);
                break;
            case msg_data:
                HandlePacket(message);
                break;
            case msg_md5:
                CheckMd5(message);
                break;
            case msg_option:
                HandleOption(message);
                break;
            case msg_ack: {
                mirn_packet<long>::pop(message, code);
                if (code == code_ok)
                    HandleAck();
                else if (code == code_skip_file) {
                    // The number is optional: with it the sender jumps to that offset, without it
                    // the rest of the file is skipped.
                    std::optional<uint64_t> offset;
                    if (!message.empty()) {
                        unsigned long long v = 0;
                        mirn_packet<unsigned long long>::pop(message, v);
                        offset = v;
                    }
                    // A skip also answers the file message, so it counts as its acknowledgement,
                    // unless SkipCurrentFile has just ended the transfer.
                    if (SkipCurrentFile(offset))
                        HandleAck();
                } else if (code == code_get_md5) {
                    std::optional<uint64_t> size;
                    if (!message.empty()) {
                        unsigned long long v = 0;
                        mirn_packet<unsigned long long>::pop(message, v);
                        size = v;
                    }
                    // No HandleAck here: the file message stays unanswered until the receiver has
                    // compared the digest and replies with ok or skip_file. A synchronising sender
                    // therefore keeps waiting.
                    SendMd5(size);
                } else {
                    HandleAbort(code);
                }
                break;
            }
            default:
                log("packet unknown");
            }
        } catch (const mirn::exception &e) {
            // The message is dropped after logging and the transfer goes on; what was popped or
            // set before the exception stays as it is.
            log(e.description().empty() ? std::string("packet exception")
                                        : mirn::format("packet exception: %1%", e.description()));
            print_packet_debug_info_on_exception(type, message.size(), code);
        } catch (...) {
            log("packet exception");
            print_packet_debug_info_on_exception(type, message.size(), code);
        }
    }

    void print_packet_debug_info_on_exception(long type, int size, long code)
    {
        log(mirn::format("packet type: %1%, size: %2%", type, size));
        log(mirn::format("packet ack reason: %1%", code));
        std::string status;
        node.state_get("status", status);
        log(mirn::format("ft transfer status: %1%", status));
    }

    void HandleOption(netbuf &message)
    {
        std::string name;
        mirn_packet<std::string>::pop(message, name);
        if (name == "pause") {
            bool v = false;
            mirn_packet<bool>::pop(message, v);
            paused = v;
            // The loop ended when SendNextPacket saw `paused`, so it has to be queued again to
            // resume.
            if (sending && !v)
                post_send_loop();
        } else if (name == "limit_bps") {
            long v = 0;
            mirn_packet<long>::pop(message, v);
            limit = v;
        }
        options_write();
    }

    void options_send()
    {
        if (!session->options)
            return;
        netbuf p;
        // The value goes in before the name, because HandleOption pops the name first to learn
        // which type of value follows. The two options travel as separate messages.
        mirn_packet<bool>::push(p, bool(paused));
        mirn_packet<std::string>::push(p, std::string("pause"));
        push_frame(p, identifier, msg_option);
        send(p);
        netbuf l;
        mirn_packet<long>::push(l, long(limit));
        mirn_packet<std::string>::push(l, std::string("limit_bps"));
        push_frame(l, identifier, msg_option);
        send(l);
    }

    // --- first step ------------------------------------------------------
    void receive_init()
    {
        log(mirn::format("starting packet thread for %1%", key));
        node.state_set("progress.size", number((long long)estimated));
        // The sender only announces its estimated total here. The data starts once the receiver
        // has a destination and acknowledges, which reaches HandleAck and queues the loop.
        if (sending) {
            netbuf m;
            // Deepest in the message and present only when synchronising.
            if (syncing)
                mirn_packet<bool>::push(m, true);
            mirn_packet<unsigned long long>::push(m, estimated);
            push_frame(m, identifier, msg_start);
            record_sent(m, true);
            send(m);
            // Stands for the acknowledgement of the start message.
            outstanding = 1;
            return;
        }
        // A synchronisation asks for its folder before accepting; a plain transfer takes the
        // stored drop location or else the desktop and asks only if that does not work.
        if (syncing) {
            const std::string folder = answer_text(session->ask(
                "change_destination_sync", {{"text", "Select destination for file synchronization."},
                                            {"type", "folder"},
                                            {"transfer_id", node_name}}));
            if (folder.empty()) {
                SendAckAbort(code_aborted);
                return;
            }
            if (!UpdateDestFolder(folder))
                return;
        } else {
            std::string folder;
            session->state.state_get("drop_location_utf8", folder);
            if (folder.empty())
                folder = builtin::desktop_folder();
            if (!UpdateDestFolder(folder))
                return;
        }
        // This is what lets the sender begin, so it must come after the destination is in place.
        SendAckAbort(code_ok);
    }

    // --- sending side ----------------------------------------------------
    void add_entry(const std::string &path, int kind, uint64_t size)
    {
        // Pushed in reverse of the order in which SendNextPacket pops: path, kind, size. Kind -1
        // sets the base folder, 0 is a file and 1 a folder.
        netbuf e;
        mirn_packet<unsigned long long>::push(e, size);
        mirn_packet<int>::push(e, kind);
        mirn_packet<std::string>::push(e, path);
        items.push_back(e.to_string());
    }

    void add_listed(const std::string &path, const struct stat &st)
    {
        if (syncing && last_part(path) == ft::k_sync_file)
            return;
        const bool folder = S_ISDIR(st.st_mode);
        // A folder counts as 100 in the estimate: one that holds files of 500 and 300 bytes adds
        // 900 in all.
        const uint64_t size = folder ? 100 : uint64_t(st.st_size);
        // A folder goes in ahead of its children, so the receiver has made it before the first
        // file inside arrives.
        add_entry(path, folder ? 1 : 0, size);
        estimated += size;
        if (!folder)
            return;
        // The listing is read to its end and closed before the descent, so deep trees do not keep
        // one open listing per level.
        std::vector<std::pair<std::string, struct stat>> children;
        {
            mirn::find_files_os list(glob_escape(path) + "/*");
            while (const mirn::find_files_os::file_s *f = list.fetch_all())
                children.emplace_back(f->path, f->info);
        }
        for (const auto &[p, s] : children)
            add_listed(p, s);
    }

    void AddFile(const std::string &path)
    {
        try {
            std::string match;
            struct stat st{};
            {
                // Escaped, so that a name such as "a[1].txt" finds itself and is not taken as a
                // pattern.
                mirn::find_files_os list(glob_escape(path));
                const mirn::find_files_os::file_s *f = list.fetch_all();
                if (!f)
                    return;
                match = f->path;
                st = f->info;
            }
            const std::string folder = parent_of(mirn::expand_filename(match));
            // A base entry is added only when the folder changes: /home/u/x followed by /home/u/y
            // shares one entry for /home/u, against which both paths are later made relative.
            if (folder != current_name) {
                add_entry(folder, -1, 0);
                current_name = folder;
            }
            add_listed(match, st);
        } catch (const mirn::exception &e) {
            log(mirn::format("failed to list files: %1%", e.description()));
        }
    }

    // At most one sending loop is queued at a time, however many
    // acknowledgements restart it.
    bool loop_pending = false;
    void post_send_loop()
    {
        if (loop_pending)
            return;
        loop_pending = true;
        post([this] {
            // Cleared before sending, since send_packets_ must be able to queue the next turn.
            loop_pending = false;
            send_packets_();
        });
    }
    void send_packets_()
    {
        // One block per turn, queued anew each time, so acknowledgements, options and cancel
        // requests that arrive meanwhile get their turn between blocks.
        if (SendNextPacket())
            post_send_loop();
    }

    void CheckBps()
    {
        if (limit <= 0)
            return;
        int64_t over = 0;
        {
            mirn::rec_lock l(meter_lock);
            // Aims a little below the limit: 1000 is checked as 970. At least 1 is passed, so a
            // very small limit does not turn into 0.
            over = wire.check_bps(std::max<uint64_t>(1, uint64_t(limit) * 97 / 100));
        }
        // Stretched by 7 percent and capped: 500 becomes 535, while 1000 would be 1070 and is cut
        // to 900, so one call does not block the executor for longer than that.
        const int64_t ms = std::min<int64_t>(over * 107 / 100, 900);
        if (ms <= 0)
            return;
        // Slept without the lock, so other threads can use the meters meanwhile; they are told of
        // the pause afterwards.
        sleep_ms(ms);
        mirn::rec_lock l(meter_lock);
        wire.sleep(ms);
        payload.sleep(ms);
    }

    bool SendNextPacket()
    {
        // A used-up window stops the sender only while an acknowledgement is outstanding. With
        // none on its way nothing would ever wake the loop again, so it carries on even below
        // zero. A false result leaves the restart to whoever clears the condition.
        if (paused || cancelled || ending || !sending || (window < 0 && outstanding > 0))
            return false;
        CheckBps();
        if (!current.is_open()) {
            file_crc = 0;
            file_bytes = 0;
            file_size = 0;
            if (items.empty()) {
                // The list is done and the last file closed, so "eot" goes to the peer and ends
                // this side too.
                SendAckAbort(code_eot);
                return false;
            }
            std::string entry = items.front();
            items.pop_front();
            std::string path;
            int kind = 0;
            unsigned long long size = 0;
            mirn_packet<std::string>::pop(entry, path);
            mirn_packet<int>::pop(entry, kind);
            mirn_packet<unsigned long long>::pop(entry, size);
            if (kind == -1) {
                // No message for this entry; it sets what the following paths are cut against.
                // True asks for another turn.
                base_folder = path;
                return true;
            }
            struct stat st{};
            bool found = false;
            {
                // Looked up again, since the entry may have been listed long ago. One that has
                // gone is passed over, and the size read now is the one announced.
                mirn::find_files_os list(glob_escape(path));
                if (const mirn::find_files_os::file_s *f = list.fetch_all()) {
                    st = f->info;
                    found = true;
                }
            }
            if (!found) {
                log(mirn::format("failed to get meta data %1% - ignoring", path));
                return true;
            }
            const bool folder = S_ISDIR(st.st_mode);
            const uint64_t now_size = folder ? 100 : uint64_t(st.st_size);
            if (now_size != size)
                log(mirn::format("file size %1% is different !!", path));
            file_size = now_size;
            if (!folder) {
                current.fd = ft::fd_t(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                current.position = 0;
                if (!current.is_open()) {
                    g_file_log.log(0, mirn::format("failed to open %1%: %2%", path, std::strerror(errno)));
                    // A plain transfer ends on a file it cannot open. A synchronisation goes on to
                    // the next one and counts the size as done, so its progress can still reach
                    // the total.
                    if (!syncing) {
                        SendAckAbort(code_read_file);
                        return false;
                    }
                    log("sync ignoring");
                    done += file_size;
                    return true;
                }
            }
            log(mirn::format("Started sending file %1%", path));
            node.state_set("progress.file", path);
            sending_path = path;
            netbuf m;
            // These three and the size below form the metadata record that the receiver reads with
            // parse_record, so their order is fixed by pack_record.
            if (syncing) {
                mirn_packet<long>::push(m, 0L);
                mirn_packet<long>::push(m, long(st.st_ctime));
                mirn_packet<long>::push(m, long(st.st_mtime));
            }
            mirn_packet<unsigned long long>::push(m, file_size);
            mirn_packet<bool>::push(m, !folder);
            // Base /home/u and path /home/u/d/f.txt leave "/d/f.txt"; the leading slash is
            // removed, and the receiver gets "d\f.txt". A base of "/" already ends in the slash,
            // so nothing more is cut.
            std::string rel = path.substr(std::min(path.size(), base_folder.size()));
            if (!base_folder.empty() && base_folder.back() != '/' && !rel.empty())
                rel.erase(0, 1);
            std::replace(rel.begin(), rel.end(), '/', '\\');
            mirn_packet<std::string>::push(m, rel);
            push_frame(m, identifier, msg_file);
            record_sent(m, true);
            CheckBps();
            send(m);
            // File messages use up the window like data, and the receiver answers them, hence the
            // raised count.
            window -= int32_t(m.size());
            threshold -= int32_t(m.size());
            ++outstanding;
            if (folder)
                return true;
            // A synchronising sender waits for the verdict, as the receiver may already have the
            // file; HandleAck restarts the loop. A plain transfer falls through and sends the
            // first block straight away.
            if (syncing) {
                NotifyTransProgress();
                return false;
            }
        }
        // One data block.
        netbuf raw, out;
        // While compressing, the reads are kept apart and joined only if the
        // compression fails: a buffer of thousands of small reads would be
        // copied whole again and again as its chunks are merged.
        std::vector<netbuf> reads;
        uint64_t raw_size = 0;
        const bool compress = session->compression.load();
        bool zipped = compress && !zip_broken;
        // Made once and kept for the whole transfer. The receiver has one matching decompressor,
        // so blocks must be extracted in the order in which they were compressed.
        if (zipped && !compressor)
            compressor = std::make_unique<mirn::zlib_compress>(false);
        // At least 1, because a read of nothing would never count as short and the file would not
        // end.
        const size_t bs = size_t(std::max<int64_t>(block_size, 1));
        for (;;) {
            netbuf chunk;
            const size_t got = current.read(chunk, bs);
            // Taken over the bytes before compression and carried on from block to block, as the
            // receiver does with the extracted data. Bytes that are skipped enter neither sum.
            mirn::update_crc_32(file_crc, chunk);
            done += got;
            file_bytes += got;
            raw_size += got;
            if (zipped) {
                reads.push_back(chunk);
                try {
                    compressor->push(out, chunk);
                } catch (...) {
                    log("zip failed");
                    zipped = false;
                    zip_broken = true;
                }
            } else {
                raw.append(chunk);
            }
            // A short read marks the end of the file. Uncompressed with reads of 1024, a file of
            // 2048 bytes goes out as blocks of 1024, 1024 and 0 bytes, the last of which closes
            // it.
            if (got < bs) {
                current.close();
                if (file_bytes != file_size)
                    log("failed - read size smaller !!!");
                break;
            }
            // Uncompressed, one read makes one block. Compressed, reading goes on until the output
            // fills a block of the read size or 2048 reads have gone in.
            if (!compress || !zipped)
                break;
            // With the largest read size this allows 2048 * 16384 = 33554432 bytes, exactly the
            // k_max_block above which the receiver refuses a length. Raising either number means
            // changing both.
            if (raw_size >= uint64_t(bs) * 2048 || uint64_t(out.size()) >= bs)
                break;
        }
        if (!zipped && !reads.empty())
            raw = joined(reads);
        if (zipped) {
            try {
                // Flushes the compressor so that the receiver can extract this block completely
                // without waiting for the next.
                compressor->sync(out);
            } catch (...) {
                log("zip failed");
                zipped = false;
                zip_broken = true;
            }
        }
        netbuf m;
        // HandlePacket pops these in reverse: the flag, marker, length, block, sequence number and
        // checksum.
        mirn_packet<unsigned int>::push(m, file_crc);
        mirn_packet<unsigned long long>::push(m, sequence++);
        const netbuf &block = zipped ? out : raw;
        mirn_packet<netbuf>::push(m, block);
        if (compress) {
            // The length before compression, against which the receiver checks what it extracted.
            mirn_packet<int>::push(m, int(raw_size));
            mirn_packet<std::string>::push(m, std::string(zipped ? "z" : ""));
        }
        bool ack = false;
        // From window 16384 and threshold 8192, messages of 3000 bytes leave 5192, then 2192, and
        // the third asks for an acknowledgement. The threshold then drops to -808, and no block
        // asks again until HandleAck sets new values.
        if (threshold >= 1 && m.size() >= threshold) {
            ack = true;
            NotifyTransProgress();
        }
        mirn_packet<bool>::push(m, ack);
        push_frame(m, identifier, msg_data);
        window -= int32_t(m.size());
        // The flag and the frame add bytes after the decision. If they lift the message to the
        // threshold, subtracting would take it below 1 and the request would be lost, so it is set
        // to 1 and the next block asks.
        if (!ack && threshold >= 1 && m.size() >= threshold)
            threshold = 1;
        else
            threshold -= int32_t(m.size());
        if (ack)
            ++outstanding;
        // What compression saved, for the payload meter; zero when the block did not shrink.
        const uint64_t saving = raw_size > uint64_t(block.size()) ? raw_size - uint64_t(block.size()) : 0;
        record_sent(m, ack, saving);
        CheckBps();
        send(m);
        return true;
    }

    void HandleAck()
    {
        // New values are worked out only when the last outstanding acknowledgement is in.
        if (--outstanding > 0)
            return;
        outstanding = 0;
        uint64_t rate = 0;
        {
            mirn::rec_lock l(meter_lock);
            rate = wire.last_rate;
            wire.reset_check_bps();
        }
        // The measured rate, at least 10, or the limit if that is lower.
        int64_t base = std::max<int64_t>(int64_t(rate), 10);
        if (limit > 0 && limit < base)
            base = limit;
        // A rate of 1000 gives a window of 1664000, a threshold of 832000 and reads of 16384, the
        // cap on 33280. A rate of 10 gives 16640, 8320 and 332. A limit of 5 gives a window of
        // 8320, which is below 10000, so reads are 200.
        window = int32_t(std::min<int64_t>(base * 1664, INT32_MAX));
        threshold = window / 2;
        block_size = window >= 10000 ? std::min<int64_t>(window / 50, 16384) : 200;
        post_send_loop();
    }

    // False when the transfer ended instead.
    bool SkipCurrentFile(std::optional<uint64_t> offset)
    {
        if (!sending) {
            SendAckAbort(code_invalid);
            return false;
        }
        log(mirn::format("file already copied tils %1%", offset ? (long long)*offset : -1LL));
        // The whole file may have gone out before the answer came; there is nothing left to skip,
        // but the answer still counts as an acknowledgement.
        if (!current.is_open())
            return true;
        uint64_t added = 0;
        // With 4096 of 10000 bytes read, a skip without offset adds the remaining 5904 and closes
        // the file. An offset of 8000 adds 3904 and reading goes on from there; one at or before
        // the read position changes nothing.
        if (!offset) {
            const uint64_t size = current.size();
            added = size > current.position ? size - current.position : 0;
            current.close();
        } else if (*offset > current.position) {
            added = *offset - current.position;
            current.position = *offset;
        }
        done += added;
        payload_add(added);
        return true;
    }

    void SendMd5(std::optional<uint64_t> size)
    {
        // The digest needs the file still open; a request that comes after it was closed ends the
        // transfer.
        if (!sending || !current.is_open()) {
            SendAckAbort(code_invalid);
            return;
        }
        log(mirn::format("calc file md5 %1%", size ? (long long)*size : -1LL));
        const std::string digest = md5_range(current.fd.get(), current.position, size);
        netbuf m;
        // All bits set stands for "to the end of the file". It lies below the digest, and CheckMd5
        // pops only the digest.
        mirn_packet<unsigned long long>::push(m, size ? *size : ~0ULL);
        mirn_packet<std::string>::push(m, digest);
        push_frame(m, identifier, msg_md5);
        record_sent(m, false);
        send(m);
    }

    // --- receiving side --------------------------------------------------
    std::string current_path() const { return destination + "/" + current_name; }

    bool find_new_location(std::string &folder)
    {
        try {
            // The folder passed in is offered as the starting point and then overwritten by the
            // answer. An empty answer or an exception counts as no choice.
            folder = answer_text(session->ask("change_destination_folder", {{"text", "Please select destination folder."},
                                                                            {"folder", folder},
                                                                            {"type", "folder"},
                                                                            {"transfer_id", node_name}}));
            return !folder.empty();
        } catch (...) {
            return false;
        }
    }

    bool CheckDestFolder(std::string &folder)
    {
        if (folder.empty()) {
            log("null directory1");
            return false;
        }
        // The caller's string is changed only on success, so after a failure it still names the
        // folder the user chose.
        std::string target = folder;
        bool made_temp = false;
        if (!syncing) {
            bool ok = false;
            for (int n = 0; n < 100 && !ok; ++n) {
                // Tries /home/u/0.file_part, then 1.file_part and so on up to 99. The folder must
                // be new, so leftovers of another transfer are not mixed in. A synchronisation
                // writes into the chosen folder itself.
                target = folder + "/" + std::to_string(n) + ft::k_part;
                // The temporary folder is this user's alone until the merge.
                if (ft::create_fresh_folder(target, 0700))
                    ok = true;
                else
                    log(mirn::format("failed to create temp folder: %1%", std::strerror(errno)));
            }
            if (!ok) {
                log("null directory2");
                return false;
            }
            made_temp = true;
        }
        std::string error;
        // Finds out by making a file whether the folder can be written to, before the sender is
        // told to start.
        if (!ft::probe_folder(target, error)) {
            if (made_temp)
                ::rmdir(target.c_str());
            log(mirn::format("cannot create tmp file %1% %2%", target, error));
            return false;
        }
        folder = target;
        return true;
    }

    bool UpdateDestFolder(std::string folder)
    {
        log(mirn::format("updating destination folder \"%1%\"", folder));
        if (folder.empty()) {
            if (!find_new_location(folder)) {
                SendAckAbort(code_aborted);
                return false;
            }
            log(mirn::format("using \"%1%\"", folder));
        }
        for (;;) {
            // A copy, because a plain transfer's check rewrites it to the temporary folder inside;
            // `folder` stays as the user gave it.
            std::string checked = folder;
            std::string question;
            if (!CheckDestFolder(checked))
                question = "change_destination_access";
            if (question.empty()) {
                node.state_set("destination", checked);
                destination = checked;
                // Added to the list and not put in place of the last one: files already received
                // stay in the earlier folder until the merge.
                folders_used.push_back(checked);
                accepted = true;
                log(mirn::format("set to %1%", checked));
                return true;
            }
            const std::string answer = answer_text(session->ask(
                question, {{"text", "Could not set the download location. Click \"Browse\" to select a different "
                                    "download location."},
                           {"type", "folder"},
                           {"transfer_id", node_name}}));
            // "retry" asks for another folder and checks it from the start. Other answers,
            // including none, fall through to the abort below.
            if (answer == "retry") {
                if (!find_new_location(folder)) {
                    SendAckAbort(code_aborted);
                    return false;
                }
                continue;
            }
            // "continue" keeps a folder that failed its check: nothing can be
            // written there, so it ends like a refusal.
            SendAckAbort(code_aborted);
            return false;
        }
    }

    bool CheckNewDestination()
    {
        if (new_destination.empty())
            return true;
        // Taken out and cleared together, so one request leads to one change.
        const std::string nd = std::exchange(new_destination, std::string());
        if (!UpdateDestFolder(nd))
            return false;
        // The sender does not announce a folder again, yet more files for the current one may
        // follow, so its parents are made anew below the new destination.
        const std::string parent = parent_of(current_name);
        if (!parent.empty()) {
            std::string built;
            size_t start = 0;
            for (;;) {
                const size_t slash = parent.find('/', start);
                // For "a/b" this yields "a" and then, with no slash left, the whole "a/b".
                built = parent.substr(0, slash);
                struct stat st{};
                // Remembered so that only folders made here are listed for removal at the end.
                const bool existed = ft::stat_below(destination, built, st);
                if (ft::make_folder_below(destination, built) && !existed)
                    cleanup.push_back(destination + "/" + built);
                if (slash == std::string::npos)
                    break;
                start = slash + 1;
            }
        }
        return true;
    }

    // Opens the current part file below the destination; a part file of
    // this user only, never through a link.
    bool open_part(bool append)
    {
        std::string leaf;
        ft::fd_t dir = ft::open_parent_below(destination, current_name, leaf);
        if (!dir) {
            current.error = std::strerror(errno);
            return false;
        }
        // Appending keeps a part file left from earlier so that it can be resumed; the other mode
        // empties it. Mode 0600 stays until CloseRecvFile.
        const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
        ft::fd_t fd(::openat(dir.get(), (leaf + ft::k_part).c_str(), flags, 0600));
        if (!fd) {
            current.error = std::strerror(errno);
            return false;
        }
        struct stat st{};
        // Tested on the open descriptor and not by name, so it is the very file that will be
        // written. `current` gets the descriptor only after the test has passed.
        if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            current.error = "not a regular file of this user";
            return false;
        }
        current.fd = std::move(fd);
        return true;
    }

    void StartFile(netbuf &message)
    {
        // There is no end-of-file message: the next file message is what completes the file before
        // it. A change of destination also waits for this point, so that a file is not split
        // between folders.
        if (current.is_open()) {
            CloseRecvFile();
            if (!syncing && !CheckNewDestination())
                return;
        }
        file_crc = 0;
        file_bytes = 0;
        file_size = 0;
        std::string wire_path;
        bool is_file = false;
        mirn_packet<std::string>::pop(message, wire_path);
        mirn_packet<bool>::pop(message, is_file);
        std::string why;
        const std::optional<std::string> rel = checked_relative_path(wire_path, why);
        if (!rel) {
            log(mirn::format("refused path from peer (%1%, %2% bytes)", why, wire_path.size()));
            SendAckAbort(code_invalid);
            return;
        }
        resuming_part = false;
        holding = false;
        // Assigned only after the check, because this name is joined to the destination in paths
        // that are created, renamed and removed.
        current_name = *rel;
        node.state_set("progress.file", current_path());
        bool want_md5 = false;
        if (syncing && is_file) {
            // With path and kind popped, what remains is the sender's metadata record.
            file_meta = message;
            bool same_kind = false;
            const int status = CheckSyncFileStatus(same_kind);
            if (status == 0) {
                log(mirn::format("Skip %1%", current_name));
                SetFileSync();
                // No file is open here, so blocks that still arrive are dropped.
                // CheckSyncFileStatus has already added the size to `done`, which leaves only the
                // payload meter to be fed.
                holding = true;
                SendAckAbort(code_skip_file);
                uint64_t size = 0;
                try {
                    size = ft::parse_record(file_meta.to_string()).size;
                } catch (...) {
                }
                payload_add(size);
                NotifyTransProgress();
                return;
            }
            // Same size and kind but another time: the content may still be equal, so a digest is
            // asked for before any data is taken.
            want_md5 = same_kind;
        }
        log(mirn::format("Recv file %1%", current_name));
        if (is_file) {
            held.clear();
            uint64_t part_size = 0;
            // Opening in append mode first shows whether an earlier attempt left data. A non-empty
            // part is offered for resuming; an empty one is closed and opened afresh below.
            if (open_part(true)) {
                part_size = current.size();
                if (part_size > 0) {
                    want_md5 = true;
                    log(mirn::format("Requesting md5 of size %1%", part_size));
                } else {
                    log("Ignore old part file");
                    current.close();
                }
            }
            while (!current.is_open()) {
                if (open_part(false))
                    break;
                unsigned long long size = 0;
                // Popped from a copy, so the message keeps the size for another round of the loop.
                netbuf copy = message;
                try {
                    mirn_packet<unsigned long long>::pop(copy, size);
                } catch (...) {
                    log("cannot create file");
                    SendAckAbort(code_create_file);
                    return;
                }
                // This waits on the transfer's executor, so later messages stay queued until the
                // user has answered.
                const std::string answer = answer_text(session->ask(
                    "retry_file_create", {{"text", "Cannot create file <_arg _T=\"folder_name\">%1</_arg>."},
                                          {"folder_name", current_path()},
                                          {"error", current.error},
                                          {"expecting", "retry|skip|cancel"},
                                          {"transfer_id", node_name}}));
                if (answer == "retry")
                    continue;
                if (answer == "skip") {
                    log(mirn::format("skip %1%", current_name));
                    // Blocks of the skipped file are dropped as they arrive, and its size is
                    // counted as done to keep the progress in step.
                    holding = true;
                    done += size;
                    payload_add(size);
                    NotifyTransProgress();
                    SendAckAbort(code_skip_file);
                    return;
                }
                // A link or a part that cannot be made ends like a refused
                // creation when nobody answers.
                SendAckAbort(answer.empty() ? code_create_file : code_aborted);
                return;
            }
            if (!syncing)
                cleanup.push_back(current_path());
            if (want_md5) {
                holding = true;
                // A leftover part asks for the digest of just its own length. A synchronised file
                // of equal size asks for that of the whole file. Otherwise data is simply
                // accepted.
                if (part_size > 0) {
                    resuming_part = true;
                    SendAckAbort(code_get_md5, part_size);
                } else {
                    SendAckAbort(code_get_md5);
                }
            } else {
                SendAckAbort(code_ok);
            }
            if (syncing)
                NotifyTransProgress();
            return;
        }
        if (!ft::make_folder_below(destination, current_name)) {
            log(mirn::format("dir create failed %1%", current_name));
            SendAckAbort(code_create_dir);
            return;
        }
        if (!syncing)
            cleanup.push_back(current_path());
        SendAckAbort(code_ok);
    }

    bool SaveFileData(const netbuf &block)
    {
        if (!write_netbuf(current.fd.get(), block)) {
            SendAckAbort(code_write_file);
            return false;
        }
        // Raised only after the write has succeeded, so progress does not count bytes that never
        // reached the file.
        done += uint64_t(block.size());
        return true;
    }

    void HandlePacket(netbuf &message)
    {
        if (cancelled) {
            SendAckAbort(code_aborted);
            return;
        }
        bool ack = false;
        mirn_packet<bool>::pop(message, ack);
        if (!current.is_open()) {
            // The blocks of a skipped file are thrown away, but a requested acknowledgement is
            // still sent, or the sender would wait for it.
            if (holding) {
                if (ack)
                    SendAckAbort(code_ok);
                return;
            }
            log("file not opened");
            SendAckAbort(code_create_file);
            return;
        }
        netbuf block;
        int64_t saving = 0;
        if (session->compression) {
            std::string marker;
            int length = 0;
            netbuf wire_block;
            mirn_packet<std::string>::pop(message, marker);
            mirn_packet<int>::pop(message, length);
            mirn_packet<netbuf>::pop(message, wire_block);
            // Checked before anything is extracted: a negative length or one above 33554432 ends
            // the transfer.
            if (length < 0 || int64_t(length) > k_max_block) {
                log(mirn::format("failed to extract full bufferseq=%1% orig=%2% got=%3%", sequence, length, -1));
                SendAckAbort(code_invalid_md5);
                return;
            }
            if (marker == "z") {
                // One decompressor for the whole transfer, matching the sender's single stream,
                // with its output bounded by the same maximum as the announced length.
                if (!decompressor)
                    decompressor = std::make_unique<mirn::zlib_decompress>(false, uint64_t(k_max_block));
                try {
                    decompressor->push(block, wire_block);
                } catch (...) {
                    log(mirn::format("failed to extract buffer bufferseq=%1%", sequence));
                    SendAckAbort(code_write_file);
                    return;
                }
            } else {
                block = wire_block;
            }
            if (block.size() != length) {
                log(mirn::format("failed to extract full bufferseq=%1% orig=%2% got=%3%", sequence, length,
                                 block.size()));
                SendAckAbort(code_invalid_md5);
                return;
            }
            // Positive when the block was compressed to fewer bytes; a plain block gives 0.
            saving = int64_t(length) - int64_t(wire_block.size());
            // Sequence number and checksum are compared only when the message carries them. The
            // checksum takes in this block first, because the sender's value already includes it.
            if (!message.empty()) {
                unsigned long long seq = 0;
                unsigned int crc = 0;
                mirn_packet<unsigned long long>::pop(message, seq);
                mirn_packet<unsigned int>::pop(message, crc);
                mirn::update_crc_32(file_crc, block);
                if (seq != sequence) {
                    log(mirn::format("failed - invalid file sequence got=%1% exp=%2%", seq, sequence));
                    SendAckAbort(code_invalid_md5);
                    return;
                }
                if (crc != file_crc) {
                    log(mirn::format("failed - crc error seq=%1%", seq));
                    SendAckAbort(code_invalid_md5);
                    return;
                }
            }
        } else {
            mirn_packet<netbuf>::pop(message, block);
        }
        file_bytes += uint64_t(block.size());
        ++sequence;
        if (holding) {
            // Tested before appending, so the held data stays within held_cap even if the digest
            // is long in coming.
            if (uint64_t(held.size()) + uint64_t(block.size()) > held_cap) {
                log("held data over its limit");
                SendAckAbort(code_write_file);
                return;
            }
            held.append(block);
        } else if (!SaveFileData(block)) {
            return;
        }
        if (saving > 0)
            payload_add(uint64_t(saving));
        // A block held while a decision is pending is acknowledged too: the
        // sender's window must not wait for a decision that waits for it.
        if (ack) {
            if (!holding)
                NotifyTransProgress();
            SendAckAbort(code_ok);
        }
    }

    // Opens a file below the destination for reading, without links.
    ft::fd_t open_below_read(const std::string &rel)
    {
        std::string leaf;
        ft::fd_t dir = ft::open_parent_below(destination, rel, leaf);
        if (!dir)
            return dir;
        return ft::fd_t(::openat(dir.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    }

    bool ContinueTransfer()
    {
        if (!write_netbuf(current.fd.get(), held)) {
            SendAckAbort(code_write_file);
            return false;
        }
        // Held blocks were not counted on arrival, so they are counted now that they are written.
        done += uint64_t(held.size());
        held.clear();
        return true;
    }

    void CheckMd5(netbuf &message)
    {
        std::string digest;
        mirn_packet<std::string>::pop(message, digest);
        // The decision falls here, so blocks after this one go straight to the file.
        holding = false;
        bool same = false;
        {
            // When resuming, the part file is compared; otherwise the user's existing file of that
            // name is.
            ft::fd_t f = open_below_read(resuming_part ? current_name + ft::k_part : current_name);
            if (f) {
                bool compare_whole = true;
                if (!held.empty()) {
                    // SendMd5 hashes from its read position, which lies past blocks it has already
                    // sent. If the file begins with those held bytes it is treated as different,
                    // and a part file is then emptied and filled again from `held`.
                    const std::string held_md5 = mirn::get_md5(held);
                    if (held_md5 == md5_range(f.get(), 0, uint64_t(held.size())))
                        compare_whole = false; // the held bytes are already there: counts as different
                }
                if (compare_whole)
                    same = md5_range(f.get(), 0, std::nullopt) == digest;
            }
        }
        log(mirn::format("md5 check returned %1% - continue %2%", same ? 1 : 0, resuming_part ? 1 : 0));
        if (same) {
            uint64_t size = 0;
            if (resuming_part) {
                size = current.size();
            } else {
                struct stat st{};
                if (ft::stat_below(destination, current_name, st))
                    size = uint64_t(st.st_size);
            }
            done += size;
            payload_add(size);
            if (resuming_part) {
                const uint64_t part = current.size();
                if (uint64_t(held.size()) >= part)
                    held.erase_front(int(part));
                if (!ContinueTransfer())
                    return;
                // The part's length is the offset to go on from: with 5000 bytes present and
                // nothing held, `done` grows by 5000 and the sender moves from 0 to 5000.
                SendAckAbort(code_skip_file, current.size());
            } else {
                // The existing file is already right, so the new part is dropped and the sender
                // skips the whole file.
                SkipSyncFile();
                SendAckAbort(code_skip_file);
            }
            NotifyTransProgress();
            return;
        }
        if (resuming_part) {
            // The old part does not match, so it is emptied. The descriptor is in append mode, so
            // the held blocks land at the start and later ones follow them.
            if (::ftruncate(current.fd.get(), 0) != 0 || !ContinueTransfer()) {
                if (current.is_open())
                    SendAckAbort(code_write_file);
                return;
            }
        }
        SendAckAbort(code_ok);
    }

    // --- synchronisation -------------------------------------------------
    int CheckSyncFileStatus(bool &same_kind)
    {
        // Returns 0 when the local file already matches, 1 when it may be replaced and 2 when it
        // must be kept under another name first. A missing file or a record that cannot be read
        // gives 1.
        same_kind = false;
        try {
            struct stat st{};
            if (!ft::stat_below(destination, current_name, st))
                return 1;
            const bool local_folder = S_ISDIR(st.st_mode);
            const ft::sync_record r = ft::parse_record(file_meta.to_string());
            same_kind = uint64_t(st.st_size) == r.size && local_folder == bool(r.folder & 1);
            // Equal size, kind and modification time are taken as equal content without reading
            // it. UpdateSyncFileTimes sets the sender's time after each file so that this holds on
            // the next run.
            if (same_kind && (long long)st.st_mtime == r.mtime) {
                done += uint64_t(st.st_size);
                return 0;
            }
            const std::string stored = GetFileSync();
            if (stored.empty())
                return 2;
            const ft::sync_record s = ft::parse_record(stored);
            // The local file is compared with the record from the last synchronisation. If size,
            // kind or time differ, or the stored ctime is not 0, the answer is 2 and CloseRecvFile
            // makes a backup.
            return uint64_t(st.st_size) == s.size && local_folder == bool(s.folder & 1) &&
                           (long long)st.st_mtime == s.mtime && s.ctime == 0
                       ? 1
                       : 2;
        } catch (...) {
            return 1;
        }
    }

    std::string GetFileSync()
    {
        // The store lies beside the file and is keyed by its bare name: for "a/b.txt" it is the
        // store in a, under "b.txt".
        std::string leaf;
        ft::fd_t dir = ft::open_parent_below(destination, current_name, leaf);
        if (!dir)
            return std::string();
        const ft::sync_map m = ft::read_sync_store(dir.get());
        auto it = m.find(leaf);
        return it == m.end() ? std::string() : it->second;
    }

    void SetFileSync()
    {
        std::string leaf, error;
        ft::fd_t dir = ft::open_parent_below(destination, current_name, leaf);
        if (!dir) {
            g_sync_log.log(0, mirn::format("cannot write sync for %2% (%1%)", std::strerror(errno), current_path()));
            return;
        }
        // The whole store is read and written back with one entry changed, so the records of the
        // other files in the folder are kept.
        ft::sync_map m = ft::read_sync_store(dir.get());
        m[leaf] = file_meta.to_string();
        if (!ft::write_sync_store(dir.get(), m, error))
            g_sync_log.log(0, mirn::format("cannot write sync for %2% (%1%)", error, current_path()));
    }

    bool UpdateSyncFileTimes()
    {
        try {
            const ft::sync_record r = ft::parse_record(file_meta.to_string());
            std::string leaf;
            ft::fd_t dir = ft::open_parent_below(destination, current_name, leaf);
            if (!dir)
                return false;
            struct timespec times[2];
            times[0].tv_sec = 0;
            times[0].tv_nsec = UTIME_OMIT; // access time unchanged
            times[1].tv_sec = time_t(r.mtime);
            times[1].tv_nsec = 0;
            return ::utimensat(dir.get(), leaf.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
        } catch (...) {
            return false;
        }
    }

    bool BackupSyncFile()
    {
        std::string leaf;
        ft::fd_t dir = ft::open_parent_below(destination, current_name, leaf);
        // Start 1 makes the first name tried the one with "(1)", such as "a(1).txt", as the file
        // itself still holds the plain name.
        return dir && move_file_changed(dir.get(), leaf, dir.get(), leaf, 1).has_value();
    }

    void SkipSyncFile()
    {
        log("Files same - marking it so");
        current.close();
        std::string leaf;
        // Removes the part file that StartFile made before the digest showed it was not needed.
        if (ft::fd_t dir = ft::open_parent_below(destination, current_name, leaf))
            ::unlinkat(dir.get(), (leaf + ft::k_part).c_str(), 0);
        // The record is stored only if the time could be set; the two belong together for the next
        // comparison.
        if (UpdateSyncFileTimes())
            SetFileSync();
    }

    // --- closing a file --------------------------------------------------
    void CloseRecvFile()
    {
        // Nothing is open after a skip or a refused file, so no part is renamed over the user's
        // file.
        if (!current.is_open())
            return;
        log(mirn::format("CloseRecvFile %1%", current_name));
        // Complete: the mode a new file of the user gets.
        ::fchmod(current.fd.get(), ft::new_file_mode());
        current.close();
        std::string leaf;
        ft::fd_t dir = ft::open_parent_below(destination, current_name, leaf);
        if (!dir)
            return;
        // The name that open_part wrote to; it lies in the same folder, so the renames below move
        // no data.
        const std::string part = leaf + ft::k_part;
        if (!syncing) {
            // Inside the transfer's own temporary folder; conflicts with the user's files are
            // settled later, in the merge.
            ft::rename_noreplace(dir.get(), part, dir.get(), leaf);
            return;
        }
        bool same_kind = false;
        const int status = CheckSyncFileStatus(same_kind);
        log(mirn::format("fixing file - CheckSyncFileStatus %1%", status));
        // Without a backup the file is left as it is, and the received data stays in the part
        // file.
        if (status == 2 && !BackupSyncFile()) {
            log(mirn::format("Failed to backup file %1%", current_path()));
            return;
        }
        struct stat st{};
        // A file or link that still holds the name is removed before the rename; a folder is left
        // alone, and the rename then fails and is logged.
        if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
            ::unlinkat(dir.get(), leaf.c_str(), 0);
        if (::renameat(dir.get(), part.c_str(), dir.get(), leaf.c_str()) != 0) {
            log(mirn::format("failed to move file %1% (%2%)", current_path(), std::strerror(errno)));
            log(mirn::format("Failed to move file %1%", current_path()));
            return;
        }
        // The time comes before the record, after the file has its final name, since it is set by
        // that name.
        UpdateSyncFileTimes();
        SetFileSync();
    }

    // The first free name for `name` in the target folder, from k = start+1.
    std::string find_file_changed(int to_dir, const std::string &name, int start)
    {
        for (int k = start + 1;; ++k) {
            const std::string candidate = numbered_name(name, k);
            struct stat st{};
            // Only ENOENT counts as free. Links are not followed, so one that points nowhere still
            // occupies its name.
            if (::fstatat(to_dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
                return candidate;
        }
    }
    // Moves `from` to the first free name; the name used, or none.
    std::optional<std::string> move_file_changed(int from_dir, const std::string &from, int to_dir,
                                                 const std::string &name, int start)
    {
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string target = find_file_changed(to_dir, name, start);
            // Another process may take the name between the search and the rename. That shows as
            // EEXIST and leads to a new search, up to 100 times; other errors end the attempt.
            if (ft::rename_noreplace(from_dir, from, to_dir, target))
                return target;
            if (errno != EEXIST) {
                log(mirn::format("Error MoveFileChanged: %1% - %2% (%3%)", from, target, std::strerror(errno)));
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    // --- the end of a receiving transfer ---------------------------------
    struct move_dir_struct {
        // Set when the user ticks the box for all conflicts; later conflicts then take this answer
        // without a question.
        std::optional<string_map> remembered;
        std::vector<std::pair<std::string, std::string>> saved; // first target, new target
        // Folders that are in place already, so that the same folder from a second temporary
        // folder is merged and not treated as a conflict.
        std::map<std::string, std::string> merged;
        // What is opened or shown after the merge: the first entry that reached the target.
        std::string first_moved;
    };

    // Moves every entry of the source folder into the target folder.
    bool MoveDirectory(move_dir_struct &mv, int src_dir, const std::string &src, int dst_parent,
                       const std::string &dst_name, const std::string &dst)
    {
        log(mirn::format("MoveDirectory %1%=>%2%", src, dst));
        // An existing target is expected, as this is normally the user's own folder. The open that
        // follows refuses a link or a file in its place.
        if (::mkdirat(dst_parent, dst_name.c_str(), 0755) != 0 && errno != EEXIST) {
            log(mirn::format("create_directory failed %1%", dst));
            return false;
        }
        ft::fd_t to(::openat(dst_parent, dst_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!to) {
            log(mirn::format("create_directory failed %1%", dst));
            return false;
        }
        std::vector<std::string> names;
        {
            // closedir also closes the descriptor it was given, so the listing gets a duplicate
            // and src_dir stays open for the moves below.
            const int d = ::dup(src_dir);
            DIR *listing = d >= 0 ? ::fdopendir(d) : nullptr;
            if (!listing) {
                if (d >= 0)
                    ::close(d);
                return false;
            }
            // All names are collected before the first move, because moving entries out would
            // change the folder while it is being read.
            while (struct dirent *e = ::readdir(listing))
                if (e->d_name[0] != '.')
                    names.emplace_back(e->d_name);
            ::closedir(listing);
        }
        // Sorted so that questions come in a steady order and first_moved does not depend on the
        // file system.
        std::sort(names.begin(), names.end());
        for (const std::string &name : names) {
            struct stat st{};
            if (::fstatat(src_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            const bool folder = S_ISDIR(st.st_mode);
            std::string target = dst + "/" + name;
            std::string target_name = name;
            struct stat tst{};
            const bool exists = ::fstatat(to.get(), name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0;
            // If the user already has "docs", a received "docs" is entered and its entries are
            // moved one by one; if not, the whole folder goes over below in a single rename.
            if (folder && (exists || mv.merged.count(target))) {
                // A folder of that name is there: merged entry by entry.
                if (mv.merged.count(target))
                    log(mirn::format("file destination already exists %1%", target));
                ft::fd_t sub(::openat(src_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (!sub || !MoveDirectory(mv, sub.get(), src + "/" + name, to.get(), name, target))
                    return false;
                mv.merged[target] = target;
                if (mv.first_moved.empty())
                    mv.first_moved = target;
                continue;
            }
            std::string chosen;
            // Asks the user about a conflict if need be. Below, -1 and 0 both stop the merge, and
            // entries moved before that stay where they are.
            const int r = MoveFileChanged2(mv, src_dir, name, to.get(), name, target, chosen);
            if (r < 0)
                return false;
            if (r == 0) {
                log(mirn::format("Copy file %1%", target));
                return false;
            }
            if (!chosen.empty() && chosen != name) {
                // Remembers the wanted and the used path, so finalize_receive can tell the user
                // about the new name.
                mv.saved.emplace_back(target, dst + "/" + chosen);
                target = dst + "/" + chosen;
            }
            if (folder)
                mv.merged[target] = target;
            if (mv.first_moved.empty())
                mv.first_moved = target;
        }
        return true;
    }

    // 1 moved, 0 not moved, -1 cancelled.
    int MoveFileChanged2(move_dir_struct &mv, int src_dir, const std::string &name, int to_dir,
                         const std::string &target_name, const std::string &target, std::string &chosen)
    {
        if (ft::rename_noreplace(src_dir, name, to_dir, target_name)) {
            chosen = target_name;
            return 1;
        }
        // Only a taken name is a conflict to ask about; other errors cannot be helped by an
        // answer.
        if (errno != EEXIST)
            return 0;
        string_map answer;
        if (mv.remembered) {
            answer = *mv.remembered;
        } else {
            answer = answer_map(session->ask(
                "retry_file_move",
                {{"text", "File \"<_arg _T=\"file_name\">%1</_arg>\" already exists.</br>Do you want to Replace "
                          "existing file or Save with new file name ?"},
                 {"file_name", target},
                 {"checkbox", "Do this for all conflicts"},
                 {"expecting", "replace|save|cancel"},
                 {"transfer_id", node_name}}));
            if (answer["checkbox"] == "true")
                mv.remembered = answer;
        }
        // A missing action reads as empty. Anything but "cancel" and "replace", no answer
        // included, takes the path that keeps both files.
        const std::string action = answer["action"];
        if (action == "cancel")
            return -1;
        if (action == "replace") {
            if (::unlinkat(to_dir, target_name.c_str(), 0) != 0)
                log(mirn::format("failed to delete file: %1%", std::strerror(errno)));
            // Still without replacing: if the name has been taken again since the removal, this
            // fails and leaves the newcomer alone.
            if (ft::rename_noreplace(src_dir, name, to_dir, target_name)) {
                chosen = target_name;
                return 1;
            }
            return 0;
        }
        // Start 0 tries the plain name once more, in case it has become free, and then "a(1).txt",
        // "a(2).txt" and so on.
        const std::optional<std::string> saved = move_file_changed(src_dir, name, to_dir, target_name, 0);
        if (!saved)
            return 0;
        chosen = *saved;
        return 1;
    }

    void finalize_receive()
    {
        const string_map answer = answer_map(session->ask(
            "transfer_done", {{"expecting", "map(action(open|cancel)&|destination(dest path))"},
                              {"transfer_id", node_name}}));
        const std::string action = answer.count("action") ? answer.at("action") : std::string();
        if (action == "cancel")
            cancelled = true;
        // A folder chosen only now goes through CheckNewDestination like one chosen on the way, so
        // it is tested and gets its own temporary folder before the merge.
        if (answer.count("destination") && !answer.at("destination").empty())
            new_destination = answer.at("destination");
        if (!cancelled && !CheckNewDestination())
            cancelled = true;
        if (cancelled)
            return;
        // Synchronised files were put in place one by one, so there is nothing to merge.
        if (syncing) {
            if (action == "open")
                mirn::generic_open(destination);
            return;
        }
        // With the destination /home/u/0.file_part the target is /home/u, reached as "u" below its
        // opened parent /home.
        const std::string final_folder = parent_of(destination);
        move_dir_struct mv;
        bool failed = false;
        ft::fd_t final_parent = ft::open_folder(parent_of(final_folder).empty() ? "/" : parent_of(final_folder));
        // Also takes in the folders used before a change of destination, so all files end up in
        // the one chosen last.
        for (const std::string &used : folders_used) {
            try {
                ft::fd_t src = ft::open_folder(used);
                if (!src || !final_parent ||
                    !MoveDirectory(mv, src.get(), used, final_parent.get(), last_part(final_folder), final_folder)) {
                    cancelled = true;
                    failed = true;
                    break;
                }
                node.state_set("progress.file", mv.first_moved);
                node.state_set("destination", final_folder);
            } catch (const mirn::exception &e) {
                const string_map a = answer_map(session->ask(
                    "transfer_done_errors",
                    {{"text", "[]File(s) could not be transferred to the remote download location.</br><_arg "
                              "_T=\"error\">%1</_arg>"},
                     {"%1", e.description()},
                     {"expecting", "map(action(cancel))"},
                     {"transfer_id", node_name}}));
                // No answer counts as cancel. Whatever the answer, the merge stops here.
                if (a.empty() || a.count("action") == 0 || a.at("action") == "cancel")
                    cancelled = true;
                failed = true;
                break;
            }
        }
        if (!mv.saved.empty()) {
            std::string list;
            for (const auto &s : mv.saved)
                list += s.second + "</br>";
            session->ask("transfer_done_saved", {{"text", "Destination file already exists.</br></br>Saving to new "
                                                          "file name:<_arg _T=\"changed\">%1</_arg>."},
                                                 {"%1", list},
                                                 {"expecting", ""},
                                                 {"transfer_id", node_name}});
        }
        if (!failed && action == "open" && !mv.first_moved.empty())
            mirn::generic_open(mv.first_moved);
    }

    void end_receive()
    {
        // No destination was ever accepted, so nothing was written and nobody needs to be asked.
        if (!accepted || finalised)
            return;
        finalised = true;
        node.state_set("status", "finalize");
        // A cancelled transfer's current file is incomplete: its part file
        // is only closed, never put in place of the user's file (a
        // synchronisation resumes from it, a plain transfer's cleanup
        // removes it).
        if (cancelled)
            current.close();
        else
            CloseRecvFile();
        if (!cancelled) {
            // This may itself set `cancelled`, so the flag is tested again before success is
            // reported in the chat.
            finalize_receive();
            if (!cancelled)
                session->chat_line_status("has received file(s).");
        }
        // Removes a part file left by a cancelled transfer, which is not under its final name and
        // so not in the list.
        if (!cleanup.empty()) {
            const std::string part = current_path() + ft::k_part;
            ::unlink(part.c_str());
        }
        // Synchronised files and folders are the user's own by now and must not be removed.
        if (syncing)
            return;
        // In reverse, so files go before the folder that holds them. unlink fails on a folder and
        // rmdir on a file or on a folder that still has entries, so trying both needs no test of
        // what the path is.
        for (auto it = cleanup.rbegin(); it != cleanup.rend() && !it->empty(); ++it) {
            log("removing tmp file: " + *it);
            ::unlink(it->c_str());
            ::rmdir(it->c_str());
        }
        // Succeeds only on an empty folder; after a full merge that is what the temporary folders
        // are.
        for (auto it = folders_used.rbegin(); it != folders_used.rend() && !it->empty(); ++it) {
            log("removing tmp dir: " + *it);
            ::rmdir(it->c_str());
        }
    }

    void end_step()
    {
        if (end_done)
            return;
        // Set before the work, because questions asked further down can take a long time and a
        // second end signal must find it already true.
        end_done = true;
        NotifyTransProgress();
        log(mirn::format("transfer done %1%", key));
        if (sending)
            current.close();
        else
            end_receive();
        std::string status;
        node.state_get("status", status);
        if (status != "done" && cancelled) {
            session->chat_line_status("has cancelled File Transfer.");
            node.state_set("options.cancel", number(1));
        }
        node.state_set("status", "done");
        // Sent with the registry key, such as "send_" and the identifier, where the other
        // questions pass the node name.
        session->ask("transfer_completed_notify", {{"transfer_id", key}});
        log(mirn::format("ending packet thread for %1%", key));
    }

    // --- callbacks -------------------------------------------------------
    element callback(const std::string &name, const element &value)
    {
        // After a cancel, only the speed query and the removal of the entry are still answered.
        if (cancelled && name != "clear" && name != "bps")
            return element();
        if (name == "pause") {
            const long long *n = value.number_value();
            // A value that is not a number counts as 0 and so resumes the transfer.
            paused = n && *n != 0;
            options_send();
            if (sending && !paused)
                post_send_loop();
        } else if (name == "cancel") {
            paused = false;
            cancelled = true;
            SendAckAbort(code_aborted);
        } else if (name == "limit_bps") {
            if (const long long *n = value.number_value())
                limit = *n;
            options_send();
        } else if (name == "destination") {
            // Only noted here; it takes effect when the next file starts or in finalize_receive.
            if (const std::string *s = value.string_value())
                new_destination = *s;
        } else if (name == "clear") {
            if (cancelled)
                post([this] { clear_options_cb_(); });
            return element();
        } else if (name == "bps") {
            element out;
            mirn::rec_lock l(meter_lock);
            // "bps" is the rate on the wire, "bpsz" the rate of file data with savings and skipped
            // parts included.
            out["bps"] = number((long long)wire.get_bps());
            out["bpsz"] = number((long long)payload.get_bps());
            return out;
        }
        options_write();
        return element();
    }

    void clear_options_cb_()
    {
        session->state.state_del(node_name);
        drop_options();
    }
    // From the executor ("clear") or the channel's end, whichever is first.
    std::mutex options_lock;
    void drop_options()
    {
        // The reference is moved out under the lock, so of two callers only one gets it and the
        // other does nothing. The calls on it are made after the lock is released.
        mirn_abi::refc_obj<options_state_callback> o;
        {
            std::lock_guard<std::mutex> l(options_lock);
            o = std::move(options);
        }
        if (o) {
            o->state_callback_clear();
            o->drop();
        }
    }
};

options_state_callback::options_state_callback(transfer_impl_state *owner, const mirn::executor &e)
    : plugin::state_callback_proxy(e), m_owner(owner->self)
{
}

element options_state_callback::handle_callback(const std::string &name, const element &value)
{
    mirn::refc_obj<transfer_impl> owner;
    {
        std::lock_guard<std::mutex> l(m_lock);
        // A copy taken under the lock keeps the transfer until the callback returns, even if
        // drop() runs meanwhile; the callback itself runs without the lock.
        owner = m_owner;
    }
    if (!owner)
        return element();
    return owner->m->callback(name, value);
}

void options_state_callback::drop()
{
    // Declared before the lock guard, so it is destroyed after the unlock. Letting go of the last
    // reference may destroy the transfer, which must not happen while the mutex is held.
    mirn::refc_obj<transfer_impl> owner;
    std::lock_guard<std::mutex> l(m_lock);
    owner = std::move(m_owner);
}

transfer_impl::transfer_impl(const mirn::refc_obj<ft::transfer_session> &session, int local_number)
    : m(new transfer_impl_state(this, session, local_number))
{
}

transfer_impl::~transfer_impl()
{
    delete m;
}

std::string transfer_impl::key() const { return m->key; }
std::string transfer_impl::current_path() const { return m->current_path(); }
uint64_t transfer_impl::estimated_total() const { return m->estimated; }
size_t transfer_impl::item_count() const { return m->items.size(); }
int transfer_impl::local_number() const { return m->local_number; }
void transfer_impl::set_estimated_total(uint64_t total) { m->estimated = total; }
void transfer_impl::received(long type, mirn::netbuf message) { m->received(type, std::move(message)); }
void transfer_impl::AddFile(const std::string &path) { m->AddFile(path); }

void transfer_impl::init(bool sending, bool syncing, const std::string &identifier)
{
    // Must run before messages arrive or files are added, because the key, the direction and the
    // starting window are set here.
    transfer_impl_state &s = *m;
    s.sending = sending;
    s.syncing = syncing;
    s.holding = false;
    s.file_crc = 0;
    s.sequence = 0;
    s.file_size = 0;
    s.outstanding = 0;
    // A first guess of 16384, half of it as threshold, with reads of 1024, used until HandleAck
    // works out values from the measured rate.
    s.window = sending ? 16384 : 0;
    s.threshold = sending ? 8192 : 0;
    s.block_size = sending ? 1024 : 0;
    // A sender normally passes none and gets a new one; a receiver must use the peer's, since
    // messages are matched to transfers by it.
    s.identifier = identifier.empty() ? make_identifier(s.local_number) : identifier;
    s.key = (sending ? "send_" : "recv_") + s.identifier;
    s.node.state_set("type", sending ? "send" : "recv");
    s.node.state_set("status", "running");
    s.node.state_set("syncing", number(syncing ? 1 : 0));
    s.node.state_set("state_ID", s.node_name);
    s.node.state_set("ID", s.key);
    s.options_write();
}

void transfer_impl::initialize_receive()
{
    // Used on both sides in spite of its name. Queued and not called directly, because
    // receive_init may wait for the user to choose a folder.
    m->post([s = m] { s->receive_init(); });
}

void transfer_impl::shutdown()
{
    transfer_impl_state *s = m;
    // Ends this side without a message to the peer. Callbacks are dropped as well, which releases
    // the reference that the options object holds on the transfer.
    if (!s->ending)
        s->HandleAbort(code_aborted);
    s->drop_options();
}

} // namespace ft_impl
