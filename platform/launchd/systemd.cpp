#include "systemd.h"

#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/process.h>

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace platform::launchd::systemd {

namespace {

// systemctl waits for its jobs; a start that takes longer than this is
// reported as failed rather than blocking the installation for ever.
constexpr long run_limit_s = 90;

std::mutex g_mutex;
backend g_backend = default_backend();
bool g_forced = false;

backend current()
{
    std::lock_guard l(g_mutex);
    return g_backend;
}

bool plain(const std::string &word)
{
    if (word.empty() || word[0] == '-' || word[0] == '.' || word.size() > 200)
        return false;
    for (unsigned char c : word) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '.' && c != '_' && c != '-')
            return false;
    }
    return true;
}

std::string failed(const char *tag, const std::string &why)
{
    mirn::fmt_dbg(tag).fmt_verbose("%1%", why);
    return why;
}

// Empty when systemd runs this machine.
std::string not_booted(const backend &b)
{
    struct stat st{};
    if (::lstat(b.booted_marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return std::string();
    return "systemd is not running here (no " + b.booted_marker + "), so no job can be loaded";
}

std::string describe(const std::vector<std::string> &argv) { return join_tokens(" ", argv); }

// Runs argv; "" when it exits 0, else why not.
std::string call(const backend &b, const std::vector<std::string> &argv, outcome *got = nullptr)
{
    const outcome o = b.run(argv);
    if (got)
        *got = o;
    if (o.status == 0)
        return std::string();
    if (o.status < 0)
        return "cannot run " + describe(argv) + (o.output.empty() ? "" : ": " + o.output);
    return describe(argv) + " failed with exit status " + std::to_string(o.status);
}

// systemctl of `user`'s own manager.
std::vector<std::string> user_manager(const backend &b, const std::string &user)
{
    return {b.systemctl, "--user", "--machine=" + user + "@.host"};
}

std::string systemctl_user(const backend &b, const std::string &user, std::vector<std::string> words,
                           outcome *got = nullptr)
{
    std::vector<std::string> argv = user_manager(b, user);
    argv.insert(argv.end(), words.begin(), words.end());
    return call(b, argv, got);
}

// What systemd says of a unit that did not start (its state, the result and
// the main program's exit status: 203 is a program that could not be run),
// for the failure's log line.
std::string unit_account(const backend &b, std::vector<std::string> manager, const std::string &unit)
{
    manager.insert(manager.end(), {"show", "-p", "ActiveState", "-p", "SubState", "-p", "Result", "-p",
                                   "ExecMainStatus", unit});
    outcome o;
    if (!call(b, manager, &o).empty())
        return std::string();
    std::vector<std::string> fields;
    get_tokens(&fields, o.output, "\r\n");
    return fields.empty() ? std::string() : "; systemd says " + join_tokens(", ", fields);
}

// What systemd takes away from the remote-access half's root daemons (the
// service and the restart helper): the system read-only but for the
// folders they write (the installation, the runtime and launchd folders,
// the system store, /tmp's sockets, the units a pushed upgrade writes),
// homes read-only, no privilege gained by exec, no kernel tuning, modules,
// log, clock or cgroups, no new namespaces, and only the capabilities they
// use (files of other users, signals to their processes, running a
// program as the console user). A private /tmp would hide the sockets and
// the hand-off files other users' programs meet there.
constexpr char system_sandbox[] =
    "NoNewPrivileges=yes\n"
    "ProtectSystem=strict\n"
    "ReadWritePaths=-/Applications -/Library -/etc/tevrin /tmp /var/tmp -/usr/local/lib/systemd -/etc/systemd\n"
    "ProtectHome=read-only\n"
    "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectControlGroups=yes\n"
    "ProtectClock=yes\nRestrictNamespaces=yes\nRestrictSUIDSGID=yes\nLockPersonality=yes\nRestrictRealtime=yes\n"
    "SystemCallArchitectures=native\n"
    "CapabilityBoundingSet=CAP_CHOWN CAP_DAC_OVERRIDE CAP_DAC_READ_SEARCH CAP_FOWNER CAP_FSETID CAP_KILL CAP_SETUID "
    "CAP_SETGID CAP_AUDIT_WRITE\n";

std::string escape_path(const std::string &path)
{
    std::string out;
    for (char c : path) {
        if (c == '%')
            out += "%%";
        else if (c == '\n')
            out += ' ';
        else
            out += c;
    }
    return out;
}

bool exists(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string write_unit(const std::string &dir, const unit_file &unit)
{
    // The vendor folders may not exist yet; those made here are 0755
    // whatever the installer's umask, as every user's manager reads them.
    std::vector<std::string> made;
    try {
        mirn::create_directory_tree(dir, 0, &made);
    } catch (const std::exception &) {
        return dir + ": " + std::strerror(errno);
    }
    for (const std::string &d : made)
        ::chmod(d.c_str(), 0755);
    uint32_t r[2] = {0, 0};
    if (::getrandom(r, sizeof r, 0) != ssize_t(sizeof r))
        return std::string("getrandom: ") + std::strerror(errno);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".%08x%08x.tmp", r[0], r[1]);
    const std::string temp = dir + "/." + unit.name + suffix;
    const std::string path = dir + "/" + unit.name;
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return temp + ": " + std::strerror(errno);
    bool ok = mirn::write_whole(fd, unit.text) && ::fchmod(fd, 0644) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        const std::string why = path + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return why;
    }
    return std::string();
}

// The units of `label` found in `dir`, service first.
std::vector<std::string> units_of(const std::string &dir, const std::string &label)
{
    std::vector<std::string> out;
    for (const char *suffix : {".service", ".path"})
        if (exists(dir + "/" + label + suffix))
            out.push_back(label + suffix);
    return out;
}

std::string remove_units(const std::string &dir, const std::vector<std::string> &units)
{
    for (const std::string &u : units)
        if (::unlink((dir + "/" + u).c_str()) != 0 && errno != ENOENT)
            return dir + "/" + u + ": " + std::strerror(errno);
    return std::string();
}

// The header every unit this layer writes begins with.
constexpr char made_header[] = "# Made from ";

// Whether `path` is a unit file this layer wrote: a plain file (no link)
// that begins with its header.
bool made_here(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st{};
    char head[sizeof made_header - 1] = {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                      ::read(fd, head, sizeof head) == ssize_t(sizeof head) &&
                      std::memcmp(head, made_header, sizeof head) == 0;
    ::close(fd);
    return ours;
}

// The job's units an earlier version of this layer wrote into the
// administrator's folder: those go. Anything else of their names, and every
// drop-in folder, is the administrator's and stays, named in the log once
// per load.
std::vector<std::string> earlier_units(const std::string &folder, const std::vector<std::string> &names, const char *tag)
{
    std::vector<std::string> out;
    for (const std::string &name : names) {
        const std::string path = folder + "/" + name;
        if (exists(path)) {
            if (made_here(path))
                out.push_back(name);
            else
                mirn::fmt_dbg(tag).fmt_verbose("%1% is the administrator's (a mask or a unit of its own): left as it is",
                                               path);
        }
        if (exists(path + ".d"))
            mirn::fmt_dbg(tag).fmt_verbose("%1%.d holds the administrator's drop-ins: they apply, left as they are", path);
    }
    return out;
}

// Disables (through `manager`) and deletes the earlier units found in
// `folder`; "" when done, else why not.
std::string retire_earlier_units(const backend &b, std::vector<std::string> manager, const std::string &folder,
                                 const std::vector<std::string> &earlier)
{
    if (earlier.empty())
        return std::string();
    manager.push_back("disable");
    manager.insert(manager.end(), earlier.begin(), earlier.end());
    call(b, manager);
    if (const std::string why = remove_units(folder, earlier); !why.empty())
        return "cannot delete the earlier unit " + why;
    return std::string();
}

// Whether the load about to write `entry` is the first of that form of the
// job in `folder`: no unit of it there yet, or one whose entry was
// another (a path unit that is now gone, or new).
bool first_load(const std::string &folder, const std::string &label, const std::string &entry)
{
    const std::vector<std::string> before = units_of(folder, label);
    std::string was;
    for (const std::string &u : before)
        if (u == label + ".path" || was.empty())
            was = u;
    return was != entry;
}

// The names of the job's units in both scopes' forms.
std::vector<std::string> unit_names(const std::string &label)
{
    return {label + ".service", label + ".path"};
}

// systemctl's word for a unit's enablement ("enabled", "disabled",
// "masked", ...) through `manager`; "" when it gives none.
std::string enablement(const backend &b, std::vector<std::string> manager, const std::string &unit)
{
    manager.insert(manager.end(), {"is-enabled", unit});
    outcome o;
    call(b, manager, &o);
    std::vector<std::string> lines;
    get_tokens(&lines, o.output, "\r\n");
    std::string word = lines.empty() ? std::string() : lines.front();
    trim(&word);
    return word;
}

bool masked(const std::string &word) { return word == "masked" || word == "masked-runtime"; }
bool enabled(const std::string &word) { return word == "enabled" || word == "enabled-runtime"; }

// "" when Debian's policy lets a package `action` the unit now, else why
// not: policy-rc.d's 101 forbids it, as deb-systemd-invoke reads it; no
// policy-rc.d, or any other answer, allows it.
std::string policy_forbids(const backend &b, const std::string &unit, const std::string &action)
{
    if (b.policy_rc_d.empty() || ::access(b.policy_rc_d.c_str(), X_OK) != 0)
        return std::string();
    if (b.run({b.policy_rc_d, unit, action}).status != 101)
        return std::string();
    return b.policy_rc_d + " forbids " + action + " of " + unit + " (101): not started";
}

// The job of the list at `path`, or why it cannot be read.
std::string read_job(const std::string &path, job_file &job)
{
    std::string error;
    job = read_job_file(path, error);
    if (!error.empty())
        return "cannot read the job " + path + ": " + error;
    if (!plain(job.label))
        return "the job's label is not a plain name: " + path;
    return std::string();
}

outcome run_program(const std::vector<std::string> &argv)
{
    outcome o;
    if (::access(argv.at(0).c_str(), X_OK) != 0) {
        o.output = argv[0] + ": " + std::strerror(errno);
        return o;
    }
    try {
        mirn::process p(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()));
        while (p.read(&mirn::process::string_reader, &o.output, run_limit_s)) {
        }
        long long code = -1;
        if (!p.wait(run_limit_s, &code)) {
            p.kill(-1);
            o.output = "no end within " + std::to_string(run_limit_s) + " s";
            return o;
        }
        o.status = code < 0 ? 128 - int(code) : int(code);
    } catch (const std::exception &e) {
        o.status = -1;
        o.output = e.what();
    }
    return o;
}

// One of sd_login's string answers, freed; "" when it has none.
std::string sd_text(int (*get)(const char *, char **), const char *session)
{
    char *value = nullptr;
    const int r = get(session, &value);
    std::string out = r >= 0 && value ? value : "";
    std::free(value);
    return out;
}

// The session's leader from logind's bus object (this libsystemd has no
// sd_login call for it); 0 when it cannot be told.
pid_t session_leader(sd_bus *bus, const char *id)
{
    if (!bus)
        return 0;
    char *path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/login1/session", id, &path) < 0)
        return 0;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    uint32_t leader = 0;
    const int r = sd_bus_get_property_trivial(bus, "org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                                              "Leader", &error, 'u', &leader);
    sd_bus_error_free(&error);
    std::free(path);
    return r < 0 ? 0 : pid_t(leader);
}

std::vector<login_record> logind_sessions()
{
    std::vector<login_record> out;
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        bus = nullptr;
    char **ids = nullptr;
    const int n = sd_get_sessions(&ids);
    for (int i = 0; i < n && ids; ++i) {
        login_record rec;
        rec.session = ids[i];
        uid_t uid = 0;
        if (sd_session_get_uid(ids[i], &uid) < 0)
            continue;
        rec.uid = uid;
        rec.seat = sd_text(&sd_session_get_seat, ids[i]);
        rec.type = sd_text(&sd_session_get_type, ids[i]);
        rec.klass = sd_text(&sd_session_get_class, ids[i]);
        rec.state = sd_text(&sd_session_get_state, ids[i]);
        rec.display = sd_text(&sd_session_get_display, ids[i]);
        rec.leader = session_leader(bus, ids[i]);
        passwd entry{};
        passwd *found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
            rec.user = found->pw_name;
        out.push_back(rec);
    }
    for (int i = 0; i < n && ids; ++i)
        std::free(ids[i]);
    std::free(ids);
    sd_bus_flush_close_unref(bus);
    return out;
}

} // namespace

std::string exec_line(const std::vector<std::string> &argv)
{
    std::string out;
    for (const std::string &word : argv) {
        if (!out.empty())
            out += ' ';
        out += '"';
        for (unsigned char c : word) {
            switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '%': out += "%%"; break;
            case '$': out += "$$"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += char(c);
                }
            }
        }
        out += '"';
    }
    return out;
}

