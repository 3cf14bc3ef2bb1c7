#include "jox_save_event.h"

#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/app/xml_write_buffer.h>
#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/xstd_text.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qel_jox {

namespace {

time_t system_now() { return ::time(nullptr); }

// The whole line in one write: O_APPEND then places it atomically at the end.
// `mode` is the file's from creation; an owner-only file is made so again
// whenever it is written.
bool append_line(const std::string &path, const std::string &bytes, mode_t mode)
{
    const int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        if (fd >= 0)
            (void)::fchmod(fd, mode); // the mode the readers need, whatever the umask took away
        else if (errno == EEXIST)
            fd = ::open(path.c_str(), flags); // another writer created it meanwhile
    } else if (fd >= 0 && (mode & 077) == 0) {
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
            ((st.st_mode & 077) != 0 && ::fchmod(fd, mode) != 0)) {
            ::close(fd);
            return false;
        }
    }
    if (fd < 0)
        return false;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const bool ok = n == ssize_t(bytes.size());
    ::close(fd);
    return ok;
}

} // namespace

const char *const save_event::file_name = "sessions.xml";
const char *const save_event::code_file_name = "session_codes.xml";
time_t (*save_event::g_now)() = &system_now;

save_event::save_event(const std::string &id, const connection_def &record, bool save_) : save(save_)
{
    fields["id"] = id;
    try {
        fields["grid_conf"] = record.get_grid_conf();
    } catch (const mirn::exception &) {
        fields["grid_conf"] = "";
    }
    try {
        fields["grid_address"] = record.get_server();
    } catch (const mirn::exception &) {
        fields["grid_address"] = "";
    }
}

save_event::~save_event()
{
    if (!save)
        return;
    try {
        dump();
    } catch (...) {
    }
}

void save_event::auth(const string_map &authentication)
{
    const char *type = "none";
    if (authentication.count("chmd5"))
        type = "chmd5";
    else if (authentication.count("plain"))
        type = "plain";
    fields["auth_type"] = type;
}

void save_event::info(const string_map &client_info)
{
    for (const char *key : {"username", "address", "session"}) {
        auto it = client_info.find(key);
        fields[key] = it == client_info.end() ? std::string() : it->second;
    }
}

std::string save_event::line(const std::map<std::string, std::string> &fields, time_t now)
{
    auto status = fields.find("status");
    if (status == fields.end() || status->second.empty())
        return "";
    std::map<std::string, std::string> all = fields;
    all["time"] = xstd::as_string(xstd::unix_time{int64_t(now)}, xstd::utc, xstd::readable);
    mirn::netbuf out;
    mirn::xml_write_buffer w(&out);
    w.xml_sax_element_begin("event");
    w.xml_sax_element_children();
    for (const auto &[key, value] : all) {
        w.xml_sax_element_begin(key);
        w.xml_sax_element_children();
        w.xml_sax_text(value);
        w.xml_sax_element_end(key);
    }
    w.xml_sax_element_end("event");
    return out.to_string();
}

void save_event::dump()
{
    const time_t now = g_now();
    auto code = fields.find("code");
    if (code == fields.end()) {
        const std::string text = line(fields, now);
        if (!text.empty() && !append_line(jox_utils::get_path_install(file_name), text + "\n", 0644))
            mirn::errlog("control_rpc").log(0, std::string("cannot save event to: ") + file_name);
        return;
    }
    // The session code lets whoever reads it join the session: the whole
    // record goes to root's own file, and the history every user reads
    // gets it without the code.
    const std::string whole = line(fields, now);
    if (whole.empty())
        return;
    std::map<std::string, std::string> shown = fields;
    shown.erase("code");
    if (!append_line(jox_utils::get_path_install(code_file_name), whole + "\n", 0600))
        mirn::errlog("control_rpc").log(0, std::string("cannot save event to: ") + code_file_name);
    if (!append_line(jox_utils::get_path_install(file_name), line(shown, now) + "\n", 0644))
        mirn::errlog("control_rpc").log(0, std::string("cannot save event to: ") + file_name);
}

} // namespace qel_jox
