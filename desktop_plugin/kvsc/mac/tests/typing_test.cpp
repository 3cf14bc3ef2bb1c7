// Keys typed through the driver arrive at a probe window as the characters
// the viewer meant, under the US and the German layout.
#include "driver_fixture.h"

#include "../mac_driver.h"

#include <platform/dispatch/main_queue.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace kvsc::mac {
namespace {

// The probe of tools/xscene, its JSON lines read with a deadline.
class probe {
public:
    explicit probe(const std::string &display)
    {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            setenv("DISPLAY", display.c_str(), 1);
            dup2(out[1], 1);
            execl("/usr/bin/python3", "python3", QEL_XSCENE, "probe", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        m_fd = out[0];
    }
    ~probe()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_fd >= 0)
            close(m_fd);
    }
    // The next line holding `word`, "" after the deadline.
    std::string next(const std::string &word, int timeout_ms = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            for (size_t nl; (nl = m_buffer.find('\n')) != std::string::npos;) {
                std::string line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                if (line.find(word) != std::string::npos)
                    return line;
            }
            const int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     end - std::chrono::steady_clock::now())
                                     .count());
            pollfd p{m_fd, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, left) <= 0)
                return {};
            char buf[4096];
            const ssize_t n = read(m_fd, buf, sizeof buf);
            if (n <= 0)
                return {};
            m_buffer.append(buf, size_t(n));
        }
    }

private:
    pid_t m_pid = -1;
    int m_fd = -1;
    std::string m_buffer;
};

class Typing : public testing::driver_test {};

TEST_F(Typing, CharactersAndKeysymsReachTheProbeUnderBothLayouts)
{
    start();
    if (HasFatalFailure() || IsSkipped())
        return;
    struct row {
        const char *layout;
        uint32_t method, key;
        const char *expect;  // a piece of the probe's key line
    };
    const row rows[] = {
        {"us", 1, 'A', "\"keysym\": 65,"},
        {"us", 0, 'z', "\"keysym\": 122,"},
        {"de", 1, 'y', "\"keysym\": 121,"},
        {"de", 1, 'z', "\"keysym\": 122,"},
        {"de", 1, 0xFC, "\"keysym\": 252,"},  // u with diaeresis, one key on this layout
        {"de", 0, 'z', "\"keysym\": 121,"},   // keysyms go by US position: the y key here
    };
    mirn::refc_obj<mac_driver> d(new mac_driver([](std::function<void()>) {}));
    d->open_device("");
    probe p(server.display());
    ASSERT_NE(p.next("ready"), "");
    platform::dispatch::main_queue &q = platform::dispatch::main_queue::get();
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.layout) + " " + std::to_string(r.key));
        ASSERT_EQ(server.run({"setxkbmap", "-display", server.display(), r.layout}), 0);
        std::thread encoder([&] {
            d->key_event(1, r.method, r.key);
            if (r.method == 0)
                d->key_event(0, r.method, r.key);
            q.quit();
        });
        q.run();
        encoder.join();
        std::string line;
        do
            line = p.next("\"down\": true");
        while (!line.empty() && line.find("\"keysym\": 65505") != std::string::npos);  // Shift itself
        EXPECT_NE(line.find(r.expect), std::string::npos) << line;
    }
    // A character the layout lacks types nothing.
    std::thread encoder([&] {
        d->key_event(1, 1, 0x4E2D);
        q.quit();
    });
    q.run();
    encoder.join();
    EXPECT_EQ(p.next("\"down\": true", 500), "");
}

} // namespace
} // namespace kvsc::mac