std::string entry_unit(const job_file &job)
{
    if (!job.watch_paths.empty())
        return job.label + ".path";
    if (job.run_at_load || job.keep_alive)
        return job.label + ".service";
    return std::string();
}

std::vector<unit_file> job_units(const job_file &job, scope where, const std::string &source)
{
    const std::string target = where == scope::system ? "multi-user.target" : "default.target";
    const std::string head = made_header + escape_path(source) + "; rewritten on each load.\n";
    std::string service = head + "[Unit]\nDescription=" + job.label + "\n";
    if (where == scope::system)
        service += "After=network.target\n";
    // A job kept alive is never given up on, however often it ends, as
    // launchd keeps restarting it; an agent that cannot run in its login
    // (no display) is retried at launchd's own throttle, not at once.
    service += "StartLimitIntervalSec=0\n";
    // A "Program" other than the vector's first word is what runs, with
    // that word as its argv[0] (systemd's "@" form).
    const bool own_argv0 = !job.program.empty() && job.program != job.arguments.at(0);
    // "exec": a start succeeds only once the program runs, so a missing or
    // unrunnable program is the start's failure, not a silent restart loop.
    service += "\n[Service]\nType=exec\nExecStart=" + std::string(own_argv0 ? "@" + exec_line({job.program}) + " " : "") +
               exec_line(job.arguments) + "\n";
    if (where == scope::system)
        service += system_sandbox;
    if (!job.keep_alive)
        service += "Restart=no\n";
    else
        service += where == scope::system ? "Restart=always\nRestartSec=2\n" : "Restart=always\nRestartSec=10\n";
    if (entry_unit(job) == job.label + ".service")
        service += "\n[Install]\nWantedBy=" + target + "\n";
    std::vector<unit_file> out = {{job.label + ".service", service}};
    if (!job.watch_paths.empty()) {
        std::string path = head + "[Unit]\nDescription=" + job.label + " (watched paths)\n\n[Path]\n";
        for (const std::string &p : job.watch_paths)
            path += "PathModified=" + escape_path(p) + "\n";
        path += "Unit=" + job.label + ".service\n\n[Install]\nWantedBy=" + target + "\n";
        out.push_back({job.label + ".path", path});
    }
    return out;
}

