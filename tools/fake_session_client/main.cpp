// Fake session client: records its arguments (FakeTool.h, as
// "session_client"), appends the text of the command-line file named by
// "--cmd" to <root>/fake/session_client.cmd and a line "<file mode> <file
// owner uid> <folder mode>" (modes in octal) to
// <root>/fake/session_client.cmd_stat, then reports on the FIFO named
// by "--notification-file" as the session host does: "1 4711" once it has
// its code and "0 0" at its end.
// With "--output-file", the text of the knob "session_client.output" goes
// into that file before the code line, as a viewer writes its code and
// session words there.
// Knobs under <root>/fake/: "session_client.never_open" (exit without
// opening the FIFO), "session_client.garbage" (write only lines that are no
// status lines), "session_client.status" (its text is written between the
// code line and the end line). Once its lines are written (a reader had the
// FIFO open) it appends a line to <root>/fake/session_client.reported.
#include "../fake_tool/FakeTool.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

std::string read_all(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_all(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The launcher opens its end before it starts us, but a reader that went
// away must not hold us for good: try for 10 s, then give up.
int open_fifo(const std::string &path)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        if (errno != ENXIO)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

std::string mode_line(const std::string &path)
{
    struct stat file {}, folder {};
    const std::string dir = path.substr(0, path.rfind('/'));
    if (::stat(path.c_str(), &file) != 0 || ::stat(dir.c_str(), &folder) != 0)
        return "unreadable\n";
    std::ostringstream line;
    line << std::oct << (file.st_mode & 07777) << ' ' << std::dec << file.st_uid << ' ' << std::oct
         << (folder.st_mode & 07777) << '\n';
    return line.str();
}

} // namespace

int main(int argc, char **argv)
{
    const std::string root = fake_tool::begin("session_client", argc, argv);
    const std::string knobs = root + "/fake/session_client.";
    std::string fifo, output;
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--notification-file")
            fifo = argv[++i];
        else if (arg == "--output-file")
            output = argv[++i];
        else if (arg == "--cmd") {
            const std::string path = argv[++i];
            std::ofstream(knobs + "cmd_stat", std::ios::app) << mode_line(path);
            std::ofstream(knobs + "cmd", std::ios::app) << read_all(path);
        }
    }
    if (!output.empty() && exists(knobs + "output"))
        std::ofstream(output, std::ios::binary | std::ios::trunc) << read_all(knobs + "output");
    if (fifo.empty() || exists(knobs + "never_open"))
        return 0;
    const int fd = open_fifo(fifo);
    if (fd < 0)
        return 1;
    std::string lines;
    if (exists(knobs + "garbage"))
        lines = "not a status line\nx y\n";
    else
        lines = "1 4711\n" + read_all(knobs + "status") + "0 0\n";
    const bool ok = write_all(fd, lines);
    ::close(fd);
    if (ok)
        std::ofstream(knobs + "reported", std::ios::app) << "reported\n";
    return ok ? 0 : 1;
}
