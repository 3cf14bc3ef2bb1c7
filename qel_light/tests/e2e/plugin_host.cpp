// A host process for the plug-in fixtures: starts the plug-in layer, loads
// the fixture libraries from its own folder, drives the good one and prints
// what it observed as key=value lines. argv[1]: the log file; the host works
// in that file's folder, so that its current folder is not the libraries'.
#include <qel_light/common/plugin_state.h>
#include <qel_light/common/qel_light_plugin_v4_impl.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using element = qeljson::element;

void print(const std::string &key, const std::string &value)
{
    std::printf("%s=%s\n", key.c_str(), value.c_str());
}

bool mapped(const std::string &name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("/" + name) != std::string::npos)
            return true;
    return false;
}

std::string outcome(const mirn::fut<element> &f)
{
    try {
        return f.sync(10000, false).to_javascript();
    } catch (const mirn::exception &e) {
        return "!" + e.description();
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    const std::string log = argv[1];
    if (log.rfind('/') != std::string::npos && chdir(log.substr(0, log.rfind('/') + 1).c_str()) != 0)
        return 3;
    auto *library = new mirn::init(nullptr);
    mirn::errlog::set_log_file(argv[1]);
    qel_light::plugin_def::startup(library, false);
    plugin::state root(plugin::get_root_state());

    print("no_entry_loaded", std::to_string(plugin::load_static("fx_no_entry.so")));
    print("no_entry_mapped", std::to_string(mapped("fx_no_entry.so")));
    print("entry_fails_loaded", std::to_string(plugin::load_static("fx_entry_fails.so")));
    print("entry_fails_again", std::to_string(plugin::load_static("fx_entry_fails.so")));
    print("entry_fails_mapped", std::to_string(mapped("fx_entry_fails.so")));
    print("null_info_loaded", std::to_string(plugin::load_static("fx_null_info.so")));
    print("good_loaded", std::to_string(plugin::load_static("fx_good.so")));
    print("good_mapped", std::to_string(mapped("fx_good.so")));
    char folder[4096];
    print("folder", getcwd(folder, sizeof folder) ? folder : "");

    for (const char *key : {"config.plugins.fx.status", "features.fx", "versions.fx", "settings.schema.fx.mode.default",
                            "config.plugins.fx_null.status", "versions.fx_null", "features.fx_null",
                            "settings.schema.fx_null", "config.plugins", "fx.folder_at_load"})
        print(key, root.state_get_raw(key).to_javascript());

    // The fixture calls every slot by its index.
    const std::string run_checks = "fx.run_checks";
    plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::from(&run_checks), nullptr);
    const element checks = root.state_get_raw("fx.checks");
    int passed = 0, failed = 0;
    if (const auto *all = checks.object_value())
        for (const auto &[name, result] : *all) {
            if (result.to_javascript() == "\"ok\"")
                ++passed;
            else {
                ++failed;
                print("check." + name, result.to_javascript());
            }
        }
    print("checks_passed", std::to_string(passed));
    print("checks_failed", std::to_string(failed));

    // Named callbacks answered on the fixture's own thread.
    element arg;
    arg["n"].make_number() = 7;
    const element echo = root.state_callback_invoke("fx.echo", arg).sync(10000, false);
    long long worker = 0, tid = -1;
    root.state_get("fx.worker_tid", worker);
    if (const element *t = echo.c_get("tid"))
        qeljson::simplify(t, tid);
    print("echo", echo.c_get("echo") ? echo.c_get("echo")->to_javascript() : "none");
    print("echo_on_fixture_thread", std::to_string(tid == worker && tid != static_cast<long long>(syscall(SYS_gettid))));
    {
        element buffer = root.state_callback_invoke("fx.buffer", element()).sync(10000, false);
        const mirn::netbuf *b = buffer.netbuf_value();
        print("buffer", b ? b->to_string() : "none");
    } // the fixture's buffer is freed here, by the host
    print("throw", outcome(root.state_callback_invoke("fx.throw", element())));
    print("throw_std", outcome(root.state_callback_invoke("fx.throw_std", element())));
    const std::string host_throw = "fx.host_throw";
    print("host_throw", std::to_string(plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::from(&host_throw),
                                                                                 nullptr)));

    // A session of the fixture and one linked channel.
    for (const auto &[name, factory] : plugin::init_impl()->factories()) {
        if (name != "fx")
            continue;
        qel_light::session_plugin_ref session(factory(nullptr));
        print("session_start", std::to_string(session.start()));
        print("session_remote", std::to_string(session.set_remote_version(5)));
        print("session_started_sent", std::to_string(session.started()));
        {
            mirn_abi::refc_obj<plugin_abi::socket_sink> held(session.attach_socket(nullptr));
            qel_light::socket_sink_ref sink(held.raw());
            mirn::netbuf packet = mirn::netbuf::from_string("pkt");
            sink.opened();
            sink.received(packet.get_ptr());
            sink.command(packet.get_ptr());
            sink.nop();
            sink.closed();
            print("sink_version", std::to_string(sink.version()));
        }
        const std::string dump = "dump_counters";
        plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::from(&dump), nullptr);
        session.close();
    }
    print("sink", root.state_get_raw("fx.sink").to_javascript());
    print("session_flag", root.state_get_raw("fx.session_started").to_javascript());
    const std::string flags = "dump_flags";
    plugin_abi::g_init_ifc->callback_invoke(xapi_in<std::string>::from(&flags), nullptr);
    print("done", "1");
    mirn::errlog::wait_for_flush();
    std::fflush(stdout);
    _exit(0);
}