std::map<uint32_t, std::string> graphical_logins(const std::vector<login_record> &records)
{
    std::map<uint32_t, std::string> out;
    for (const login_record &r : records) {
        const bool graphical = r.type == "x11" || r.type == "wayland" || r.type == "mir";
        if (!graphical || r.seat != "seat0" || r.klass != "user" || r.state == "closing" || r.leader <= 0 ||
            r.user.empty())
            continue;
        out[uint32_t(r.leader)] = r.user;
    }
    return out;
}

backend default_backend()
{
    backend b;
    b.run = &run_program;
    b.sessions = &logind_sessions;
    return b;
}

backend set_backend(backend b)
{
    std::lock_guard l(g_mutex);
    backend was = g_backend;
    g_backend = std::move(b);
    g_forced = true;
    return was;
}

void reset_backend()
{
    std::lock_guard l(g_mutex);
    g_backend = default_backend();
    g_forced = false;
}

bool in_use()
{
    {
        std::lock_guard l(g_mutex);
        if (g_forced)
            return true;
    }
    return mirn::system_root().empty();
}

std::vector<login_record> sessions()
{
    return current().sessions();
}

namespace {

// Writes a job's units into `folder`. A unit left there from an earlier
// form of the job (a path unit it no longer has) is disabled with
// `disable` and removed first, so that it cannot keep starting the job.
// "" on success, else why a unit could not be written.
std::string replace_units(const backend &b, const std::string &folder, const std::string &label,
                          const std::vector<unit_file> &units, const std::vector<std::string> &disable)
{
    for (const std::string &old : units_of(folder, label)) {
        bool kept = false;
        for (const unit_file &u : units)
            kept = kept || u.name == old;
        if (!kept) {
            std::vector<std::string> argv = {b.systemctl};
            argv.insert(argv.end(), disable.begin(), disable.end());
            argv.push_back(old);
            call(b, argv);
            remove_units(folder, {old});
        }
    }
    for (const unit_file &u : units)
        if (const std::string why = write_unit(folder, u); !why.empty())
            return "cannot write the unit " + why;
    return std::string();
}

} // namespace

