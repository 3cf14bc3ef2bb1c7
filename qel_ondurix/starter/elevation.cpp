#include "elevation.h"

#include <sys/stat.h>

#include <systemd/sd-bus.h>

#include <cstring>

#include <sys/wait.h>

namespace qel_starter {

namespace {

bool starts_with(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// sudo → env → NAME=VALUE... → program → words
std::vector<std::string> through_env(const request &r, const machine &m)
{
    std::vector<std::string> argv{m.env, "--"};
    argv.insert(argv.end(), m.carried.begin(), m.carried.end());
    argv.push_back(r.program);
    argv.insert(argv.end(), r.words.begin(), r.words.end());
    return argv;
}

} // namespace

bool parse(const std::vector<std::string> &args, request &out, std::string &why)
{
    out = request();
    std::size_t at = 0;
    for (; at < args.size(); ++at) {
        // "--at=" carries a notice of the caller's, which the starter does
        // not show: its password prompt says what it asks for itself.
        if (starts_with(args[at], "--ac="))
            out.product = args[at].substr(5);
        else if (!starts_with(args[at], "--at="))
            break;
    }
    if (at >= args.size()) {
        why = "no program given";
        return false;
    }
    out.program = args[at];
    if (out.program.empty() || out.program[0] != '/') {
        why = "the program must be an absolute path: " + out.program;
        return false;
    }
    if (out.program.find('=') != std::string::npos) {
        why = "the program's path must not hold \"=\": " + out.program;
        return false;
    }
    out.words.assign(args.begin() + long(at) + 1, args.end());
    return true;
}

plan choose(const request &r, const machine &m)
{
    plan p;
    if (m.root) {
        p.how = road::direct;
        p.argv.push_back(r.program);
        p.argv.insert(p.argv.end(), r.words.begin(), r.words.end());
    } else if (m.polkit && !m.pkexec.empty()) {
        p.how = road::pkexec;
        p.argv = {m.pkexec, r.program};
        p.argv.insert(p.argv.end(), r.words.begin(), r.words.end());
    } else if (!m.sudo.empty()) {
        p.how = road::sudo;
        p.argv = {m.sudo, "-A", "--"};
        const std::vector<std::string> rest = through_env(r, m);
        p.argv.insert(p.argv.end(), rest.begin(), rest.end());
        p.extra_env = {"SUDO_ASKPASS=" + m.self, std::string(askpass_marker) + "=1"};
    }
    return p;
}

outcome judge(road how, int wait_status)
{
    const char *tool = how == road::pkexec ? "pkexec" : how == road::sudo ? "sudo" : "the program";
    outcome o;
    if (WIFSIGNALED(wait_status)) {
        o.refusal = std::string(tool) + " ended by signal " + std::to_string(WTERMSIG(wait_status));
        return o;
    }
    const int code = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 1;
    const bool refused = (how == road::pkexec && (code == 126 || code == 127)) || (how == road::sudo && code == 1);
    if (!refused) {
        o.status = code;
        return o;
    }
    o.refusal = std::string(tool) + " ended with status " + std::to_string(code) +
                (how == road::pkexec && code == 126 ? " (the prompt was dismissed)"
                 : how == road::pkexec          ? " (not authorized, or authentication failed)"
                                                : " (a wrong or no password, or this user may not run it)");
    return o;
}

namespace {

bool only_of(const std::string &value, const char *allowed)
{
    return !value.empty() && value.find_first_not_of(allowed) == std::string::npos;
}

const char k_alnum[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

bool display_form(const std::string &v)
{
    return only_of(v, (std::string(k_alnum) + "._:/-").c_str()) && v.find("..") == std::string::npos;
}

// The cookie file of the user's display: an absolute path of printable
// characters naming a plain file of the caller's own, not through a link.
// Root's program reads it: any other file would hand root's display rights
// to whoever chose it, or show root what the caller may not read.
bool cookie_file(const std::string &v, uid_t caller)
{
    if (v.empty() || v[0] != '/')
        return false;
    for (const char c : v)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
    struct stat st;
    return ::lstat(v.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == caller;
}

// A locale name never holds "/": glibc would read it as a path of locale
// files.
bool locale_form(const std::string &v)
{
    return only_of(v, (std::string(k_alnum) + "_.@-").c_str());
}

// A platform plug-in's bare name; Qt's "name:options" form could point the
// plug-in at files of the caller's.
bool platform_form(const std::string &v)
{
    return only_of(v, "abcdefghijklmnopqrstuvwxyz");
}

struct carried_name {
    const char *name;
    bool (*valid)(const std::string &, uid_t caller);
};

const carried_name k_carried[] = {
    {"DISPLAY", [](const std::string &v, uid_t) { return display_form(v); }},
    {"XAUTHORITY", &cookie_file},
    {"LANG", [](const std::string &v, uid_t) { return locale_form(v); }},
    {"QT_QPA_PLATFORM", [](const std::string &v, uid_t) { return platform_form(v); }},
};

} // namespace

std::vector<std::string> carried_environment(char *const *environment, uid_t caller)
{
    std::vector<std::string> out;
    for (const carried_name &c : k_carried) {
        const std::size_t length = std::strlen(c.name);
        for (char *const *e = environment; e && *e; ++e) {
            if (std::strncmp(*e, c.name, length) != 0 || (*e)[length] != '=')
                continue;
            if (c.valid(*e + length + 1, caller))
                out.push_back(*e);
            break;
        }
    }
    return out;
}

bool polkit_answers()
{
    sd_bus *bus = nullptr;
    if (sd_bus_open_system(&bus) < 0)
        return false;
    sd_bus_message *call = nullptr;
    sd_bus_message *reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    bool answered = false;
    if (sd_bus_message_new_method_call(bus, &call, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                                       "org.freedesktop.DBus.Properties", "Get") >= 0 &&
        sd_bus_message_append(call, "ss", "org.freedesktop.PolicyKit1.Authority", "BackendName") >= 0)
        answered = sd_bus_call(bus, call, 3 * 1000 * 1000ULL, &error, &reply) >= 0;
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_flush_close_unref(bus);
    return answered;
}

} // namespace qel_starter
