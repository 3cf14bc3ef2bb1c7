// Remote actions: the action object (cache, verification, execution) and
// the control connection's "exec" request with its continuations.
#include "jox_rpc_con_action.h"

#include "jox_client_object.h"
#include "jox_control_internal.h"
#include "jox_mux_struct.h"
#include "jox_save_event.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/app_fs.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/kv_file.h>
#include <mirn-rpt/data/kv_keys.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/mirn-lz-pack.h>
#include <mirn-rpt/data/platform.h>
#include <mirn-rpt/data/process.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace qel_jox {

namespace {

const char fixed_tag[] = "control_rpc: act(N)";

flag::item flag_check_dev_version_of_actions("2018-07-05 check dev version of actions", false);

const char bad_signature_text[] = "Digital signature does match due to corrupt file or network transfer problem.";
const char canceled_text[] = "Action canceled.";

// Only under the global lock.
std::map<std::string, mirn::refc_obj<action>> &g_actions()
{
    static std::map<std::string, mirn::refc_obj<action>> table;
    return table;
}

std::mutex &seam_mutex()
{
    static std::mutex m;
    return m;
}
std::vector<std::string> &test_keys()
{
    static std::vector<std::string> keys;
    return keys;
}

// The process-wide cache and actions directory, made at the first action.
std::mutex &singletons_mutex()
{
    static std::mutex m;
    return m;
}
std::unique_ptr<action::cache> &the_cache()
{
    static std::unique_ptr<action::cache> c;
    return c;
}
std::unique_ptr<action::actions_dir> &the_actions_dir()
{
    static std::unique_ptr<action::actions_dir> d;
    return d;
}

int64_t default_now() { return mirn::relative_time(); }

std::string act_tag(const mirn::refc_obj<control_rpc> &rpc)
{
    return rpc ? rpc->get_log_name("control_rpc: act") : std::string(fixed_tag);
}

std::string value_of(const string_map &m, const std::string &key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

std::string without_separators(std::string text)
{
    text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == '/' || c == '\\'; }), text.end());
    return text;
}

// A folder root keeps to itself: made 0755 when missing, a link or a file
// in its place refused.
void root_folder(const std::string &path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return;
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != mode)
        ::chmod(path.c_str(), mode);
}

// Written to a fresh name and renamed: a link planted under the final name
// is replaced, never followed.
void put_private_file(const std::string &path, const mirn::netbuf &data)
{
    const std::string temporary = path + ".tmp" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw mirn::exception::function("put_file");
    const std::string bytes = data.to_string();
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
            throw mirn::exception::function("put_file");
        }
        done += size_t(n);
    }
    ::close(fd);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw mirn::exception::function("put_file");
    }
}

void send_status(const mirn::refc_obj<control_rpc> &rpc, const std::string &stream, const string_map &status)
{
    try {
        if (rpc)
            rpc->notify_action_status(stream, status);
    } catch (...) {
    }
}

// Stale or surplus pending actions, taken out under the lock and told off
// outside it.
void cancel_dropped(std::vector<std::pair<std::string, mirn::refc_obj<action>>> &dropped)
{
    for (auto &[stream, a] : dropped) {
        jox_log(fixed_tag, "dropping pending %1%", stream);
        send_status(a->rpc, stream, {{"error", canceled_text}});
    }
    dropped.clear();
}