std::string load_daemon(const std::string &plist_path)
{
    static const char tag[] = "systemd_load_daemon";
    const backend b = current();
    if (const std::string why = not_booted(b); !why.empty())
        return failed(tag, why);
    job_file job;
    if (const std::string why = read_job(plist_path, job); !why.empty())
        return failed(tag, why);
    const std::vector<unit_file> units = job_units(job, scope::system, plist_path);
    const std::string entry = entry_unit(job);
    const bool first = first_load(b.system_units, job.label, entry);
    const std::vector<std::string> earlier = earlier_units(b.admin_system_units, unit_names(job.label), tag);
    // An earlier version's enablement carries over to the units that
    // replace its own.
    const bool was_enabled = !earlier.empty() && !entry.empty() && enabled(enablement(b, {b.systemctl}, entry));
    if (const std::string why = retire_earlier_units(b, {b.systemctl}, b.admin_system_units, earlier); !why.empty())
        return failed(tag, why);
    if (const std::string why = replace_units(b, b.system_units, job.label, units, {"disable", "--now"});
        !why.empty())
        return failed(tag, why);
    if (const std::string why = call(b, {b.systemctl, "daemon-reload"}); !why.empty())
        return failed(tag, why);
    if (entry.empty())
        return std::string();
    const std::string state = enablement(b, {b.systemctl}, entry);
    if (masked(state)) {
        mirn::fmt_dbg(tag).fmt_verbose("%1% is masked: neither enabled nor started", entry);
        return std::string();
    }
    if ((first && earlier.empty()) || was_enabled) {
        if (const std::string why = call(b, {b.systemctl, "enable", entry}); !why.empty())
            return failed(tag, why);
    } else if (!enabled(state)) {
        mirn::fmt_dbg(tag).fmt_verbose("%1% is %2%: left so, and not started", entry, state.empty() ? "not enabled" : state);
        return std::string();
    }
    if (const std::string why = policy_forbids(b, entry, "restart"); !why.empty()) {
        mirn::fmt_dbg(tag).fmt_verbose("%1%", why);
        return std::string();
    }
    if (const std::string why = call(b, {b.systemctl, "restart", entry}); !why.empty())
        return failed(tag, why + unit_account(b, {b.systemctl}, entry));
    mirn::fmt_dbg(tag).fmt_verbose("%1% enabled and started", entry);
    return std::string();
}

