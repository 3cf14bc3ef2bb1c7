#include "process_starter.h"

#include "monitor_state.h"

#include <qel_ondurix/shell/jox_flags.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <platform/logind/logind.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/process.h>

#include <algorithm>

#include <unistd.h>

namespace {

const mirn::fmt_dbg &starter_log()
{
    static const mirn::fmt_dbg log("proc_starter");
    return log;
}

std::string joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const auto &w : words)
        out += (out.empty() ? "" : ",") + w;
    return out;
}

} // namespace

process_starter::process_starter(const std::string &starter_name)
    : start_time(monitor_running::clock()), name(starter_name)
{}

std::string process_starter::option(const std::string &key) const
{
    auto found = options.find(key);
    return found == options.end() ? std::string() : found->second;
}

std::vector<std::string> split_command_line(const std::string &line)
{
    std::vector<std::string> words;
    mirn::parse_cmdline(line, words, true);
    for (std::size_t i = 1; i < words.size(); ++i) {
        std::string &w = words[i];
        if (std::count(w.begin(), w.end(), '\'') < 2)
            continue;
        for (int removed = 0; removed < 2; ++removed)
            w.erase(w.find('\''), 1);
    }
    return words;
}

bool process_starter::start()
{
    try {
        const std::vector<std::string> words = split_command_line(command_line);
        // The words themselves stay out of the log: the service's command
        // lines carry the session code.
        starter_log().fmt_verbose("starting: %1%, %2%", words.empty() ? std::string() : words[0],
                                  (long long)words.size());
        if (option("lock_computer") == "true") {
            if (qel_jox::flag_improve_monitor_starting.enabled()) {
                if (!at_login_window()) {
                    starter_log().fmt_verbose("desktop should be locked - possible bug");
                    return false;
                }
            } else if (qel_jox::flag_implement_lock_desktop.enabled()) {
                starter_log().fmt_verbose("locking desktop");
                lock_screen(60);
                starter_log().fmt_verbose("locked");
            }
        }
        if (words.empty())
            throw mirn::exception::function("start");
        std::vector<std::string> arguments(words.begin() + 1, words.end());
        if (!m_secrets.move(arguments))
            throw mirn::exception::function("start");
        jox_utils::process::start(words[0], arguments);
        return true;
    } catch (const mirn::exception &e) {
        starter_log().fmt_verbose("failed to start proc: %1%", e.description());
    } catch (...) {
        starter_log().fmt_verbose("failed to start proc");
    }
    m_secrets.remove();
    return false;
}

std::string tray_program_path()
{
    return jox_utils::get_path_install_exe("QelOndurixTray") + ".app/Contents/MacOS/tray";
}

void process_starter::tray(const std::vector<std::string> &arguments)
{
    static const mirn::fmt_dbg log("tray");
    std::vector<std::string> all{"tray"};
    all.insert(all.end(), arguments.begin(), arguments.end());
    log.fmt_verbose("%1%", joined(all));
    try {
        // The icon alone (no words) is started by the loop on the main
        // thread and ends with the monitor: a monitor killed outright would
        // otherwise leave it behind, and the next one would start a second.
        // A consent prompt is started on a command's thread and ends by its
        // own time-out.
        jox_utils::process::start(tray_program_path(), all, arguments.empty());
    } catch (const mirn::exception &e) {
        log.fmt_verbose("failed to start proc: %1%", e.description());
    } catch (...) {
        log.fmt_verbose("failed to start proc");
    }
}

mirn::refc_obj<process_starter> run_tray(const std::vector<std::string> &arguments)
{
    mirn::refc_obj<process_starter> starter(new process_starter("tray"));
    starter->tray(arguments);
    return starter;
}

void process_starter::tick()
{
    if (monitor_running::clock() > start_time + int64_t(timeout) * 1000 + 4000)
        terminate();
}

void process_starter::terminate()
{
    static const mirn::fmt_dbg log("terminate tray");
    if (done())
        return;
    const bool reject = option("notify_allow_reject") == "true" && option("notify_reject_default") == "true";
    log.fmt_verbose("id %1% reject %2%", name, reject ? 1 : 0);
    kill(reject ? 0 : 1);
}

std::string stopped_packet(int session, const std::string &name, int exit_code, const std::string &message)
{
    std::string p;
    mirn_packet<std::string>::push(p, message);
    mirn_packet<int>::push(p, exit_code);
    mirn_packet<std::string>::push(p, name);
    mirn_packet<int>::push(p, session);
    mirn_packet<std::string>::push(p, std::string("stopped"));
    return p;
}

void process_starter::send_stopped(const std::string &message)
{
    try {
        mirn::ipc::sendCommandEx(k_service_ipc_name, stopped_packet(g_current_session, name, exit_code(), message),
                                 mirn::ipc::server_root_only, nullptr);
    } catch (...) {
        // A report that cannot be delivered is lost; the program is gone.
    }
}

std::vector<std::string> consent_arguments(process_starter &request)
{
    request.timeout = std::clamp(mirn::atoi(request.option("notify_timeout")), 10, 120);
    request.options["notify_timeout"] = std::to_string(request.timeout);
    const bool confirm = request.option("notify_allow_reject") == "true";
    std::vector<std::string> args{confirm ? "confirm" : "notify", request.option("username"),
                                  request.options["notify_timeout"],
                                  confirm ? request.option("notify_reject_default") : "false"};
    if (request.options.count("notify_msg"))
        args.push_back(request.options["notify_msg"]);
    return args;
}

void run_consent_prompt(const mirn::refc_obj<process_starter> &request)
{
    static const mirn::fmt_dbg log("proc_starter");
    const std::vector<std::string> args = consent_arguments(*request);
    log.fmt_verbose("running tray confirmation proc for \"%1%\" options \"%2%\"", request->name,
                    cgi_get_param(request->options, urlencode_strict));
    adopt_consent_prompt(request, run_tray(args));
}

void adopt_consent_prompt(const mirn::refc_obj<process_starter> &request, const mirn::refc_obj<process_starter> &prompt)
{
    // Whether the prompt was started, not whether it still runs: a prompt
    // that has already answered when the monitor looks (a quick answer, a
    // loaded machine) keeps its answer for the loop to report.
    if (prompt->proc_id() == 0) {
        // The local user was not asked, so nobody consented: whatever the
        // mode and its default, the request is refused and its command
        // line never runs.
        static const mirn::fmt_dbg log("proc_starter");
        log.fmt_verbose("unable to run tray");
        request->send_stopped(k_refused_message);
        return;
    }
    prompt->options = request->options;
    prompt->timeout = request->timeout;
    prompt->name = "tray_" + request->name;
    const mirn::global_lock lock;
    g_processes[prompt->name] = prompt;
}

std::string screen_lock_tool()
{
    return mirn::system_path("/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession");
}

void lock_screen(long long limit_s)
{
    const std::string tool = screen_lock_tool();
    if (!mirn::system_root().empty() && ::access(tool.c_str(), F_OK) == 0) {
        mirn::process::system(tool, {"-suspend"}, limit_s);
        return;
    }
    const platform::logind::result locked = platform::logind::lock_session_of(monitor_running::real_uid());
    if (!locked.ok)
        throw mirn::exception("lock_screen: " + locked.error);
}

bool at_login_window()
{
    const uid_t uid = monitor_running::real_uid();
    // The greeter or lock screen of the login manager; never the session's
    // LockedHint, which its owner can set.
    return uid == 0 || platform::logind::seat_lock_state() == platform::logind::lock_state::locked;
}
