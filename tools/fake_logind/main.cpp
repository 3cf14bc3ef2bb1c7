// Stand-in for systemd-logind on a private bus: owns org.freedesktop.login1
// on the bus DBUS_SYSTEM_BUS_ADDRESS names (with --impostor it does not ask
// for the name), prints "ready", then acts on one line of standard input at
// a time and prints "sent <line>" once it has:
//   sleep              emits Manager.PrepareForSleep(true)
//   wake               emits Manager.PrepareForSleep(false)
//   shutdown           emits Manager.PrepareForShutdown(true)
//   session <id> <uid> [<class>]
//                      adds a session of <uid> on seat0 (its Class "user"
//                      unless given: "greeter", "lock-screen") and makes it
//                      the seat's active one (PropertiesChanged of the seat)
//   activate <id>      makes a known session the seat's active one again
//   gone <id>          the session ends (no longer on the bus)
//   locked <id> <0|1>  sets the session's LockedHint
//   refuse-lock <0|1>  whether LockSession answers AccessDenied
// The objects it serves:
//   /org/freedesktop/login1              Manager: Inhibit, LockSession,
//                                        ListSessions, GetSession
//   /org/freedesktop/login1/seat/seat0   Seat: ActiveSession
//   /org/freedesktop/login1/session/<id> Session: Id, User, Seat, Class,
//                                        Active, LockedHint
// What callers do is printed as it happens:
//   "inhibit <n> <what> <who> <why> <mode>" an Inhibit handed out lock n (a
//                                          pipe whose other end it keeps)
//   "released <n>"                         every copy of lock n was closed
//   "lock <id>"                            a LockSession that locked (the
//                                          session's LockedHint turns true)
//   "lock-refused <id>"                    one that was refused or named no
//                                          session
// Ends at the end of its input.
#include <systemd/sd-bus.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char *const k_service = "org.freedesktop.login1";
const char *const k_root = "/org/freedesktop/login1";
const char *const k_manager = "org.freedesktop.login1.Manager";
const char *const k_seat_path = "/org/freedesktop/login1/seat/seat0";

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct session {
    std::string id;
    uint32_t uid = 0;
    std::string cls = "user";
    bool locked = false;
    std::string path;
    sd_bus_slot *slot = nullptr;
};

struct state {
    sd_bus *bus = nullptr;
    std::map<std::string, std::unique_ptr<session>> sessions;
    std::string active; // the id of seat0's active session, "" for none
    bool refuse_lock = false;
    int next_lock = 1;
    std::map<int, int> locks; // read end -> lock number
};

state g;

std::string session_path(const std::string &id)
{
    return std::string(k_root) + "/session/" + id;
}

int get_id(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata, sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", static_cast<session *>(userdata)->id.c_str());
}

int get_user(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
             sd_bus_error *)
{
    const session *s = static_cast<session *>(userdata);
    const std::string path = std::string(k_root) + "/user/_" + std::to_string(s->uid);
    return sd_bus_message_append(reply, "(uo)", s->uid, path.c_str());
}

int get_seat(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "(so)", "seat0", k_seat_path);
}

int get_class(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
              sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", static_cast<session *>(userdata)->cls.c_str());
}

int get_active(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
               sd_bus_error *)
{
    return sd_bus_message_append(reply, "b", int(static_cast<session *>(userdata)->id == g.active));
}

int get_locked(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *userdata,
               sd_bus_error *)
{
    return sd_bus_message_append(reply, "b", int(static_cast<session *>(userdata)->locked));
}

const sd_bus_vtable k_session_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Id", "s", get_id, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("User", "(uo)", get_user, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Seat", "(so)", get_seat, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Class", "s", get_class, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Active", "b", get_active, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_PROPERTY("LockedHint", "b", get_locked, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

int get_active_session(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *,
                       sd_bus_error *)
{
    const std::string path = g.active.empty() ? std::string("/") : session_path(g.active);
    return sd_bus_message_append(reply, "(so)", g.active.c_str(), path.c_str());
}

const sd_bus_vtable k_seat_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("ActiveSession", "(so)", get_active_session, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

int inhibit(sd_bus_message *m, void *, sd_bus_error *error)
{
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0)
        return r;
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0)
        return sd_bus_error_set_errno(error, errno);
    const int n = g.next_lock++;
    g.locks[p[0]] = n;
    r = sd_bus_reply_method_return(m, "h", p[1]);
    // The caller holds the only write end from now on.
    ::close(p[1]);
    std::ostringstream line;
    line << "inhibit " << n << " " << what << " " << who << " " << why << " " << mode;
    say(line.str());
    return r;
}

int lock_session(sd_bus_message *m, void *, sd_bus_error *error)
{
    const char *id = nullptr;
    const int r = sd_bus_message_read(m, "s", &id);
    if (r < 0)
        return r;
    auto it = g.sessions.find(id);
    if (it == g.sessions.end()) {
        say(std::string("lock-refused ") + id);
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", id);
    }
    if (g.refuse_lock) {
        say(std::string("lock-refused ") + id);
        return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, "Access denied");
    }
    // The screen locker's answer, which real logind reflects in the hint.
    it->second->locked = true;
    sd_bus_emit_properties_changed(g.bus, it->second->path.c_str(), "org.freedesktop.login1.Session", "LockedHint",
                                   nullptr);
    say(std::string("lock ") + id);
    return sd_bus_reply_method_return(m, "");
}