std::string unload_daemon(const std::string &label)
{
    static const char tag[] = "systemd_unload_daemon";
    if (!plain(label))
        return failed(tag, "the label is not a plain name");
    const backend b = current();
    const std::vector<std::string> units = units_of(b.system_units, label);
    const std::vector<std::string> legacy = earlier_units(b.admin_system_units, unit_names(label), tag);
    std::vector<std::string> all = units;
    all.insert(all.end(), legacy.begin(), legacy.end());
    if (all.empty())
        return std::string();
    if (const std::string why = not_booted(b); !why.empty())
        return failed(tag, why);
    // The path unit first, so it cannot start the service again.
    std::vector<std::string> argv = {b.systemctl, "disable", "--now"};
    argv.insert(argv.end(), all.rbegin(), all.rend());
    const std::string stopped = call(b, argv);
    // A unit that had failed stays listed until told; a removal leaves none.
    // Only a failed one is told, since systemd unloads a clean one at once.
    for (const std::string &u : all)
        if (call(b, {b.systemctl, "is-failed", "--quiet", u}).empty())
            call(b, {b.systemctl, "reset-failed", u});
    if (const std::string why = remove_units(b.system_units, units); !why.empty())
        return failed(tag, "cannot delete the unit " + why);
    if (const std::string why = remove_units(b.admin_system_units, legacy); !why.empty())
        return failed(tag, "cannot delete the earlier unit " + why);
    const std::string reloaded = call(b, {b.systemctl, "daemon-reload"});
    if (!stopped.empty())
        return failed(tag, stopped);
    if (!reloaded.empty())
        return failed(tag, reloaded);
    return std::string();
}

