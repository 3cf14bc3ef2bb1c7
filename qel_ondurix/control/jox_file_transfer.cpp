#include "jox_file_transfer.h"

#include "jox_control_internal.h"
#include "jox_control_rpc.h"
#include "jox_file_ops.h"
#include "jox_shared_files.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/app/rpcfile.h>
#include <mirn-rpt/app/rpcfilezip.h>
#include <mirn-rpt/app/tztime.h>
#include <mirn-rpt/core/cache_age.h>
#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/compress.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/unixtime.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace qel_jox {

namespace {

constexpr uint64_t k_read_cap = 262144;
constexpr uint64_t k_piece = 65536;
constexpr uint64_t k_md5_below = 1048576;
constexpr uint64_t k_preview_cap = 32768;
constexpr uint64_t k_default_gzip_input = 16u << 20;
constexpr int64_t k_zip_age = 600000;
constexpr int64_t k_notified_age = 3600000;
const char *const k_sysicons = "$$sysicons.png$$";
const char *const k_invalid = "Invalid file name or share name specified.";

int64_t cache_clock()
{
    const auto clock = file_settings().clock;
    return clock ? clock() : mirn::relative_time();
}

class zip_multiple_files;

struct zip_single_buffer : mirn::refc_obj_class {
    uint64_t position = 0;
    mirn::zlib_compress compressor{true};
};

// The process-wide caches, behind one lock.
struct file_transfer_caches {
    mirn::rec_mutex mutex;
    mirn::cache_AGE<std::string, mirn::refc_obj<zip_multiple_files>> zips{k_zip_age, &cache_clock};
    mirn::cache_AGE<std::string, mirn::refc_obj<zip_single_buffer>> streams{k_zip_age, &cache_clock};
    mirn::cache_AGE<std::string, bool> notified{k_notified_age, &cache_clock};
};

file_transfer_caches &caches()
{
    static file_transfer_caches *const instance = new file_transfer_caches;
    return *instance;
}

class zip_multiple_files : public mirn::rpcfilezip {
public:
    zip_multiple_files(const std::string &id, mirn::rpcfile &listing, bool utf8, const std::string *base)
        : mirn::rpcfilezip(listing, utf8, base), m_id(id)
    {
        jox_log("zip_multiple_files", "starting %1%", m_id);
    }
    ~zip_multiple_files() override
    {
        stop();
        jox_log("zip_multiple_files", "done %1%", m_id);
    }

    mirn::netbuf prepare(const mirn::netbuf &chunk, uint64_t count, bool last) override
    {
        mirn::netbuf piece;
        if (count != 0)
            mirn_packet<uint64_t>::push(piece, count);
        mirn_packet<mirn::netbuf>::push(piece, chunk);
        // Runs under the producer's lock, maybe on its own thread: the
        // cache lets go of it at the client's next request, never here.
        if (last)
            finished = true;
        return piece;
    }

    std::atomic<bool> finished{false};

private:
    std::string m_id;
};

[[noreturn]] void refuse(const std::string &message)
{
    file_failure failure;
    failure.message = message;
    throw failure;
}

[[noreturn]] void ask_authentication(const std::string &share_id)
{
    file_failure failure;
    failure.method = share_id;
    failure.auth_failure = true;
    failure.clear_client = true;
    throw failure;
}

std::string option(const file_client *client, const char *key)
{
    if (!client)
        return "";
    const string_map &options = client->options();
    auto found = options.find(key);
    return found == options.end() ? "" : found->second;
}

// One request with everything its command needs.
struct request {
    file_connection &con;
    file_client *client;
    mirn::netbuf &args;
    shared_files &share;
    std::string command;
    std::string name;
    std::string path;
    // The folder every path of this request is resolved beneath.
    std::string base;
    std::string user;
    save_event &event;
    // Only world-readable regular files ("$").
    bool public_only = false;

