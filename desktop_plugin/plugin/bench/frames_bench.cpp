// In one run on one private X server, each figure next to its baseline:
// - frames per second and screen MB/s of the same X scene seen through
//   pavona_host (Pavona's session side, the encoder proxy and its kvsc_stream,
//   the channel tags, the host's socket framing) next to kvsc_serve alone
//   (the encoder in its own process on a plain socket);
// - decoded megapixels per second of kvsc_serve's synthetic video scene
//   through the view runner into pavona_host's frames (the viewer
//   simulator relaying the server) next to kvsc_view alone.
// Prints one JSON line: the rates and their ratios.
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
#include <memory>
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

// kvsc_serve for one connection; its port ("" when it did not listen).
std::string serve(const std::string &root, const std::vector<std::string> &options, std::unique_ptr<child> &server)
{
    std::filesystem::remove(root + "/serve.events");
    std::vector<std::string> argv = {KVSC_SERVE, "--connections", "1", "--events", root + "/serve.events", "--log",
                                     root + "/serve.log"};
    argv.insert(argv.end(), options.begin(), options.end());
    server = std::make_unique<child>(argv, root + "/serve.out");
    std::string port;
    eventually([&] {
        const std::string ev = read_file(root + "/serve.events");
        const size_t at = ev.find("\"port\":");
        if (at == std::string::npos || ev.find('}', at) == std::string::npos)
            return false;
        port = ev.substr(at + 7, ev.find('}', at) - at - 7);
        return true;
    }, 10000);
    return port;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// The synthetic video scene, as long as either side looks.
const std::vector<std::string> k_video = {"--scene", "video", "--size", "640x480", "--frames", "100000",
                                          "--step-ms", "5"};

// Decoded megapixels per second of kvsc_view alone.
double view_alone_mpx(const std::string &root, double seconds)
{
    std::unique_ptr<child> server;
    const std::string port = serve(root, k_video, server);
    child view({KVSC_VIEW, "--connect", "127.0.0.1:" + port, "--max-seconds", std::to_string(seconds), "--quiet-ms",
                "100000"},
               root + "/view.out");
    view.wait(int64_t(seconds * 1000) + 30000);
    const std::string out = read_file(root + "/view.out");
    return double(number_after(out, "frames")) * double(number_after(out, "width")) *
           double(number_after(out, "height")) / seconds / 1e6;
}

// The same through the view runner into pavona_host's frames.
double view_runner_mpx(const std::string &root, double seconds)
{
    std::unique_ptr<child> server;
    const std::string port = serve(root, k_video, server);
    const std::string sock = root + "/view.sock";
    std::filesystem::remove(root + "/view-host.jsonl");
    child host({PAVONA_HOST, std::string("--plugin=") + PAVONA_SO, "--socket=" + sock,
                "--events=" + root + "/view-host.jsonl", "--log=" + root + "/view-host.log", "--side=desk",
                "--permission=desktop.view=true", "--permission=desktop.view_quality=ZRLE_24", "--frames=memory"},
               root + "/view-host.out");
    eventually([&] { return read_file(root + "/view-host.jsonl").find("\"listening\"") != std::string::npos; }, 10000);
    child peer({PYTHON3, KVSC_VIEWER, "--plugin-peer", sock, "--share-connect", "127.0.0.1:" + port, "--max-seconds",
                std::to_string(seconds), "--share-linger", "0"},
               root + "/peer.out");
    peer.wait(int64_t(seconds * 1000) + 30000);
    host.wait(20000);
    const std::string ev = read_file(root + "/view-host.jsonl");
    return double(count_of(ev, "\"event\":\"presented\"")) * 640.0 * 480.0 / seconds / 1e6;
}

// The viewer's updates and bytes while the noise scene draws for `seconds`.
long updates(const std::string &root, const std::vector<std::string> &target, double seconds, long *bytes = nullptr)
{
    child scene({PYTHON3, QEL_XSCENE, "scene", "noise", std::to_string(int(seconds * 25 + 50))}, root + "/scene.out");
    eventually([&] { return read_file(root + "/scene.out").find("\"ready\"") != std::string::npos; }, 10000);
    std::vector<std::string> argv = {PYTHON3, KVSC_VIEWER, "--max-seconds", std::to_string(seconds), "--quiet-ms",
                                     "100000"};
    argv.insert(argv.end(), target.begin(), target.end());
    child viewer(argv, root + "/viewer.out");
    viewer.wait(int64_t(seconds * 1000) + 30000);
    if (bytes)
        *bytes = number_after(read_file(root + "/viewer.out"), "bytes");
    return number_after(read_file(root + "/viewer.out"), "updates");
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
    const std::string root = mirn_test::make_temp_dir("pavona-frames");
    std::filesystem::create_directories(root + "/home");
    // The streamer's channel lives in the system root's /tmp.
    std::filesystem::create_directories(root + "/tmp");
    setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    platform::testing::xvfb server;
    std::string why;
    if (!server.start(640, 480, &why)) {
        std::printf("{\"skipped\":\"no X server: %s\"}\n", why.c_str());
        return 0;
    }
    server.export_display();

    long served = -1, hosted = -1, served_bytes = -1, hosted_bytes = -1;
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
        served = updates(root, {"--connect", "127.0.0.1:" + port}, seconds, &served_bytes);
    }
    {
        const std::string sock = root + "/desktop.sock";
        child host({PAVONA_HOST, std::string("--plugin=") + PAVONA_SO, "--socket=" + sock,
                    "--events=" + root + "/host.jsonl", "--log=" + root + "/host.log",
                    "--permission=desktop.leave_background=true"},
                   root + "/host.out");
        eventually([&] { return read_file(root + "/host.jsonl").find("\"listening\"") != std::string::npos; }, 10000);
        hosted = updates(root, {"--plugin-peer", sock}, seconds, &hosted_bytes);
        host.wait(20000);
    }
    const double a = served / seconds, b = hosted / seconds;
    const double ma = served_bytes / seconds / 1e6, mb = hosted_bytes / seconds / 1e6;
    const double alone = view_alone_mpx(root, seconds), runner = view_runner_mpx(root, seconds);
    std::printf("{\"kvsc_serve_fps\":%.1f,\"pavona_host_fps\":%.1f,\"ratio\":%.3f,"
                "\"kvsc_serve_mb_s\":%.2f,\"pavona_host_mb_s\":%.2f,\"mb_ratio\":%.3f,"
                "\"kvsc_view_mpx_s\":%.1f,\"view_runner_mpx_s\":%.1f,\"mpx_ratio\":%.3f}\n",
                a, b, a > 0 ? b / a : 0.0, ma, mb, ma > 0 ? mb / ma : 0.0, alone, runner,
                alone > 0 ? runner / alone : 0.0);
    server.stop();
    mirn_test::remove_temp_dir(root);
    return 0;
}
