// A program of a known name (oplog_fileops) for the root logger's end-to-end
// test: writes <folder>/by-helper.txt, renames it to by-helper-2.txt and
// deletes it, says "done" on its standard output, then stays until its
// standard input closes, so that its pid still names it while the logger
// takes the events. Exit status 0, or 1 when a step failed.
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc != 2)
        return 1;
    const std::string first = std::string(argv[1]) + "/by-helper.txt";
    const std::string second = std::string(argv[1]) + "/by-helper-2.txt";
    const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, "h", 1) != 1 || ::close(fd) != 0)
        return 1;
    if (std::rename(first.c_str(), second.c_str()) != 0 || ::unlink(second.c_str()) != 0)
        return 1;
    std::puts("done");
    std::fflush(stdout);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    return 0;
}