    std::string client_key() const { return client ? client->object_id() : con.own_id; }
    void log(const std::string &templ) const { jox_log(con.log_name, templ, command, path, user); }
};

[[noreturn]] void read_error(const char *function) { throw mirn::exception::function(function); }

int open_for_read(const request &r, struct stat &info)
{
    const int fd = file_ops::open_regular(r.base, r.path, info);
    if (fd < 0)
        return -1;
    if (r.public_only && (info.st_mode & S_IROTH) == 0) {
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// At most `limit` bytes from `offset`.
bool pread_all(int fd, uint64_t offset, uint64_t limit, std::string &out)
{
    out.resize(limit);
    size_t done = 0;
    while (done < limit) {
        const ssize_t n = ::pread(fd, &out[done], limit - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        done += size_t(n);
    }
    out.resize(done);
    return true;
}

void clear_optional_numbers(mirn::rpcfile &node)
{
    node.extra1 = 0;
    node.extra2 = 0;
    for (auto &child : node.children)
        clear_optional_numbers(child.second);
}

// What the root share shows of a listing: what "read" would serve there
// (world-readable regular files) and the folders any local user may list to
// find them; private files, private folders, links and special files go.
void keep_public_entries(const request &r, mirn::rpcfile &node)
{
    for (auto it = node.children.begin(); it != node.children.end();) {
        struct stat info;
        const bool ok = file_ops::stat_entry(r.base, it->second.path, info);
        const mode_t listable = S_IROTH | S_IXOTH;
        const bool shown = ok && ((S_ISREG(info.st_mode) && (info.st_mode & S_IROTH)) ||
                                  (S_ISDIR(info.st_mode) && (info.st_mode & listable) == listable));
        if (!shown) {
            it = node.children.erase(it);
            continue;
        }
        keep_public_entries(r, it->second);
        ++it;
    }
}

// ---- reading and listing ----

mirn::netbuf do_size(request &r)
{
    r.log("%1% on %2% (user=%3%)");
    struct stat info;
    if (!file_ops::stat_entry(r.base, r.path, info))
        throw mirn::exception::function("filesize");
    const bool directory = S_ISDIR(info.st_mode);
    const uint64_t size = uint64_t(info.st_size);
    mirn::netbuf reply;
    try {
        string_map options;
        mirn_packet<string_map>::pop(r.args, options);
        string_map results;
        std::string bytes;
        bool have_bytes = false;
        const auto read_whole = [&]() {
            if (have_bytes)
                return;
            struct stat now;
            const int fd = open_for_read(r, now);
            if (fd < 0)
                throw mirn::exception::function("get_file");
            // Bounded by the size examined above, whatever the file does now.
            const bool ok = pread_all(fd, 0, size, bytes);
            ::close(fd);
            if (!ok)
                throw mirn::exception::function("get_file");
            have_bytes = true;
        };
        if (size < k_md5_below && !directory && options.count("md5")) {
            read_whole();
            results["md5"] = mirn::get_md5(bytes);
        }
        if (!directory && options.count("preview")) {
            const std::string value = options["preview"];
            uint64_t limit = k_preview_cap;
            if (!value.empty()) {
                const long long asked = std::strtoll(value.c_str(), nullptr, 10);
                limit = uint64_t(asked) > k_preview_cap ? k_preview_cap : uint64_t(asked);
            }
            uint64_t estimate = size;
            bool compressible = false;
            const std::string type = estimate_size(r.path, estimate, compressible);
            if (estimate <= limit) {
                read_whole();
                auto gzip = options.find("pre_gzip");
                if (!compressible && gzip == options.end()) {
                    results["pre_data"] = bytes;
                    results["pre_type"] = type;
                } else {
                    const bool as_gzip = gzip != options.end() && gzip->second == "true";
                    mirn::zlib_compress compressor(as_gzip);
                    mirn::netbuf packed;
                    compressor.push(packed, bytes.data(), (unsigned long)bytes.size());
                    compressor.finish(packed);
                    if (uint64_t(packed.size()) <= limit) {
                        results["pre_data"] = packed.to_string();
                        results["pre_type"] = type + (as_gzip ? ";gzip" : ";zip");
                    }
                }
            }
        }
        mirn_packet<string_map>::push(reply, results);
    } catch (...) {
        reply.clear();
    }
    mirn_packet<uint64_t>::push(reply, size);
    mirn_packet<bool>::push(reply, directory);
    save_file_event(r.event, "");
    return reply;
}

mirn::netbuf do_list(request &r)
{
    bool parents = false;
    int32_t depth = 0;
    pop_optional(r.args, parents) && pop_optional(r.args, depth);
    if (depth < 0)
        depth = 0;
    r.log("%1% on %2% (user=%3%)");
    mirn::rpcfile listing;
    if (!r.path.empty() || r.share.share_type() != 3) {
        const std::string folder = file_ops::clean(r.path);
        listing.list_children(r.name, folder, depth, &r.base);
        if (r.public_only)
            keep_public_entries(r, listing);
        if (parents)
            listing.list_parent(folder, 20, r.share.share_type() == 3 ? "-disk" : "", &r.base);
    } else {
        listing.list_disks("-disk");
    }
    if (!mirn::supports_protocol(r.con.server_protocols, "22"))
        clear_optional_numbers(listing);
    mirn::netbuf reply;
    mirn::rpcfile::pack_data(reply, listing);
    save_file_event(r.event, "");
    return reply;
}

std::string new_zip_id()
{
    const std::string bytes = mirn::get_challenge(4);
    std::string id = xstd::hexcode(bytes);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return id;
}

template <class Cache>
void check_zip_room(Cache &cache, const std::string &client_key)
{
    const std::string prefix = client_key + "/";
    const size_t mine =
        cache.count_if([&](const std::string &key) { return key.compare(0, prefix.size(), prefix) == 0; });
    if (mine >= file_settings().zips_per_stream || cache.size() >= file_settings().zips_total)
        refuse("Too many downloads in progress.");
}

mirn::netbuf do_read_list(request &r, bool second_form)
{
    r.log("%1% on %2% (user=%3%)");
    if (r.public_only)
        refuse(k_invalid);
    mirn::rpcfile listing;
    listing.path = file_ops::clean(r.path);
    bool utf8 = false;
    mirn::rpcfile_reparse *reparse = r.share.share_type() == 3 ? &r.share : nullptr;
    if (second_form) {
        mirn::netbuf packed;
        mirn_packet<mirn::netbuf>::pop(r.args, packed);
        pop_optional(r.args, utf8);
        mirn::rpcfile::unpack_data(packed, listing, reparse);
    } else {
        mirn::rpcfile::unpack_data(r.args, listing, reparse);
    }
    const std::string id = new_zip_id();
    file_transfer_caches &c = caches();
    {
        mirn::rec_lock guard(c.mutex);
        c.zips.flush_over_limit();
        check_zip_room(c.zips, r.client_key());
    }
    mirn::refc_obj<zip_multiple_files> zip(new zip_multiple_files(id, listing, utf8, &r.base));
    {
        mirn::rec_lock guard(c.mutex);
        c.zips.set_base(r.client_key() + "/" + id, zip);
    }
    mirn::netbuf reply;
    mirn_packet<std::string>::push(reply, id);
    save_file_event(r.event, "");
    return reply;
}

file_reply do_read_next(request &r)
{
    std::string id;
    mirn_packet<std::string>::pop(r.args, id);
    file_transfer_caches &c = caches();
    const std::string key = r.client_key() + "/" + id;
    mirn::refc_obj<zip_multiple_files> zip;
    {
        mirn::rec_lock guard(c.mutex);
        if (auto *found = c.zips.get_refresh(key))
            zip = *found;
        if (zip && zip->finished) {
            c.zips.remove(key);
            zip.reset();
        }
    }
    // Released here, outside the lock and off the writer's thread.
    if (!zip)
        throw mirn::exception::function("file_packet");
    file_reply reply;
    reply.later = true;
    reply.pending = zip->next(int(mirn::network_chunk));
    return reply;
}

uint64_t gzip_input_limit()
{
    return xstd::get_config_count_ex(xstd::system, "Qel Ondurix\\file_gzip_input_limit", k_default_gzip_input);
}

mirn::netbuf do_read(request &r)
{
    uint64_t offset = 0, length = 0;
    mirn_packet<uint64_t>::pop(r.args, offset);
    mirn_packet<uint64_t>::pop(r.args, length);
    std::string zip_id;
    pop_optional(r.args, zip_id);
    file_transfer_caches &c = caches();
    const std::string key = r.client_key() + "/" + zip_id;
    mirn::refc_obj<zip_single_buffer> stream;
    if (!zip_id.empty()) {
        mirn::rec_lock guard(c.mutex);
        c.streams.flush_over_limit();
        if (offset == 0) {
            if (!c.streams.get_refresh(key))
                check_zip_room(c.streams, r.client_key());
            stream = new zip_single_buffer;
            c.streams.set_base(key, stream);
        } else if (auto *found = c.streams.get_refresh(key)) {
            stream = *found;
            if (stream->position != offset) {
                jox_log(r.con.log_name, "zip structure doesnt match requested offset %1%", zip_id);
                c.streams.remove(key);
                stream.reset();
            }
        }
    }
    length = std::min(length, k_read_cap);
    struct stat info;
    const int fd = open_for_read(r, info);
    if (fd < 0)
        read_error("read");
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_it{fd};
    if (offset > uint64_t(std::numeric_limits<off_t>::max()))
        read_error("read");
    mirn::netbuf reply;
    if (!stream) {
        std::string bytes;
        if (!pread_all(fd, offset, length, bytes))
            read_error("read");
        mirn_packet<mirn::netbuf>::push(reply, mirn::netbuf::from_string(bytes));
        return reply;
    }
    const uint64_t input_limit = gzip_input_limit();
    uint64_t consumed = 0;
    bool more = true;
    mirn::netbuf out;
    std::string piece;
    while (uint64_t(out.size()) < length) {
        if (consumed >= input_limit || consumed > uint64_t(std::numeric_limits<off_t>::max()) - offset)
            break;
        const uint64_t want = std::min(k_piece, input_limit - consumed);
        if (!pread_all(fd, offset + consumed, want, piece))
            read_error("read");
        if (piece.empty()) {
            more = false;
            break;
        }
        consumed += piece.size();
        stream->compressor.push(out, piece.data(), (unsigned long)piece.size());
    }
    if (!more) {
        stream->compressor.finish(out);
        mirn::rec_lock guard(c.mutex);
        mirn::refc_obj<zip_single_buffer> *current = c.streams.get_refresh(key);
        if (current && *current == stream)
            c.streams.remove(key);
    }
    stream->position += consumed;
    mirn_packet<uint64_t>::push(reply, consumed);
    mirn_packet<bool>::push(reply, more);
    mirn_packet<std::string>::push(reply, zip_id);
    mirn_packet<mirn::netbuf>::push(reply, out);
    return reply;
}

// ---- writing and changing ----

// Moves the previous file P aside under a backup name that nobody holds
// ("P.bkp", or "P.<random>.bkp" when that is taken); returns the name, or
// an empty one when there was no P to move or no name could be had.
std::string move_aside(request &r)
{
    struct stat info;
    if (!file_ops::stat_entry(r.base, r.path, info))
        return std::string();
    std::string backup = r.path + ".bkp";
    for (int tries = 0; tries < 8; ++tries) {
        if (file_ops::rename_noreplace(r.base, r.path, backup))
            return backup;
        if (errno != EEXIST)
            break;
        backup = r.path + "." + xstd::hexcode(xstd::get_random_bytes(8)) + ".bkp";
    }
    return std::string();
}

// Moves a complete temporary file into place, keeping the old file under a
// backup name of its own until the move succeeded. Only that backup is
// removed: a file the user keeps as "P.bkp" is never touched.
void replace_file(request &r, int fd, const std::string &temp, const std::string &failure_templ, bool with_error)
{
    ::fchmod(fd, file_ops::new_file_mode());
    ::close(fd);
    const std::string backup = move_aside(r);
    if (file_ops::rename_noreplace(r.base, temp, r.path)) {
        if (!backup.empty())
            file_ops::unlink_entry(r.base, backup);
        save_file_event(r.event, "");
        return;
    }
    if (with_error)
        jox_log(r.con.log_name, failure_templ, r.path, std::string(std::strerror(errno)));
    else
        jox_log(r.con.log_name, failure_templ, r.path);
    file_ops::unlink_entry(r.base, temp);
    if (!backup.empty())
        file_ops::rename_noreplace(r.base, backup, r.path);
    save_file_event(r.event, "Failed to save file.");
    refuse("Failed to save file.");
}

void write_failed(request &r, uint64_t offset)
{
    jox_log(r.con.log_name, "error writing file %1% (off=%2%)", r.path, offset);
    refuse("Write error occurred.");
}

mirn::netbuf do_write(request &r)
{
    const jox::share::access permission = r.share.permission();
    if (permission == jox::share::read_only)
        refuse("This is read-only share.");
    if (permission == jox::share::drop) {
        struct stat info;
        if (file_ops::stat_entry(r.base, r.path, info) || errno != ENOENT)
            refuse("File with this name already exists.");
    }
    uint64_t expected = 0, offset = 0;
    bool last = false;
    mirn::netbuf data;
    mirn_packet<uint64_t>::pop(r.args, expected);
    mirn_packet<uint64_t>::pop(r.args, offset);
    mirn_packet<bool>::pop(r.args, last);
    mirn_packet<mirn::netbuf>::pop(r.args, data);

    if (!flag_web_file_upload.enabled()) {
        const std::string temp = r.path + ".qeltmp";
        int fd = -1;
        if (offset == 0) {
            r.log("%1% on %2% (user=%3%)");
            file_ops::unlink_entry(r.base, temp);
            fd = file_ops::create_exclusive(r.base, temp, 0600);
        } else {
            fd = file_ops::reopen_own(r.base, temp);
        }
        if (fd < 0)
            write_failed(r, offset);
        if (!mirn::write_whole(fd, data.to_string())) {
            ::close(fd);
            write_failed(r, offset);
        }
        if (!last) {
            ::close(fd);
            return {};
        }
        r.log("%1% on %2% (user=%3%) save");
        replace_file(r, fd, temp, "failed to save file %1%", false);
        return {};
    }

    const std::string temp = r.path + "." + r.client_key() + ".qel";
    upload_items &items = r.client ? r.client->uploads() : r.con.own_uploads;
    mirn::refc_obj<rpc_file_item> item;
    bool done = false;
    try {
        auto found = items.find(temp);
        if (found == items.end()) {
            jox_log(r.con.log_name, "starting file %1% esize:%2%", r.path, expected);
            file_ops::unlink_entry(r.base, temp);
            const int fd = file_ops::create_exclusive(r.base, temp, 0600);
            if (fd < 0) {
                jox_log(r.con.log_name, "cannot open temp file: %1%", temp);
                throw mirn::exception::function("write");
            }
            item = new rpc_file_item(fd, r.base, temp, expected);
            items[temp] = item;
        } else {
            item = found->second;
        }
        done = item->write(r.con.log_name, expected, offset, last, data);
    } catch (const mirn::exception &) {
        items.erase(temp);
        item.reset();
        write_failed(r, offset);
    }
    if (!done)
        return {};
    const int fd = ::dup(item->fd());
    items.erase(temp);
    item.reset();
    r.log("%1% on %2% (user=%3%) save");
    if (fd < 0) {
        save_file_event(r.event, "Failed to save file.");
        refuse("Failed to save file.");
    }
    replace_file(r, fd, temp, "failed to save file:%1% err:%2%", true);
    return {};
}

mirn::netbuf do_change(request &r)
{
    r.log("%1% on %2% (user=%3%) starting");
    const jox::share::access permission = r.share.permission();
    if (r.command == "mkdir") {
        if (permission == jox::share::read_only)
            refuse("This is read-only share.");
    } else if (permission != jox::share::full) {
        refuse("This operation is not permitted.");
    }
    std::vector<std::string> names;
    mirn_packet<std::vector<std::string>>::pop(r.args, names);
    bool recursive = false;
    if (r.command == "rmdir")
        pop_optional(r.args, recursive);
    for (std::string name : names) {
        if (name.empty() || (name.size() > 1 && name.find("..") != std::string::npos))
            continue;
        mirn::fix_separators(name);
        const std::string path = r.share.local_path(name);
        if (path.empty() || path.find("..") != std::string::npos)
            continue;
        // The share's own folder is never removed ("rmdir" of "/").
        if (r.command != "mkdir" && file_ops::is_base(r.base, path))
            continue;
        if (r.command == "delete")
            file_ops::unlink_entry(r.base, path);
        else if (r.command == "mkdir")
            file_ops::make_directory(r.base, path);
        else if (recursive)
            file_ops::remove_tree(r.base, path);
        else
            file_ops::remove_directory(r.base, path);
        jox_log(r.con.log_name, " ... doing %1%", path);
        save_file_event(r.event, "");
    }
    return {};
}

// ---- the common steps ----

void notify_first_access(request &r)
{
    file_client *client = r.client;
    if (!client || client->notified())
        return;
    string_map data;
    data["address"] = option(client, "address");
    const std::string username = option(client, "username");
    if (!username.empty())
        data["username"] = username;
    data["description"] = r.share.desc();
    std::string zone;
    try {
        zone = mirn::tztime::current_system_timezone(true);
    } catch (...) {
        zone.clear();
    }
    data["timezone"] = zone;
    mirn::netbuf packed;
    mirn_packet<string_map>::push(packed, data);
    const std::string key = packed.to_string();
    file_transfer_caches &c = caches();
    {
        mirn::rec_lock guard(c.mutex);
        c.notified.flush_over_limit();
        if (c.notified.get_refresh(key))
            return;
        c.notified.set_base(key, true);
    }
    data["id"] = get_quid();
    std::string host, domain;
    try {
        xstd::get_hostname(host, domain);
    } catch (...) {
    }
    data["name"] = domain + "\\" + host;
    client->send_notification(data, "file_download");
}

void check_access(request &r)
{
    const std::string &id = r.share.id();
    if (id == "$") {
        if (r.name == k_sysicons || !option(r.client, "username").empty())
            return;
        jox_log(r.con.log_name, "command %1% not allowed on unauthenticated %2%", r.command, id);
        ask_authentication(id);
    }
    const jox::share::auth how = r.share.authentication();
    if (how == jox::share::anonymous)
        return;
    if (!r.client || option(r.client, "co_id").empty() || option(r.client, "username").empty()) {
        jox_log(r.con.log_name, "command %1% not allowed on %2% with unkwnown co_id", r.command, id);
        ask_authentication(id);
    }
    if (how == jox::share::by_password) {
        if (r.client->scope() != id) {
            jox_log(r.con.log_name, "command %1% not allowed on existing auth %2%", r.command, id);
            ask_authentication(id);
        }
        if (!r.client->password_authenticated()) {
            jox_log(r.con.log_name, "command %1% not allowed on unauthenticated %2%", r.command, id);
            ask_authentication(id);
        }
    }
}

} // namespace

file_transfer_settings &file_settings()
{
    static file_transfer_settings settings;
    return settings;
}

void reset_file_caches()
{
    file_transfer_caches &c = caches();
    std::vector<mirn::refc_obj<zip_multiple_files>> zips;
    {
        mirn::rec_lock guard(c.mutex);
        c.zips = decltype(c.zips)(k_zip_age, &cache_clock);
        c.streams = decltype(c.streams)(k_zip_age, &cache_clock);
        c.notified = decltype(c.notified)(k_notified_age, &cache_clock);
    }
}

void save_file_event(save_event &event, const std::string &failure)
{
    if (failure.empty()) {
        event.fields["status"] = "ok";
        event.fields.erase("reason");
    } else {
        event.fields["status"] = "failed";
        event.fields["reason"] = failure;
    }
    event.dump();
}

std::string estimate_size(std::string path, uint64_t &size, bool &compressible)
{
    std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    const std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot + 1);
    static const char *const texts[] = {"txt", "out", "js", "html", "htm", "cs", "css", "vb", "ini", "reg"};
    for (const char *t : texts) {
        if (ext == t) {
            size /= 10;
            compressible = true;
            return "data:text/plain";
        }
    }
    const char *type = ext == "png" ? "data:image/png"
                       : (ext == "jpg" || ext == "jpeg") ? "data:image/jpeg"
                       : ext == "gif" ? "data:image/gif"
                                      : nullptr;
    if (!type)
        return "";
    compressible = false;
    return type;
}

file_reply file_packet(file_connection &con, file_client *client, mirn::netbuf &args, const std::string &stream_id)
{
    caches();
    std::string share_id, command, name;
    mirn_packet<std::string>::pop(args, share_id);
    shared_files share(share_id);
    mirn_packet<std::string>::pop(args, command);
    mirn_packet<std::string>::pop(args, name);
    std::string request_base;
    if (!shared_files::valid_id(share_id) || !share.update_info(name, request_base))
        refuse(k_invalid);
    std::string path = share.local_path(name);
    // A NUL would end the path short of what was checked.
    if (name.find('\0') != std::string::npos)
        refuse(k_invalid);

    save_event event("file-" + command, con.definition, false);
    event.fields["file"] = path;
    event.fields["session"] = stream_id;
    event.fields["fid"] = share_id;
    event.fields["desc"] = share.desc();
    event.fields["base"] = request_base;
    if (client) {
        for (const char *key : {"username", "address"}) {
            const std::string value = option(client, key);
            if (!value.empty())
                event.fields[key] = value;
        }
    }
    if (con.definition.get_jox_client_option("", "file_sharing") == "false") {
        save_file_event(event, "Sharing is disabled.");
        refuse("Sharing is disabled.");
    }
    request r{con, client, args, share, command, name, path, request_base,
              client ? option(client, "username") : std::string("N/A"), event};
    notify_first_access(r);
    if (command == "info") {
        file_reply reply;
        jox::share::push_share_info(reply.data, share.permission(), share.authentication(), share.desc());
        save_file_event(event, "");
        return reply;
    }
    check_access(r);
    if (r.user.empty())
        r.user = "N/A";
    r.public_only = share_id == "$";
    if ((command == "size" || command == "read") && name == k_sysicons) {
        r.base = jox_utils::get_path_install() + "/";
        r.path = jox_utils::get_path_install("sysicons.png");
        r.public_only = false;
    } else if ((command == "size" || command == "read" || command == "write") && name.empty()) {
        save_file_event(event, "Empty file name specified");
        refuse("Empty file name specified");
    }
    file_reply reply;
    if (command == "size")
        reply.data = do_size(r);
    else if (command == "list")
        reply.data = do_list(r);
    else if (command == "read")
        reply.data = do_read(r);
    else if (command == "read_list" || command == "read_list2")
        reply.data = do_read_list(r, command == "read_list2");
    else if (command == "read_next")
        reply = do_read_next(r);
    else if (command == "write")
        reply.data = do_write(r);
    else if (command == "delete" || command == "mkdir" || command == "rmdir")
        reply.data = do_change(r);
    else
        throw mirn::exception::function("unknown file command");
    return reply;
}

} // namespace qel_jox