std::string install_agent(const std::string &plist_path)
{
    static const char tag[] = "systemd_install_agent";
    const backend b = current();
    if (const std::string why = not_booted(b); !why.empty())
        return failed(tag, why);
    job_file job;
    if (const std::string why = read_job(plist_path, job); !why.empty())
        return failed(tag, why);
    const std::vector<unit_file> units = job_units(job, scope::user, plist_path);
    const std::string entry = entry_unit(job);
    const bool first = first_load(b.user_units, job.label, entry);
    const std::vector<std::string> earlier = earlier_units(b.admin_user_units, unit_names(job.label), tag);
    const bool was_enabled =
        !earlier.empty() && !entry.empty() && enabled(enablement(b, {b.systemctl, "--global"}, entry));
    if (const std::string why = retire_earlier_units(b, {b.systemctl, "--global"}, b.admin_user_units, earlier);
        !why.empty())
        return failed(tag, why);
    if (const std::string why = replace_units(b, b.user_units, job.label, units, {"--global", "disable"});
        !why.empty())
        return failed(tag, why);
    if (entry.empty())
        return std::string();
    const std::string state = enablement(b, {b.systemctl, "--global"}, entry);
    if (masked(state)) {
        mirn::fmt_dbg(tag).fmt_verbose("%1% is masked for every user: not enabled", entry);
        return std::string();
    }
    if ((first && earlier.empty()) || was_enabled) {
        if (const std::string why = call(b, {b.systemctl, "--global", "enable", entry}); !why.empty())
            return failed(tag, why);
    } else if (!enabled(state)) {
        mirn::fmt_dbg(tag).fmt_verbose("%1% is %2% for every user: left so", entry, state.empty() ? "not enabled" : state);
    }
    return std::string();
}

std::string start_agent(const std::string &user, const std::string &label, bool start)
{
    static const char tag[] = "systemd_start_agent";
    if (!plain(label) || !plain(user))
        return failed(tag, "the label or the user is not a plain name");
    const backend b = current();
    if (const std::string why = not_booted(b); !why.empty())
        return failed(tag, why);
    if (start) {
        job_file job;
        const std::string plist = mirn::system_path("/Library/LaunchAgents/" + label + ".plist");
        if (const std::string why = read_job(plist, job); !why.empty())
            return failed(tag, why);
        const std::string entry = entry_unit(job);
        if (entry.empty())
            return std::string();
        // The manager reads the unit files again so it sees this version.
        if (const std::string why = systemctl_user(b, user, {"daemon-reload"}); !why.empty())
            return failed(tag, why);
        // What the administrator (or the user) switched off stays off.
        if (const std::string state = enablement(b, user_manager(b, user), entry); !enabled(state)) {
            mirn::fmt_dbg(tag).fmt_verbose("%1% is %2% for %3%: not started", entry,
                                           state.empty() ? "not enabled" : state, user);
            return std::string();
        }
        if (const std::string why = systemctl_user(b, user, {"start", entry}); !why.empty())
            return failed(tag, why + unit_account(b, user_manager(b, user), entry));
        return std::string();
    }
    std::vector<std::string> units = units_of(b.user_units, label);
    if (units.empty())
        return std::string();
    std::vector<std::string> words = {"stop"};
    words.insert(words.end(), units.rbegin(), units.rend());
    if (const std::string why = systemctl_user(b, user, words); !why.empty())
        return failed(tag, why);
    return std::string();
}

