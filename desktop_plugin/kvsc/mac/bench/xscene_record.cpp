// kvsc-xscene-record: records runs of the xscene scenes on a private Xvfb as
// the desktop driver sees them (XDamage rectangles, merged, and their pixels
// read back from the server), for the encoder benchmark to replay.
//
//   kvsc-xscene-record OUT_DIR [FRAMES] [WIDTHxHEIGHT]
//
// Writes OUT_DIR/moving_window.run, text_scroll.run and noise.run (the format
// of kvsc/synthetic/recorded_run.h); 40 frames at 640 x 480 by default. The
// scene runs stepped: it draws a frame only once the previous one was read,
// so every frame's pixels are that frame's alone. Exit status 0 when every
// scene was recorded, 1 otherwise, 2 for bad arguments.
#include <kvsc/synthetic/recorded_run.h>

#include <platform/display/testing/xvfb.h>
#include <platform/display/x11_display.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using kvsc::Rect;
using kvsc::Region;
using kvsc::synthetic::recorded_frame;
using kvsc::synthetic::recorded_run;

// xscene in stepped mode, its output read line by line with a deadline.
class scene_process {
public:
    scene_process(const std::string &display, const std::string &name, int frames)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0)
            return;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return;
        }
        const std::string count = std::to_string(frames);
        m_pid = fork();
        if (m_pid == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            dup2(in[0], 0);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", QEL_XSCENE, "scene", name.c_str(), count.c_str(), "--stepped",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        m_to = in[1];
        m_from = out[0];
    }
    ~scene_process()
    {
        if (m_to >= 0)
            close(m_to);
        if (m_from >= 0)
            close(m_from);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    bool step() { return m_to >= 0 && write(m_to, "\n", 1) == 1; }
    // The next line holding `word`; false after 10 s or at the end.
    bool next(const char *word)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            for (size_t nl; (nl = m_buffer.find('\n')) != std::string::npos;) {
                const std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                if (line.find(word) != std::string::npos)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            pollfd p{m_from, POLLIN, 0};
            if (m_from < 0 || left <= 0 || poll(&p, 1, int(left)) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = read(m_from, buf, sizeof buf);
            if (n <= 0)
                return false;
            m_buffer.append(buf, size_t(n));
        }
    }

private:
    pid_t m_pid = -1;
    int m_to = -1, m_from = -1;
    std::string m_buffer;
};

bool capture(platform::display::connection &x, const std::vector<Rect> &rects, recorded_frame &f)
{
    f.rects = rects;
    f.pixels.clear();
    for (const Rect &r : rects) {
        std::vector<uint32_t> px(size_t(r.width) * size_t(r.height));
        if (!x.capture({r.x, r.y, r.width, r.height}, reinterpret_cast<uint8_t *>(px.data()), r.width * 4))
            return false;
        f.pixels.insert(f.pixels.end(), px.begin(), px.end());
    }
    return true;
}

// Everything damaged since the last call, merged and clipped to the screen.
std::vector<Rect> damage(platform::display::connection &x, int32_t w, int32_t h)
{
    // After the round trip every damage event of what the scene drew before
    // it said so has arrived.
    x.sync();
    platform::display::event_batch batch;
    x.pump(batch);
    Region region;
    for (const auto &d : batch.damage)
        region.add_rect({d.x, d.y, d.width, d.height});
    region.intersect_rect({0, 0, w, h});
    std::vector<Rect> out;
    region.get_rects(out);
    return out;
}

bool record(platform::display::connection &x, const std::string &display, const std::string &name, int frames,
            int32_t w, int32_t h, const std::string &path)
{
    scene_process scene(display, name, frames);
    if (!scene.next("\"ready\"")) {
        std::fprintf(stderr, "%s: xscene did not start\n", name.c_str());
        return false;
    }
    recorded_run run;
    run.name = name;
    run.width = w;
    run.height = h;
    damage(x, w, h);
    run.frames.emplace_back();
    if (!capture(x, {{0, 0, w, h}}, run.frames.back()))
        return false;
    for (int i = 0; i < frames; ++i) {
        if (!scene.step() || !scene.next("\"frame\"")) {
            std::fprintf(stderr, "%s: frame %d did not come\n", name.c_str(), i);
            return false;
        }
        run.frames.emplace_back();
        if (!capture(x, damage(x, w, h), run.frames.back()))
            return false;
    }
    std::string error;
    if (!run.save(path, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return false;
    }
    uint64_t area = 0;
    for (const recorded_frame &f : run.frames)
        area += f.pixels.size();
    std::printf("%s: %d frames, %.1f changed pixels a frame, %ju bytes\n", path.c_str(), frames,
                double(area - uint64_t(w) * h) / frames, uintmax_t(std::filesystem::file_size(path)));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    int frames = 40, w = 640, h = 480;
    if (argc < 2 || (argc > 2 && (frames = std::atoi(argv[2])) <= 0) ||
        (argc > 3 && std::sscanf(argv[3], "%dx%d", &w, &h) != 2) || w <= 0 || h <= 0 ||
        w > recorded_run::max_side || h > recorded_run::max_side) {
        std::fprintf(stderr, "usage: %s OUT_DIR [FRAMES] [WIDTHxHEIGHT]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    platform::testing::xvfb server;
    std::string why;
    if (!server.start(w, h, &why)) {
        std::fprintf(stderr, "no X server: %s\n", why.c_str());
        return 1;
    }
    server.export_display();
    platform::display::connection x(server.display().c_str());
    x.watch_damage();
    bool ok = true;
    for (const auto &[scene, file] : {std::pair{"moving window", "moving_window.run"},
                                      std::pair{"text scroll", "text_scroll.run"}, std::pair{"noise", "noise.run"}})
        ok = record(x, server.display(), scene, frames, w, h, dir + "/" + file) && ok;
    return ok ? 0 : 1;
}
