// Frames per second of the same X scene seen through pavona_host (Pavona's
// session side, the channel tags, the host's socket framing) next to
// kvsc_serve alone (the encoder on a plain socket), in one run on one
// private X server. Prints one JSON line: both rates and their ratio.
//
// Usage: pavona-bench-frames_bench [SECONDS]   (default 5 per side)
#include "../../kvsc/tests/support/child_process.h"

#include <platform/display/testing/xvfb.h>

#include "../../../qel_libs/mirn-rpt/tests/support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

using kvsc_test::child;
using kvsc_test::read_file;

bool eventually(const std::function<bool()> &done, int ms)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

long number_after(const std::string &text, const std::string &key)
{
    const size_t at = text.find("\"" + key + "\": ");
    return at == std::string::npos ? -1 : std::strtol(text.c_str() + at + key.size() + 4, nullptr, 10);
}

// The viewer's updates while the noise scene draws for `seconds`.
long updates(const std::string &root, const std::vector<std::string> &target, double seconds)
{
    child scene({PYTHON3, QEL_XSCENE, "scene", "noise", std::to_string(int(seconds * 25 + 50))}, root + "/scene.out");
    eventually([&] { return read_file(root + "/scene.out").find("\"ready\"") != std::string::npos; }, 10000);
    std::vector<std::string> argv = {PYTHON3, KVSC_VIEWER, "--max-seconds", std::to_string(seconds), "--quiet-ms",
                                     "100000"};
    argv.insert(argv.end(), target.begin(), target.end());
    child viewer(argv, root + "/viewer.out");
    viewer.wait(int64_t(seconds * 1000) + 30000);
    return number_after(read_file(root + "/viewer.out"), "updates");
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const std::string root = mirn_test::make_temp_dir("pavona-frames");
    std::filesystem::create_directories(root + "/home");
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    platform::testing::xvfb server;
    std::string why;
    if (!server.start(640, 480, &why)) {
        std::printf("{\"skipped\":\"no X server: %s\"}\n", why.c_str());
        return 0;
    }
    server.export_display();

    long served = -1, hosted = -1;
    {
        child serve({KVSC_SERVE, "--driver", "x11", "--connections", "1", "--events", root + "/serve.events", "--log",
                     root + "/serve.log"},
                    root + "/serve.out");
        std::string port;
        eventually([&] {
            const std::string ev = read_file(root + "/serve.events");
            const size_t at = ev.find("\"port\":");
            if (at == std::string::npos || ev.find('}', at) == std::string::npos)
                return false;
            port = ev.substr(at + 7, ev.find('}', at) - at - 7);
            return true;
        }, 10000);
        served = updates(root, {"--connect", "127.0.0.1:" + port}, seconds);
    }
    {
        const std::string sock = root + "/desktop.sock";
        child host({PAVONA_HOST, std::string("--plugin=") + PAVONA_SO, "--socket=" + sock,
                    "--events=" + root + "/host.jsonl", "--log=" + root + "/host.log",
                    "--permission=desktop.leave_background=true"},
                   root + "/host.out");
        eventually([&] { return read_file(root + "/host.jsonl").find("\"listening\"") != std::string::npos; }, 10000);
        hosted = updates(root, {"--plugin-peer", sock}, seconds);
        host.wait(20000);
    }
    const double a = served / seconds, b = hosted / seconds;
    std::printf("{\"kvsc_serve_fps\":%.1f,\"pavona_host_fps\":%.1f,\"ratio\":%.3f}\n", a, b, a > 0 ? b / a : 0.0);
    server.stop();
    mirn_test::remove_temp_dir(root);
    return 0;
}
