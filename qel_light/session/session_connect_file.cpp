// Connect files: the record that lets another host process take the
// session over, its lock, and the watcher that gives it up when the file
// is deleted.
#include "connect_file_io.h"
#include "session.h"
#include "session_flags.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/fs_notifier.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/json_element.h>
#include <mirn-rpt/data/lock_file.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace qel_light {

namespace {

void file_log(const std::string &text) { mirn::errlog("connect_file").log(0, text); }

qeljson::element number(long long v)
{
    qeljson::element e;
    e.make_number() = v;
    return e;
}

std::string encode(const qeljson::element &record)
{
    mirn::netbuf out;
    record.push(out);
    return out.to_string();
}

// Calls back on every change in the file's folder; gives the session's
// file up once, when the file is gone.
class connect_file_changed_cb : public mirn::fs_notifier_cb {
public:
    connect_file_changed_cb(mirn::object<session> owner, std::string path)
        : m_session(std::move(owner)), m_path(std::move(path))
    {
    }
    void changed(const std::string &) override
    {
        mirn::object<session> owner;
        {
            std::lock_guard<std::mutex> l(m_mutex);
            if (!m_session || mirn::file_exists(m_path))
                return;
            owner = std::move(m_session);
            m_session = mirn::object<session>();
        }
        get_executor(ThreadPool::connect).post([owner] {
            try {
                owner->connect_file_clear(true);
            } catch (...) {
            }
        });
    }

private:
    std::mutex m_mutex;
    mirn::object<session> m_session;
    std::string m_path;
};

class connect_file_changed_ex : public mirn::fs_notifier_ex {
public:
    explicit connect_file_changed_ex(mirn::refc_obj<mirn::fs_notifier_cb> cb) : mirn::fs_notifier_ex(std::move(cb)) {}
};

} // namespace

std::shared_ptr<mirn::lock_file> lock_session(const std::string &path, std::string *holder)
{
    const mirn::errlog log("lock_session");
    const std::string lock_path = path + ".lock";
    log.log(0, mirn::format("creating session lock %1%", lock_path));
    auto lock = std::make_shared<mirn::lock_file>(lock_path);
    if (!lock->locked()) {
        if (holder)
            *holder = lock->locked_by();
        log.log(0, mirn::format("failed to lock session: %1%", std::string(std::strerror(errno))));
        return nullptr;
    }
    if (!connect_file_io::make_private(lock_path))
        log.log(0, mirn::format("failed to chmod on sessions lock: %1%", std::string(std::strerror(errno))));
    return lock;
}

std::string session::connect_file_path()
{
    mirn::rec_lock l(m_lock);
    return m_connect_file_path;
}

bool session::connect_info_start(qeljson::element &record, std::string &sid_hex)
{
    mirn::object<mirn::rptSafeChannel> ch = channel();
    if (!ch) {
        file_log("saving state when not connected!");
        return false;
    }
    record.make_object();
    for (const char *member : {"session_params", "connect_params", "external_params", "app_run", "app_on"}) {
        qeljson::element sub;
        m_config->get(member, sub);
        record[member] = sub;
    }
    std::map<std::string, std::string> secrets;
    try {
        ch->secret_get(secrets);
    } catch (...) {
        secrets.clear();
    }
    qeljson::element &reconnect = record["reconnect_params"];
    reconnect.make_object();
    for (const auto &[k, v] : secrets)
        reconnect[k].make_string() = v;
    try {
        mirn::object<relay_services> s = services();
        const std::string hint = s ? s->remote_address() : std::string();
        if (!hint.empty())
            record["connect_params.hint"].make_string() = hint;
    } catch (...) {
    }
    bool found = false;
    const std::string sid = record.c_get_value_auto("session_params.sid_string", &found, std::string());
    if (sid.empty()) {
        file_log("saving state when no sid string!");
        return false;
    }
    sid_hex = xstd::hexcode(sid);
    return true;
}