std::string remove_agent(const std::string &label)
{
    static const char tag[] = "systemd_remove_agent";
    if (!plain(label))
        return failed(tag, "the label is not a plain name");
    const backend b = current();
    const std::vector<std::string> ours = units_of(b.user_units, label);
    const std::vector<std::string> legacy = earlier_units(b.admin_user_units, unit_names(label), tag);
    std::vector<std::string> units = ours;
    units.insert(units.end(), legacy.begin(), legacy.end());
    if (units.empty())
        return std::string();
    if (const std::string why = not_booted(b); !why.empty())
        return failed(tag, why);
    std::string first_failure;
    // Every logged-in user's manager may run it, graphical login or not.
    std::set<std::string> users;
    for (const login_record &r : b.sessions())
        if (plain(r.user) && r.state != "closing")
            users.insert(r.user);
    for (const std::string &user : users) {
        std::vector<std::string> words = {"stop"};
        words.insert(words.end(), units.rbegin(), units.rend());
        const std::string why = systemctl_user(b, user, words);
        if (!why.empty() && first_failure.empty())
            first_failure = why;
        for (const std::string &u : units)
            if (systemctl_user(b, user, {"is-failed", "--quiet", u}).empty())
                systemctl_user(b, user, {"reset-failed", u});
    }
    std::vector<std::string> argv = {b.systemctl, "--global", "disable"};
    argv.insert(argv.end(), units.rbegin(), units.rend());
    if (const std::string why = call(b, argv); !why.empty() && first_failure.empty())
        first_failure = why;
    if (const std::string why = remove_units(b.user_units, ours); !why.empty())
        return failed(tag, "cannot delete the unit " + why);
    if (const std::string why = remove_units(b.admin_user_units, legacy); !why.empty())
        return failed(tag, "cannot delete the earlier unit " + why);
    for (const std::string &user : users)
        systemctl_user(b, user, {"daemon-reload"});
    if (!first_failure.empty())
        return failed(tag, first_failure);
    return std::string();
}

std::string submit(const std::string &label, const std::string &plist)
{
    static const char tag[] = "systemd_submit";
    if (!plain(label))
        return failed(tag, "The label is not valid.");
    const backend b = current();
    if (const std::string why = not_booted(b); !why.empty())
        return failed(tag, why);
    std::string error;
    const job_file job = parse_job_file(plist, error);
    if (!error.empty())
        return failed(tag, "the job cannot be read: " + error);
    // systemd-run has no separate argv[0]: the executable runs with the
    // rest of the vector.
    std::vector<std::string> argv = {b.systemd_run, "--unit=" + label, "--collect", "--quiet",
                                     "--service-type=exec", "--"};
    argv.push_back(job.executable());
    argv.insert(argv.end(), job.arguments.begin() + 1, job.arguments.end());
    if (const std::string why = call(b, argv); !why.empty())
        return failed(tag, why);
    return std::string();
}

std::string stop(const std::string &label)
{
    static const char tag[] = "systemd_stop";
    if (!plain(label))
        return failed(tag, "The label is not valid.");
    const backend b = current();
    if (const std::string why = not_booted(b); !why.empty())
        return failed(tag, why);
    return call(b, {b.systemctl, "stop", label + ".service"});
}

std::string state(const std::string &label)
{
    if (!plain(label))
        return "invalid";
    const backend b = current();
    outcome o;
    call(b, {b.systemctl, "is-active", label + ".service"}, &o);
    trim(&o.output);
    return o.output.empty() ? "unknown" : o.output;
}

} // namespace platform::launchd::systemd
