// Stand-in for the polkit authority on a private bus: owns
// org.freedesktop.PolicyKit1 on the bus DBUS_SYSTEM_BUS_ADDRESS names,
// prints "ready", then acts on one line of standard input at a time and
// prints "sent <line>" once it has:
//   answer yes|no|challenge   how CheckAuthorization answers from now on
//                             (at start: no)
// The object it serves: /org/freedesktop/PolicyKit1/Authority, interface
// org.freedesktop.PolicyKit1.Authority, with the property BackendName
// ("fake") and CheckAuthorization ((sa{sv}) subject, action id, details,
// flags, cancellation id) -> (is authorized, is challenge, details).
// Each check is printed as it happens:
//   "check <action id> <flags> <subject kind> <pid> <uid>"
// Ends at the end of its input.
#include <systemd/sd-bus.h>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>

namespace {

const char *const k_service = "org.freedesktop.PolicyKit1";
const char *const k_path = "/org/freedesktop/PolicyKit1/Authority";
const char *const k_interface = "org.freedesktop.PolicyKit1.Authority";

std::string g_answer = "no";

void say(const std::string &line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int backend_name(sd_bus *, const char *, const char *, const char *, sd_bus_message *reply, void *, sd_bus_error *)
{
    return sd_bus_message_append(reply, "s", "fake");
}

// The subject's "pid" and "uid" entries; others are skipped.
int read_subject(sd_bus_message *m, std::string &kind, unsigned long &pid, long &uid)
{
    const char *k = nullptr;
    int r = sd_bus_message_enter_container(m, 'r', "sa{sv}");
    if (r < 0 || (r = sd_bus_message_read(m, "s", &k)) < 0)
        return r;
    kind = k ? k : "";
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0)
        return r;
    while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
        const char *key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0)
            return r;
        if (std::strcmp(key, "pid") == 0) {
            uint32_t v = 0;
            r = sd_bus_message_read(m, "v", "u", &v);
            pid = v;
        } else if (std::strcmp(key, "uid") == 0) {
            int32_t v = 0;
            r = sd_bus_message_read(m, "v", "i", &v);
            uid = v;
        } else {
            r = sd_bus_message_skip(m, "v");
        }
        if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
            return r;
    }
    if (r < 0 || (r = sd_bus_message_exit_container(m)) < 0)
        return r;
    return sd_bus_message_exit_container(m);
}

int check_authorization(sd_bus_message *m, void *, sd_bus_error *)
{
    std::string kind;
    unsigned long pid = 0;
    long uid = -1;
    int r = read_subject(m, kind, pid, uid);
    const char *action = nullptr;
    if (r < 0 || (r = sd_bus_message_read(m, "s", &action)) < 0 || (r = sd_bus_message_skip(m, "a{ss}")) < 0)
        return r;
    uint32_t flags = 0;
    const char *cancel = nullptr;
    if ((r = sd_bus_message_read(m, "us", &flags, &cancel)) < 0)
        return r;
    std::ostringstream line;
    line << "check " << action << " " << flags << " " << kind << " " << pid << " " << uid;
    say(line.str());
    sd_bus_message *reply = nullptr;
    r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0)
        r = sd_bus_message_open_container(reply, 'r', "bba{ss}");
    if (r >= 0)
        r = sd_bus_message_append(reply, "bb", int(g_answer == "yes"), int(g_answer == "challenge"));
    if (r >= 0)
        r = sd_bus_message_append(reply, "a{ss}", 0);
    if (r >= 0)
        r = sd_bus_message_close_container(reply);
    if (r >= 0)
        r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

const sd_bus_vtable k_vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("BackendName", "s", backend_name, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})", check_authorization,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

bool command(const std::string &line)
{
    std::istringstream in(line);
    std::string word, value;
    in >> word >> value;
    if (word == "answer" && (value == "yes" || value == "no" || value == "challenge")) {
        g_answer = value;
        return true;
    }
    return false;
}

} // namespace

int main()
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) {
        std::fprintf(stderr, "fake_polkit: no bus\n");
        return 1;
    }
    sd_bus_add_object_vtable(bus, nullptr, k_path, k_interface, k_vtable, nullptr);
    if (sd_bus_request_name(bus, k_service, 0) < 0) {
        std::fprintf(stderr, "fake_polkit: the name is taken\n");
        return 1;
    }
    say("ready");
    std::string pending;
    bool input_open = true;
    while (input_open) {
        while (sd_bus_process(bus, nullptr) > 0) {
        }
        sd_bus_flush(bus);
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[4096];
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got <= 0) {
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
                if (command(line))
                    say("sent " + line);
            }
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
