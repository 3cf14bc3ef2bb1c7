// Fake GUI dialog in its "light_dialog" mode: records its arguments
// (FakeTool.h, as "light_dialog"), serves the endpoint "light_dialog_<pid>"
// in the user's home, says "hello" (that name and its pid) to the session
// host named by the "instance" and "session" of its query text, and appends
// every request it gets to <root>/fake/light_dialog.log ("show", "close",
// "file_transfer.select_file_multi <entries>"), "hello <reply>" first.
// It ends on "close".
// Knobs under <root>/fake/: "light_dialog.exit_ms" (a number: exit after
// that many ms), "light_dialog.hello_zero" (say "hello" with 0).
#include "../fake_tool/FakeTool.h"

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/ipc.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>

namespace {

std::string g_log;
std::mutex g_mutex;
std::condition_variable g_closed_cv;
bool g_closed = false;

void note(const std::string &line)
{
    std::lock_guard lock(g_mutex);
    std::ofstream(g_log, std::ios::app) << line << "\n";
}

class dialog : public mirn::ipc {
public:
    explicit dialog(const std::string &name)
        : mirn::ipc(mirn::ipc::flags_t(mirn::ipc::owner_group_only | mirn::ipc::in_home_dir), name)
    {
    }
    std::string commandReceived(const std::string &request) override
    {
        if (request == "show" || request == "close") {
            note(request);
            if (request == "close") {
                std::lock_guard lock(g_mutex);
                g_closed = true;
                g_closed_cv.notify_all();
            }
            return std::string();
        }
        try {
            std::string p = request, command;
            mirn_packet<std::string>::pop(p, command);
            std::map<std::string, std::string> selection;
            mirn_packet<std::map<std::string, std::string>>::pop(p, selection);
            note(command + " " + cgi_get_param(selection, urlencode_strict));
        } catch (...) {
            note("undecodable");
        }
        return std::string();
    }
};

} // namespace

// The library lives as long as the process; a global keeps it reachable.
mirn::init *g_library = nullptr;

int main(int argc, char **argv)
{
    const std::string root = fake_tool::begin("light_dialog", argc, argv);
    g_library = new mirn::init(nullptr);
    g_log = root + "/fake/light_dialog.log";
    if (argc < 3 || std::string(argv[1]) != "light_dialog")
        return 2;
    const auto params = cgi_parse_param(argv[2], '&', '=');
    const auto get = [&](const char *key) {
        auto it = params.find(key);
        return it == params.end() ? std::string() : it->second;
    };
    const std::string name = "light_dialog_" + std::to_string(getpid());
    auto server = mirn::ipc::create<dialog>(name);

    std::string hello;
    mirn_packet<std::string>::push(hello, name);
    const bool zero = bool(std::ifstream(root + "/fake/light_dialog.hello_zero"));
    mirn_packet<uint64_t>::push(hello, zero ? uint64_t(0) : uint64_t(getpid()));
    mirn_packet<std::string>::push(hello, get("session"));
    mirn_packet<std::string>::push(hello, std::string("hello"));
    std::string reply;
    uint64_t host_pid = 0;
    if (mirn::ipc::sendCommand(get("instance"), hello, &reply) && !reply.empty()) {
        try {
            mirn_packet<uint64_t>::pop(reply, host_pid);
        } catch (...) {
        }
    }
    note("hello " + std::to_string(host_pid));

    long exit_ms = 60000;
    std::ifstream(root + "/fake/light_dialog.exit_ms") >> exit_ms;
    std::unique_lock lock(g_mutex);
    g_closed_cv.wait_for(lock, std::chrono::milliseconds(exit_ms), [] { return g_closed; });
    return 0;
}