int list_sessions(sd_bus_message *m, void *, sd_bus_error *)
{
    sd_bus_message *reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'a', "(susso)");
    for (const auto &[id, s] : g.sessions) {
        if (r < 0)
            break;
        const std::string user = "user" + std::to_string(s->uid);
        r = sd_bus_message_append(reply, "(susso)", id.c_str(), s->uid, user.c_str(), "seat0", s->path.c_str());
    }
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int get_session(sd_bus_message *m, void *, sd_bus_error *error)
{
    const char *id = nullptr;
    const int r = sd_bus_message_read(m, "s", &id);
    if (r < 0)
        return r;
    auto it = g.sessions.find(id);
    if (it == g.sessions.end())
        return sd_bus_error_setf(error, "org.freedesktop.login1.NoSuchSession", "No session '%s' known", id);
    return sd_bus_reply_method_return(m, "o", it->second->path.c_str());
}

const sd_bus_vtable k_manager_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("LockSession", "s", "", lock_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListSessions", "", "a(susso)", list_sessions, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", get_session, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_SIGNAL("PrepareForShutdown", "b", 0),
    SD_BUS_VTABLE_END};

void seat_changed()
{
    sd_bus_emit_properties_changed(g.bus, k_seat_path, "org.freedesktop.login1.Seat", "ActiveSession", nullptr);
}

// False for a line it does not know.
bool command(const std::string &line)
{
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "sleep" || word == "wake" || word == "shutdown") {
        const char *member = word == "shutdown" ? "PrepareForShutdown" : "PrepareForSleep";
        sd_bus_emit_signal(g.bus, k_root, k_manager, member, "b", int(word != "wake"));
        return true;
    }
    if (word == "session") {
        auto s = std::make_unique<session>();
        if (!(in >> s->id >> s->uid))
            return false;
        std::string cls;
        if (in >> cls)
            s->cls = cls;
        s->path = session_path(s->id);
        if (g.sessions.count(s->id))
            return false;
        sd_bus_add_object_vtable(g.bus, &s->slot, s->path.c_str(), "org.freedesktop.login1.Session",
                                 k_session_vtable, s.get());
        g.active = s->id;
        g.sessions[s->id] = std::move(s);
        seat_changed();
        return true;
    }
    if (word == "activate") {
        std::string id;
        in >> id;
        if (!g.sessions.count(id))
            return false;
        g.active = id;
        seat_changed();
        return true;
    }
    if (word == "gone") {
        std::string id;
        in >> id;
        auto it = g.sessions.find(id);
        if (it == g.sessions.end())
            return false;
        sd_bus_slot_unref(it->second->slot);
        g.sessions.erase(it);
        if (g.active == id) {
            g.active.clear();
            seat_changed();
        }
        return true;
    }
    if (word == "locked") {
        std::string id;
        int on = 0;
        in >> id >> on;
        auto it = g.sessions.find(id);
        if (it == g.sessions.end())
            return false;
        it->second->locked = on != 0;
        sd_bus_emit_properties_changed(g.bus, it->second->path.c_str(), "org.freedesktop.login1.Session",
                                       "LockedHint", nullptr);
        return true;
    }
    if (word == "refuse-lock") {
        int on = 0;
        in >> on;
        g.refuse_lock = on != 0;
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    const bool impostor = argc > 1 && std::strcmp(argv[1], "--impostor") == 0;
    if (sd_bus_open_system(&g.bus) < 0) {
        std::fprintf(stderr, "fake_logind: no bus\n");
        return 1;
    }
    if (!impostor) {
        sd_bus_add_object_vtable(g.bus, nullptr, k_root, k_manager, k_manager_vtable, nullptr);
        sd_bus_add_object_vtable(g.bus, nullptr, k_seat_path, "org.freedesktop.login1.Seat", k_seat_vtable, nullptr);
        if (sd_bus_request_name(g.bus, k_service, 0) < 0) {
            std::fprintf(stderr, "fake_logind: the name is taken\n");
            return 1;
        }
    }
    say("ready");
    std::string pending;
    bool input_open = true;
    while (input_open) {
        while (sd_bus_process(g.bus, nullptr) > 0) {
        }
        sd_bus_flush(g.bus);
        std::vector<pollfd> fds;
        fds.push_back({STDIN_FILENO, POLLIN, 0});
        fds.push_back({sd_bus_get_fd(g.bus), short(sd_bus_get_events(g.bus)), 0});
        for (const auto &[fd, n] : g.locks)
            fds.push_back({fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char byte;
            if (::read(fds[i].fd, &byte, 1) > 0)
                continue;
            say("released " + std::to_string(g.locks[fds[i].fd]));
            g.locks.erase(fds[i].fd);
            ::close(fds[i].fd);
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
                // A last line without its newline still counts.
                input_open = false;
                if (!pending.empty() && pending.back() != '\n')
                    pending += '\n';
            } else {
                pending.append(buffer, size_t(got));
            }
            size_t end;
            while ((end = pending.find('\n')) != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (command(line)) {
                    sd_bus_flush(g.bus);
                    say("sent " + line);
                }
            }
        }
    }
    sd_bus_flush_close_unref(g.bus);
    return 0;
}