// Only under the global lock.
void collect_expired(int64_t now, std::vector<std::pair<std::string, mirn::refc_obj<action>>> &dropped)
{
    const int64_t limit = action::g_pending_timeout_ms.load();
    auto &table = g_actions();
    for (auto it = table.begin(); it != table.end();) {
        if (now - it->second->pending_since >= limit) {
            dropped.emplace_back(it->first, it->second);
            it = table.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

std::atomic<int32_t> action::g_silence_override_s{0};
int64_t (*action::g_now_ms)() = &default_now;
std::atomic<int64_t> action::g_pending_timeout_ms{10 * 60 * 1000};
std::atomic<void (*)()> action::g_destroyed{nullptr};

void action::set_test_keys(std::vector<std::string> key_blobs)
{
    std::lock_guard<std::mutex> l(seam_mutex());
    test_keys() = std::move(key_blobs);
}

void action::reset_for_tests()
{
    {
        std::lock_guard<std::mutex> l(singletons_mutex());
        the_cache().reset();
        the_actions_dir().reset();
    }
    std::map<std::string, mirn::refc_obj<action>> gone;
    {
        mirn::global_lock l;
        gone.swap(g_actions());
    }
}

size_t action::pending_count()
{
    mirn::global_lock l;
    return g_actions().size();
}

// ---- cache and actions directory ----

action::cache::cache() : path(jox_utils::get_path_install("cache")) { prepare_cache(); }

bool action::cache::mtime_sort(std::string a, std::string b)
{
    uint64_t ta = 0, tb = 0;
    try {
        ta = mirn::file_mtime(a);
    } catch (...) {
    }
    try {
        tb = mirn::file_mtime(b);
    } catch (...) {
    }
    if (ta != tb)
        return ta < tb;
    return a < b;
}

void action::cache::prepare_cache()
{
    const char tag[] = "prepare_cache";
    jox_log(tag, "preparing cache %1% (%2% max files)", path, max_files);
    root_folder(path, 0700);
    std::vector<std::string> files;
    try {
        mirn::read_dir list(path);
        for (std::string entry = list.next(); !entry.empty(); entry = list.next())
            if (entry.compare(0, 13, "action_cache_") == 0)
                files.push_back(path + "/" + entry);
    } catch (...) {
    }
    jox_log(tag, "... %1% files in cache", files.size());
    if (files.size() > size_t(max_files)) {
        std::sort(files.begin(), files.end(), &action::cache::mtime_sort);
        const size_t remove = size_t(max_files / 2);
        for (size_t i = 0; i < remove && i < files.size(); ++i) {
            jox_log(tag, "removing stale cache file %1%", files[i]);
            ::unlink(files[i].c_str());
        }
    }
    jox_log(tag, "... done, cache prepared");
}

action::actions_dir::actions_dir() : path(jox_utils::get_path_install("actions")) { clean(); }

void action::actions_dir::clean()
{
    const char tag[] = "clean";
    jox_log(tag, "preparing actions %1%", path);
    root_folder(path, 0755);
    std::vector<std::string> entries;
    try {
        mirn::read_dir list(path);
        for (std::string entry = list.next(); !entry.empty(); entry = list.next())
            entries.push_back(entry);
    } catch (...) {
    }
    for (const std::string &entry : entries) {
        const std::string full = path + "/" + entry;
        struct stat st{};
        if (::lstat(full.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        jox_log(tag, "deleting stale %1%", full);
        try {
            mirn::move_file(full, full + "x");
            mirn::delete_recursive(full + "x");
        } catch (...) {
        }
    }
    jox_log(tag, "... done, actions prepared");
}

// ---- the action ----

action::action(std::string stream, const string_map &def, const string_list &args,
               mirn::refc_obj<control_rpc> connection)
    : definition(def), arguments(args), rpc(std::move(connection)), stream_id(std::move(stream))
{
    {
        std::lock_guard<std::mutex> l(singletons_mutex());
        if (!the_actions_dir())
            the_actions_dir() = std::make_unique<actions_dir>();
        actions_path = the_actions_dir()->path;
        root_folder(actions_path, 0755);
        name = value_of(definition, "name");
        if (!the_cache())
            the_cache() = std::make_unique<cache>();
        cache_path = the_cache()->path + "/action_cache_" + xstd::hexcode(xstd::get_md5(value_of(definition, "signature")));
    }
    try {
        if (rpc)
            rpc->save_action_event(stream_id, "", "", name, value_of(definition, "version"));
    } catch (...) {
    }
}

action::~action()
{
    const std::string tag = act_tag(rpc);
    if (!error_text.empty()) {
        jox_log(tag, "error %1%", error_text);
        try {
            if (rpc)
                rpc->save_action_event(stream_id, "", error_text, "", "");
        } catch (...) {
        }
    }
    if (extraction_dir) {
        const std::string dir = extraction_dir->path;
        try {
            extraction_dir.reset();
            if (!actions_path.empty() && dir.compare(0, actions_path.size() + 1, actions_path + "/") == 0) {
                jox_log(tag, "cleaning");
                mirn::delete_recursive(dir);
            }
        } catch (...) {
        }
    }
    program.reset();
    if (auto hook = g_destroyed.load())
        hook();
}

void action::JOX_THROW(const std::string &text)
{
    error_text = text;
    throw text;
}

mirn::refc_obj<action> action::take_action(const std::string &stream, bool remove)
{
    std::vector<std::pair<std::string, mirn::refc_obj<action>>> dropped;
    mirn::refc_obj<action> found;
    {
        mirn::global_lock l;
        collect_expired(g_now_ms(), dropped);
        auto it = g_actions().find(stream);
        if (it != g_actions().end()) {
            found = it->second;
            if (remove)
                g_actions().erase(it);
        }
    }
    cancel_dropped(dropped);
    if (!found)
        throw 0;
    return found;
}

void action::latch(bool on)
{
    std::vector<std::pair<std::string, mirn::refc_obj<action>>> dropped;
    mirn::refc_obj<action> replaced;
    {
        mirn::global_lock l;
        auto &table = g_actions();
        if (!on) {
            auto it = table.find(stream_id);
            if (it != table.end() && it->second.raw() == this) {
                replaced = it->second;
                table.erase(it);
            }
        } else {
            const int64_t now = g_now_ms();
            pending_since = now;
            collect_expired(now, dropped);
            auto it = table.find(stream_id);
            if (it != table.end()) {
                replaced = it->second;
                table.erase(it);
            }
            // Each connection holds at most the newest few; a client opening
            // ever new streams cannot grow the table.
            for (;;) {
                auto oldest = table.end();
                size_t mine = 0;
                for (auto e = table.begin(); e != table.end(); ++e)
                    if (e->second->rpc.raw() == rpc.raw()) {
                        ++mine;
                        if (oldest == table.end() || e->second->pending_since < oldest->second->pending_since)
                            oldest = e;
                    }
                if (mine < max_pending_per_connection)
                    break;
                dropped.emplace_back(oldest->first, oldest->second);
                table.erase(oldest);
            }
            table[stream_id] = mirn::refc_obj<action>(this);
        }
    }
    cancel_dropped(dropped);
}

int32_t action::silence_timeout(const std::string &timeouts)
{
    std::istringstream in(timeouts);
    std::string first;
    if (!(in >> first))
        return 10;
    char *end = nullptr;
    errno = 0;
    const long long value = std::strtoll(first.c_str(), &end, 10);
    if (end == first.c_str() || *end != '\0' || errno == ERANGE)
        return 10;
    return int32_t(std::clamp<long long>(value, 10, 600));
}

std::string action::output_suffix(const string_map &fields)
{
    auto it = fields.find("ending");
    if (it == fields.end())
        return ".out";
    return without_separators(it->second);
}

void action::load(const mirn::netbuf &package)
{
    const std::string tag = act_tag(rpc);
    string_map fields;
    std::string content;
    bool verified = false;
    try {
        mirn::kv_load_content(package.to_string(), fields, &content);
        std::vector<std::string> keys;
        const std::vector<std::string> development = [] {
            std::vector<std::string> k = mirn::kv_development_keys();
            std::lock_guard<std::mutex> l(seam_mutex());
            k.insert(k.end(), test_keys().begin(), test_keys().end());
            return k;
        }();
        // Without trusted development keys the flag and the setting change
        // nothing: every package answers to the production key.
        bool refused = false;
        if (!development.empty() && flag_check_dev_version_of_actions.enabled() &&
            mirn::kv_verify_get_key(fields) == 1) {
            if (xstd::get_config_string_ex(xstd::system, "Qel Ondurix\\signature") != "development") {
                jox_log(tag, "development signture is not allowed");
                refused = true;
            } else {
                keys = development;
            }
        } else {
            keys.push_back(mirn::kv_production_key());
            std::lock_guard<std::mutex> l(seam_mutex());
            keys.insert(keys.end(), test_keys().begin(), test_keys().end());
        }
        if (!refused)
            for (const std::string &key : keys)
                if (mirn::kv_verify(key, fields, &content)) {
                    verified = true;
                    break;
                }
        if (!verified && !refused)
            jox_log(tag, "signture failed");
    } catch (...) {
        verified = false;
    }
    if (!verified)
        JOX_THROW(bad_signature_text);
    jox_log(tag, "loading %1%", value_of(fields, "file_name"));
    for (const char *key : {"name", "execute", "allow", "signature"}) {
        const std::string mine = value_of(fields, key);
        if (mine != value_of(definition, key))
            JOX_THROW("Invalid definition of action file.");
        if (std::string(key) != "signature")
            jox_log(tag, "  %1%: %2%", key, mine);
    }
    const std::string execute = value_of(fields, "execute");
    if (execute.find('/') != std::string::npos || execute.find('\\') != std::string::npos)
        JOX_THROW("Invalid execute command in action package.");
    // An empty name would run the folder itself.
    if (execute.empty() || execute == "." || execute == "..")
        JOX_THROW("Invalid execute command in action package.");
    silence_timeout_s = silence_timeout(value_of(fields, "timeouts"));
    package_fields = std::move(fields);
    package_content = std::move(content);
    jox_log(tag, "action prepared");
}

bool action::try_start()
{
    std::lock_guard<std::mutex> step(step_mutex);
    if (program)
        return true;
    const std::string tag = act_tag(rpc);
    bool loaded = false;
    try {
        std::string bytes;
        mirn::get_file(bytes, cache_path);
        load(mirn::netbuf::from_string(bytes));
        loaded = true;
    } catch (...) {
    }
    if (!loaded) {
        jox_log(tag, "initiating action download");
        // The cached package's failure is not this request's: the download
        // decides.
        error_text.clear();
        bool started = false;
        try {
            started = rpc && rpc->co_action_start(value_of(definition, "file_name"), stream_id);
        } catch (...) {
        }
        if (!started)
            JOX_THROW("No channel for actions");
        latch(true);
        return false;
    }
    jox_log(tag, "starting execution");
    try {
        start_execution();
    } catch (const std::string &) {
        throw;
    } catch (...) {
        JOX_THROW("Unknown error.");
    }
    return true;
}

void action::continue_start(const mirn::netbuf &package)
{
    std::lock_guard<std::mutex> step(step_mutex);
    if (program)
        return;
    std::string failure;
    try {
        load(package);
        put_private_file(cache_path, package);
        start_execution();
        return;
    } catch (const std::string &text) {
        failure = text;
    } catch (...) {
        failure = "Unknown error.";
        error_text = failure;
    }
    jox_log(act_tag(rpc), "failed to continue %1%", failure);
    send_status(rpc, stream_id, {{"error", failure}});
    latch(false);
}

void action::start_execution()
{
    mirn::refc_obj<action> self(this);
    const std::string tag = act_tag(rpc);
    latch(false);
    jox_log(tag, "locking");
    mirn::lock_directory *dir = mirn::extract_lz_files_ex(actions_path, package_content, nullptr);
    if (!dir) {
        jox_log(tag, "failed to extract package");
        JOX_THROW("Failed to extract package.");
    }
    extraction_dir.reset(dir);
    ::chmod(extraction_dir->path.c_str(), 0755);
    start_time = mirn::relative_time();
    const std::string path = extraction_dir->path + "/" + value_of(package_fields, "execute");
    try {
        auto p = std::make_unique<mirn::process>(path, arguments);
        program = std::move(p);
    } catch (const mirn::exception &e) {
        jox_log(tag, "failed to start process %1%", e.description());
        JOX_THROW("Error starting action.");
    } catch (...) {
        jox_log(tag, "failed to start process");
        JOX_THROW("Error starting action.");
    }
    output_file_name = without_separators(name) + "_" + std::to_string(program->pid()) + "_" +
                       std::to_string(static_cast<long long>(::time(nullptr))) + output_suffix(package_fields);
    jox_log(tag, "output file %1%", output_file_name);
    send_status(rpc, stream_id, {{"file", "actions/" + output_file_name}});
    auto *executor = new _action_executor(self);
    executor->detach();
}

namespace {
struct output_sink {
    int fd = -1;
    uint64_t size = 0;
    static void take(void *user, const char *data, int length)
    {
        auto *self = static_cast<output_sink *>(user);
        self->size += uint64_t(length);
        if (self->fd < 0)
            return;
        int done = 0;
        while (done < length) {
            const ssize_t n = ::write(self->fd, data + done, size_t(length - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += int(n);
        }
    }
};
} // namespace

void action::process_monitor()
{
    const std::string tag = act_tag(rpc);
    jox_log(tag, "monitoring action %1%", name);
    output_sink out;
    const std::string file = actions_path + "/" + output_file_name;
    out.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    long long code = 0;
    bool killed = false;
    const int32_t override_s = g_silence_override_s.load();
    const long timeout = override_s > 0 ? override_s : silence_timeout_s;
    try {
        while (program->read(&output_sink::take, &out, timeout)) {
        }
    } catch (...) {
        if (program->done() && program->exit_code() == -9)
            killed = true;
    }
    if (out.fd >= 0)
        ::close(out.fd);
    if (killed) {
        code = -9;
    } else if (!program->wait(1, &code)) {
        // Closed its output but runs on: it is no success of its own.
        program->kill(-9);
        code = -9;
    }
    const int64_t run_time = mirn::relative_time() - start_time;
    start_time = run_time;
    jox_log(tag, "action %1% done with code %2% running %3%", name, code, run_time);
    send_status(rpc, stream_id,
                {{"size", std::to_string(out.size)}, {"exitcode", std::to_string(code)},
                 {"runtime", std::to_string(run_time)}});
    try {
        if (rpc)
            rpc->save_action_event(stream_id, actions_path + "/" + output_file_name, "", "", "");
    } catch (...) {
    }
}

action::_action_executor::_action_executor(mirn::refc_obj<action> a)
    : mirn::thread(true, std::string(), 0), m_action(std::move(a))
{
}

void action::_action_executor::run()
{
    try {
        m_action->process_monitor();
    } catch (...) {
    }
    m_action = mirn::refc_obj<action>();
}

// ---- the control connection's side ----

void control_rpc::save_action_event(const std::string &stream, const std::string &result, const std::string &error,
                                    const std::string &action_name, const std::string &version)
{
    save_event record("exec", definition, true);
    if (!version.empty())
        record.fields["version"] = version;
    if (!error.empty()) {
        record.fields["reason"] = "internal";
        record.fields["text"] = error;
    }
    if (!action_name.empty())
        record.fields["action"] = action_name;
    if (!result.empty())
        record.fields["result"] = result;
    record.fields["status"] = !result.empty() ? "ok" : !error.empty() ? "failed" : "waiting";
    record.fields["session"] = stream;
}

mirn::netbuf control_rpc::action_packet(connection_object *client, mirn::netbuf request, const std::string &stream)
{
    const std::string tag = get_log_name("control_rpc: act");
    string_map def;
    string_list args;
    mirn_packet<string_map>::pop(request, def);
    mirn_packet<string_list>::pop(request, args);
    std::map<std::string, string_map> alternates;
    if (!request.empty()) {
        try {
            mirn_packet<std::map<std::string, string_map>>::pop(request, alternates);
        } catch (...) {
            alternates.clear();
        }
    }
    jox_log(tag, "action request %1%", stream);
    const std::string platform = mirn::platform();
    if (value_of(def, "platform") != platform) {
        auto alt = alternates.find(platform);
        if (alt != alternates.end()) {
            jox_log(tag, "  using alternate (src=%1%)", value_of(def, "platform"));
            def = alt->second;
        }
    }
    const std::string allow = value_of(def, "allow");
    jox_log(tag, "  info:\"%1%\" allow:%2%", value_of(def, "name"), allow);
    if (value_of(def, "addcoid") == "true") {
        args.push_back("co_id");
        args.push_back(definition.grid_conf);
        args.push_back(client ? client->co_id() : std::string("n/a"));
    }
    if (value_of(def, "hideargs") != "true")
        jox_log(tag, "  args:\"%1%\"", xstd::join(" ", args));

    string_map reply;
    mirn::refc_obj<action> act;
    bool need_auth = false;
    try {
        act = mirn::refc_obj<action>(new action(stream, def, args, mirn::refc_obj<control_rpc>(this)));
        if (value_of(def, "platform") != platform)
            act->JOX_THROW("Invalid action platform.");
        const bool allowed = allow == "*" || (allow == "granted" && client && !client->co_id().empty()) ||
                             (client && client->scope == "exec" && client->password_authenticated());
        if (!allowed) {
            act->latch(true);
            jox_log(tag, "need authentication");
            need_auth = true;
        } else {
            const std::string status = act->try_start() ? "Running ..." : "Downloading ...";
            jox_log(tag, "returning %1%", status);
            reply["status"] = status;
        }
    } catch (...) {
        std::string text = "Unknown error.";
        try {
            throw;
        } catch (const std::string &t) {
            text = t;
        } catch (...) {
        }
        if (act) {
            act->latch(false);
            std::lock_guard<std::mutex> step(act->step_mutex);
            act->error_text = text;
        }
        jox_log(tag, "error %1%", text);
        reply.clear();
        reply["error"] = text;
    }
    if (need_auth) {
        jox::control_rpc::rpc_request_failure failure;
        failure.scope = "exec";
        failure.auth_failure = true;
        failure.clear_client = client != nullptr;
        failure.forget_conn_password = allow == "superuser";
        throw failure;
    }
    mirn::netbuf packed;
    mirn_packet<string_map>::push(packed, reply);
    return packed;
}

void control_rpc::notify_error(const std::string &stream, const std::string &text)
{
    try {
        mirn::refc_obj<action> a = action::take_action(stream, true);
        jox_log(fixed_tag, "error %1% = %2%", stream, text);
        send_status(a->rpc, stream, {{"error", text}});
    } catch (...) {
    }
}

void control_rpc::action_cancel(const std::string &stream) { notify_error(stream, canceled_text); }

void control_rpc::action_continue(const std::string &stream)
{
    mirn::refc_obj<action> a;
    try {
        a = action::take_action(stream, false);
    } catch (...) {
        return;
    }
    jox_log(fixed_tag, "continue %1%", stream);
    try {
        a->try_start();
    } catch (const std::string &text) {
        notify_error(stream, text);
    } catch (...) {
    }
}

void control_rpc::action_downloaded(const std::string &stream, const mirn::netbuf &data)
{
    mirn::refc_obj<action> a;
    try {
        a = action::take_action(stream, false);
    } catch (...) {
        return;
    }
    jox_log(fixed_tag, "downloaded %1%", stream);
    try {
        a->continue_start(data);
    } catch (const std::string &text) {
        notify_error(stream, text);
    } catch (...) {
    }
}

void control_rpc::install_action_module()
{
    g_request_modules.action_packet = [](control_rpc &rpc, connection_object *client, mirn::netbuf request,
                                         const std::string &stream) {
        return rpc.action_packet(client, std::move(request), stream);
    };
    g_request_modules.action_cancel = &control_rpc::action_cancel;
    g_request_modules.action_continue = &control_rpc::action_continue;
    mux_struct::g_action_cancel = &control_rpc::action_cancel;
    mux_struct::g_action_downloaded = [](const std::string &key, const std::string &bytes) {
        action_downloaded(key, mirn::netbuf::from_string(bytes));
    };
}

} // namespace qel_jox