bool session::connect_file_save(const std::string &directory, std::string &path)
{
    {
        mirn::rec_lock l(m_lock);
        if (m_connect_file_lock) {
            file_log("state already exists");
            return true;
        }
    }
    qeljson::element record;
    std::string sid;
    if (!connect_info_start(record, sid))
        return false;
    const std::string file = directory + "/" + sid + ".dat";
    record["binary"].make_string() = mirn::get_exe_path();
    record["args"].make_string() = "--connect-restore \"" + file + "\"";
    try {
        mirn::create_directory(directory);
    } catch (...) {
    }
    const std::string problem = connect_file_io::folder_problem(directory);
    if (!problem.empty()) {
        file_log(mirn::format("refusing folder %1%: %2%", directory, problem));
        return false;
    }
    file_log(mirn::format("saving connection %1%", file));
    std::shared_ptr<mirn::lock_file> lock = lock_session(file, nullptr);
    if (!lock) {
        file_log("session already locked!");
        return false;
    }
    try {
        connect_file_io::write_private(file, encode(record));
    } catch (const mirn::exception &e) {
        file_log(mirn::format("failed to save file %1%", e.description()));
        return false;
    }
    connect_file_set_(lock, file);
    path = file;
    return true;
}

bool session::connect_info_create(const std::string &directory, qeljson::element &instruction)
{
    {
        mirn::rec_lock l(m_lock);
        if (m_connect_file_lock) {
            file_log("state already exists");
            return true;
        }
    }
    if (directory.empty()) {
        file_log("no runtime folder");
        return false;
    }
    qeljson::element record;
    std::string sid;
    if (!connect_info_start(record, sid))
        return false;
    const std::string file = directory + "/" + sid + ".dat";
    const std::string problem = connect_file_io::folder_problem(directory);
    if (!problem.empty()) {
        file_log(mirn::format("refusing folder %1%: %2%", directory, problem));
        return false;
    }
    try {
        connect_file_io::write_private(file, encode(record));
    } catch (const mirn::exception &e) {
        file_log(mirn::format("failed to save file %1%", e.description()));
        return false;
    }
    file_log(mirn::format("saved to %1%", file));
    std::shared_ptr<mirn::lock_file> lock = lock_session(file, nullptr);
    if (!lock) {
        file_log("session already locked!");
        return false;
    }
    instruction.make_object();
    instruction["id"].make_string() = sid;
    instruction["command"].make_string() = "connect_restore";
    instruction["opts"]["file_check"].make_string() = file;
    connect_file_set_(lock, file);
    return true;
}

void session::connect_file_set_(std::shared_ptr<mirn::lock_file> lock, const std::string &path)
{
    mirn::refc_obj<mirn::fs_notifier_ex> watcher;
    if (flag_restart_resume_in_root.enabled()) {
        m_config->set("restart_enabled", number(1));
        if (flag_clear_on_connect_file_delete.enabled()) {
            mirn::refc_obj<mirn::fs_notifier_cb> cb(new connect_file_changed_cb(self(), path));
            watcher = mirn::refc_obj<mirn::fs_notifier_ex>(new connect_file_changed_ex(cb));
            watcher->add_dir(mirn::dirname(path), 0);
            file_log("waiting for file change");
        }
    }
    std::shared_ptr<mirn::lock_file> old_lock;
    mirn::refc_obj<mirn::fs_notifier_ex> old_watcher;
    {
        mirn::rec_lock l(m_lock);
        m_connect_file_path = path;
        old_lock = std::move(m_connect_file_lock);
        m_connect_file_lock = std::move(lock);
        old_watcher = std::move(m_connect_file_watcher);
        m_connect_file_watcher = std::move(watcher);
    }
    file_log(mirn::format("using file: %1%", path));
}

void session::connect_file_clear(bool erase)
{
    std::string path;
    std::shared_ptr<mirn::lock_file> lock;
    mirn::refc_obj<mirn::fs_notifier_ex> watcher;
    bool reconnect_allowed = false;
    {
        mirn::rec_lock l(m_lock);
        path = std::move(m_connect_file_path);
        m_connect_file_path.clear();
        lock = std::move(m_connect_file_lock);
        watcher = std::move(m_connect_file_watcher);
        m_connect_file_watcher = mirn::refc_obj<mirn::fs_notifier_ex>();
        reconnect_allowed = m_reconnect_allowed;
    }
    watcher = mirn::refc_obj<mirn::fs_notifier_ex>();
    if (!path.empty() && erase) {
        file_log(mirn::format("clear session file %1%: %2%", reconnect_allowed, path));
        try {
            mirn::delete_file(path);
        } catch (...) {
        }
        if (flag_restart_resume_in_root.enabled())
            m_config->set("restart_enabled", number(0));
    }
    lock.reset();
}

} // namespace qel_light
