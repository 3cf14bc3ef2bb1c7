#include "main_sequence.h"

#include <qel_light/plugins/builtin_plugins.h>

#include "app_translator.h"
#include "host_flags.h"
#include "host_session.h"
#include "ipc_handler.h"
#include "session_plugins.h"

#include <platform/console/console_user.h>
#include <platform/runloop/run_loop.h>
#include <platform/workspace/workspace.h>

#include <qel_light/common/plugin_state.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>
#include <qel_light/session/configuration.h>
#include <qel_light/session/configuration_init.h>
#include <qel_light/session/connect_mux.h>
#include <qel_light/session/notification.h>
#include <qel_light/session/plugins.h>
#include <qel_light/session/settings.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/flag.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/object.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/scheduler.h>
#include <mirn-rpt/core/signals.h>
#include <mirn-rpt/core/socket.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/core/thread.h>
#include <mirn-rpt/core/timebase.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/ipc.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/process.h>
#include <mirn-rpt/data/stale_files.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

// Cleared by the run-loop thread; nothing reads it.
extern "C" __attribute__((visibility("default"))) bool g_running;
bool g_running = true;

namespace qel_light::host {

namespace {

void log(const std::string &text) { mirn::errlog("main").log(0, text); }
void log_tagged(const char *tag, const std::string &text) { mirn::errlog(tag).log(0, text); }

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::atomic<uint32_t> g_session_counter{0};

void on_terminate_request()
{
    log("terminating now");
    mirn::errlog::wait_for_flush();
    mirn::silent_terminate(false);
}

void obsolete_user_switch_handler_terminate()
{
    sleep_ms(3000);
    log_tagged("obsolete_user_switch_handler_terminate", "session switch terminate");
    mirn::errlog::wait_for_flush();
    mirn::silent_terminate(false);
}

void obsolete_user_switch_handler(platform::workspace::session_notice notice)
{
    log_tagged("obsolete_user_switch_handler", mirn::format("session switch: %1%", static_cast<int>(notice)));
    if (notice != platform::workspace::session_notice::resigned_active)
        return;
    int64_t id = 0;
    mirn::schedule_task(&id, mirn::relative_time(), mirn::task_at, true,
                        mirn::runnable::make([] { obsolete_user_switch_handler_terminate(); }));
}

void register_builtin_plugins()
{
    log("register_file_transfer_plugin");
    register_file_transfer_plugin();
    log("register_recording_plugin");
    register_recording_plugin();
    log("register_sysinfo_plugin");
    register_sysinfo_plugin();
    if (flag_port_forward_plugin.enabled()) {
        log("register_port_forward_plugin");
        register_port_forward_plugin();
    }
}

// Waits on the session executor until the session object stops it, then
// ends the main run loop.
void mac_loop(mirn::manual_executor *executor)
{
    executor->run_tasks();
    g_running = false;
    log_tagged("fastlight", "executor stopped, exiting run loop");
    platform::runloop::stop_main();
}

std::string executable_directory()
{
    const std::string exe = mirn::get_exe_path();
    const size_t slash = exe.rfind('/');
    return slash == std::string::npos ? std::string(".") : exe.substr(0, slash);
}

// The shared folders are made 1777 by whoever installs them; one that anyone
// may write without the sticky bit is not used.
bool shared_folder_usable(const std::string &folder)
{
    struct stat st{};
    if (lstat(folder.c_str(), &st) != 0)
        return false;
    if (!S_ISDIR(st.st_mode))
        return false;
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        log(mirn::format("not using %1%: writable by everyone without the sticky bit", folder));
        return false;
    }
    return true;
}

// A host started under a system root belongs to it (a test's installation):
// once that folder is gone, nothing it serves is left and no relay or
// connect file it waits for comes back, so it ends instead of retrying for
// ever. Without a system root (production) nothing is watched.
void end_with_system_root()
{
    const std::string root = mirn::system_root();
    if (root.empty())
        return;
    std::thread([root] {
        for (;;) {
            sleep_ms(1000);
            struct stat st{};
            if (::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            log(mirn::format("system root %1% is gone: ending", root));
            mirn::errlog::wait_for_flush();
            mirn::silent_terminate(false);
        }
    }).detach();
}

} // namespace

bool valid_job_name(const std::string &name)
{
    if (name.empty() || name[0] == '-')
        return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

app_args_scan scan_app_args(const std::vector<std::string> &args, bool obsolete_restart)
{
    app_args_scan out;
    if (args.size() < 2)
        return out;
    // Each round looks at entry i and may take the one after it; an option
    // in the last position is never looked at.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--grid-conf")
            out.grid_confs.push_back(args[++i]);
        else if (arg.rfind("--connect", 0) == 0)
            out.connect = true;
        else if (arg == "--status-path")
            out.status_path = args[++i];
        else if (arg == "--external-gui")
            out.gui = args[++i];
        if (obsolete_restart && args[i] == "--job-name" && i + 1 < args.size() && out.job_name.empty() &&
            out.refused_job_name.empty()) {
            const std::string &name = args[++i];
            if (valid_job_name(name))
                out.job_name = name;
            else
                out.refused_job_name = name;
        }
    }
    return out;
}

bool headless_exception(int argc, char **argv)
{
    for (int i = 0; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--on-connect") == 0 && std::strcmp(argv[i + 1], "main?headless=true") == 0)
            return true;
    return false;
}

bool wait_for_connect_lock(const connect_wait_seams &seams, std::string &last_holder)
{
    std::string first_holder;
    for (int attempt = 1;; ++attempt) {
        std::string holder;
        if (seams.check(holder))
            return true;
        last_holder = holder;
        seams.log(mirn::format("no connect session. locked hold by: %1%", holder));
        if (first_holder.empty())
            first_holder = holder;
        if (first_holder.empty() || first_holder != holder)
            return false;
        if (attempt >= seams.limit)
            return true;
        seams.sleep_ms(1000);
    }
}

std::vector<std::string> options_callback_names()
{
    std::vector<std::string> names{"stop", "file_transfer.select_file_multi", "desktop.resume_file"};
    if (flag_resume_streaming.enabled())
        names.push_back("desktop.streaming_request");
    return names;
}

int run_main_sequence(int argc, char **argv)
{
    // 1-4
    auto *library = new mirn::init(nullptr);
    mirn::set_crash_directory(mirn::get_temp_path() + "/mirn-crash-" + std::to_string(geteuid()));
    mirn::enable_debug_dump();
    mirn::limit_debug_dumps();
    mirn_flag_init_system_full();
    const std::string temp = mirn::get_temp_path();
    mirn::errlog::set_log_file(temp + "/qellightfast.out");
    mirn::errlog::set_cut_size(0x200000);
    end_with_system_root();

    // 5-7: only the console user's session host runs.
    using platform::console::on_console;
    const on_console here = platform::console::user_on_console(getuid());
    if (here == on_console::unknown) {
        mirn::errlog::wait_for_flush();
        mirn::silent_terminate(true);
    }
    if (here != on_console::yes) {
        log("not in console");
        if (!flag_hide_gui_in_headless.enabled() || !headless_exception(argc, argv)) {
            sleep_ms(10);
            mirn::errlog::wait_for_flush();
            mirn::silent_terminate(true);
        }
    }

    // 8-11: the instance directory.
    std::string sessions = mirn::system_path("/Library/QelRuntime/sessions");
    struct stat sessions_stat{};
    if (stat(sessions.c_str(), &sessions_stat) != 0) {
        log("missing --status-path");
        sessions = temp;
    } else if (!shared_folder_usable(sessions)) {
        sessions = temp;
    }
    std::string instance;
    try {
        auto *instance_lock = process_state().instance_lock = new mirn::lock_instance(sessions);
        if (!instance_lock->lock)
            throw mirn::exception::function("lock_instance");
        instance = instance_lock->path;
    } catch (const mirn::exception &e) {
        log(mirn::format("failed to lock workdir %1%", e.description()));
        instance = temp;
    }
    // The instance directory is this user's alone: plug-in packages are
    // unpacked and loaded below it.
    if (instance != temp && chmod(instance.c_str(), 0700) != 0)
        log(mirn::format("failed to chmod sessions folder: %1%", std::string(std::strerror(errno))));
    if (chdir(instance.c_str()) != 0)
        instance = temp;
    process_state().instance_directory = instance;
    process_state().cgsession_path =
        mirn::system_path("/System/Library/CoreServices/Menu Extras/User.menu/Contents/Resources/CGSession");

    // 12-16
    auto *session_executor = new mirn::manual_executor;
    process_state().session_executor = session_executor;
    mirn::on_terminate(&on_terminate_request, nullptr);
    // What was logged so far belongs to the first log, not to trace.out.
    mirn::errlog::wait_for_flush();
    mirn::errlog::set_log_file(instance + "/trace.out");
    mirn::socket::g_nodelay = true;
    mirn::print_threads(false);

    // 17: the command line into the configuration.
    qel_light::configuration_ref config = qel_light::configuration_simple("config");
    {
        qel_light::configuration_init init(config);
        init.init();
        init.read_cmdline(std::vector<std::string>(argv + 1, argv + argc), false);
        init.check_cmdline(nullptr);
    }

    // 18: the translator.
    const std::string translations = executable_directory() + "/translations";
    auto *translator = new app_translator(translations, xstd::get_config_string_ex(xstd::user, "Language"),
                                          xstd::get_config_string_ex(xstd::system, "translate") == "true", instance);

    // 19
    qel_light::session::startup(translator);
    qel_light::plugin_def::startup(library, false);

    // 20: what main reads itself.
    const std::vector<std::string> app_args = config->get_vector("app_args");
    const app_args_scan scan = scan_app_args(app_args, !flag_no_obsolete_restart.enabled());
    for (const std::string &grid : scan.grid_confs) {
        qel_light::configuration_init::string_map params;
        try {
            if (qel_light::configuration_init::grid_connect_params(grid, qel_light::light_product, params))
                config->set_map("connect_params", params);
        } catch (const mirn::exception &e) {
            log(mirn::format("grid configuration %1%: %2%", grid, e.description()));
        }
    }
    if (!scan.status_path.empty())
        config->set("external_params.status_path", scan.status_path);
    if (!scan.gui.empty())
        config->set("external_params.gui", scan.gui);
    if (!scan.refused_job_name.empty())
        log("ignoring a job name that is not a launchd label");
    if (!scan.job_name.empty())
        platform::workspace::install_user_session_handler(&obsolete_user_switch_handler);

    // 21-22
    qel_light::notification_ref notification = qel_light::create_notification(app_args);
    if (!scan.connect) {
        log("missing arguments: grid_conf and code");
        mirn::errlog::wait_for_flush();
        return -1;
    }

    // 23-25: the session object and its IPC server.
    const std::string name = "ss." + std::to_string(++g_session_counter) + "_c";
    auto *session = new cb(name);
    mirn::object<qel_light::session> handle(session);
    log_tagged("fastlight", mirn::format("creating %1%", name));
    // The endpoints of hosts killed outright stay beside this one's.
    mirn::sweep_dead_pid_files(mirn::system_path("/tmp"), "qellightfast_", ".ipc");
    set_ipc_handler(mirn::ipc::create<ipc_handler>(ipc_endpoint_name(), name));
    plugin::state root(plugin::get_root_state());
    session->set_state(plugin::state(root.get_state_ifc(name).raw()));

    // 26: the session's own configuration view.
    qel_light::configuration_ref own = qel_light::configuration_simple(name);
    {
        qeljson::element whole;
        qel_light::configuration_simple("config")->get("", whole);
        own->set("", whole);
    }
    own->set("this", name);
    own->set("status.code", "waiting");
    own->set("type", "client");
    {
        qeljson::element chat;
        chat.make_array();
        own->set("chat", chat);
    }
    qel_light::settings::path_set(own, 8, name + ".features.");
    own->set("options.features", "light_v2");

    // 27-28
    session->set_relay_connector(std::make_shared<qel_light::connect_mux>(own));
    install_session_plugins(*session, instance);
    session->init(own, notification);
    session->set_status("init");
    mirn::refc_obj<cb::options_state_callback> options(new cb::options_state_callback(handle));
    options->state_init(session->state().raw());
    for (const std::string &callback : options_callback_names())
        options->state_callback_add(callback);
    session->set_options_callback(options);
    options = mirn::refc_obj<cb::options_state_callback>();

    // 29-30: the connect lock.
    std::string last_holder;
    const bool go = wait_for_connect_lock(
        {[&](std::string &holder) { return handle->connect_check(&holder); }, sleep_ms, log, 360}, last_holder);
    if (!go) {
        close_ipc();
        if (flag_no_obsolete_restart.enabled() || !last_holder.empty() || scan.job_name.empty()) {
            mirn::errlog::wait_for_flush();
            return -1;
        }
        log("will uninstall rnr agent now");
        std::string request;
        mirn_packet<std::string>::push(request, scan.job_name);
        mirn_packet<uint32_t>::push(request, uint32_t(geteuid()));
        mirn_packet<std::string>::push(request, std::string("rnr_resign"));
        // The daemon is a root service: a server of any other user at its
        // name is a stranger and hears nothing.
        try {
            mirn::ipc::sendCommandEx("qel_light_daemon", request, mirn::ipc::server_root_only, nullptr);
        } catch (...) {
        }
        try {
            mirn::process::system(mirn::system_path("/bin/launchctl"), {"remove", scan.job_name}, 5);
        } catch (const mirn::exception &e) {
            log(mirn::format("failed to run launctl remove: %1%", e.description()));
        }
        mirn::errlog::wait_for_flush();
        return 0;
    }

    // 31-32: plug-ins.
    plugin::load_static("Pavona.so");
    register_builtin_plugins();
    for (const auto &[key, value] : variant().root_state)
        plugin::state(plugin::get_root_state()).state_set(key, value);
    if (auto *init_impl = plugin::init_impl())
        init_impl->set_named_pointer("options_state_callback_count", &options_state_callback_count());

    // 33-35
    std::thread(mac_loop, session_executor).detach();
    log("starting connect");
    sleep_ms(50);
    handle->connect();
    handle = mirn::object<qel_light::session>();
    log("reset");
    platform::runloop::run_main();

    // 36
    log("DONE");
    close_ipc();
    sleep_ms(1000);
    mirn::errlog::wait_for_flush();
    mirn::silent_terminate(false);
}

} // namespace qel_light::host
