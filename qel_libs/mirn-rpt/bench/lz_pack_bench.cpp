// Extraction of a 100 MB package: decompression alone, decompression with
// the files written, and `xz --format=lzma -d` of the same package; MB/s of
// output and the peak memory of a process doing only that. The package is
// generated here (text-like, roughly 4:1) and removed afterwards.
#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/lock_file.h>
#include <mirn-rpt/data/mirn-lz-pack.h>
#include <mirn_pack_tool/pack_writer.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>

namespace {

// Together these give 100 files of 1 MiB each, the count that the extraction check expects.
const size_t total = 100u << 20;
const size_t file_size = 1u << 20;

std::string make_archive()
{
    static const char *words[] = {"session", "relay",  "host", "plugin", "buffer", "packet", "lock", "folder",
                                  "signed",  "stream", "key",  "value",  "thread", "queue",  "file", "mode"};
    // The fixed seed makes the same text on every run, so results can be compared between runs.
    std::mt19937 rng(12345);
    mirn_pack::file_list files;
    std::string body;
    // The loop can overshoot by at most 12 bytes: from one byte short, a 7-letter word, a
    // separator and a 5-digit number add 13. The spare 16 avoid a reallocation, and resize() then
    // cuts the body to the exact size.
    body.reserve(file_size + 16);
    for (size_t n = 0; n < total / file_size; ++n) {
        body.clear();
        while (body.size() < file_size) {
            body += words[rng() % 16];
            body += (rng() % 8 == 0) ? '\n' : ' ';
            if (rng() % 16 == 0)
                body += std::to_string(rng() % 100000);
        }
        body.resize(file_size);
        files.emplace_back("lib/file" + std::to_string(n), body);
    }
    return mirn_pack::minitar("bench", files);
}

// status is the raw wait status; it is zero just when the child exited normally with code 0, so a
// signal also counts as failure.
struct measured {
    double seconds;
    long peak_kib;
    int status;
};

// Runs `work` in a child so that its peak memory is its own.
measured in_child(const std::function<int()> &work)
{
    // The clock starts before fork(), so process start, library start and reading the package are
    // part of the time.
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    // _exit skips the exit handlers and stdio buffers inherited from the parent; a normal exit
    // could print the parent's pending output a second time.
    if (pid == 0)
        _exit(work());
    int status = 0;
    struct rusage usage{};
    // wait4 reports the usage of this one child, where ru_maxrss is in KiB on Linux.
    wait4(pid, &status, 0, &usage);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {seconds, usage.ru_maxrss, status};
}

void print(const char *what, const measured &m)
{
    std::printf("%-36s %8.1f MB/s  %7.2f s  peak %7.1f MiB%s\n", what, double(total) / (1 << 20) / m.seconds,
                m.seconds, double(m.peak_kib) / 1024, m.status == 0 ? "" : "  (failed)");
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

int main()
{
    char dir[] = "/tmp/lz-pack-bench-XXXXXX";
    if (!mkdtemp(dir))
        return 1;
    std::string base = dir;
    std::string package_path = base + "/package.lzma";
    {
        // The block frees the archive and its compressed copy before any child is forked. A child
        // starts out with the parent's memory, which would otherwise weigh on its peak.
        std::printf("generating and compressing %zu MiB...\n", total >> 20);
        std::string package = mirn_pack::lzma_alone(make_archive(), 1);
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before a child opens it.
        std::ofstream(package_path, std::ios::binary).write(package.data(), std::streamsize(package.size()));
        std::printf("package: %zu bytes\n", package.size());
    }

    print("extract_lz_buffer", in_child([&] {
              mirn::init start;
              std::string package = read_file(package_path);
              mirn::netbuf in, out;
              // package is declared before the buffers and so destroyed after them, which keeps
              // the bytes passed here valid for as long as the buffers exist.
              in.append_raw_static(package.data(), int(package.size()), false);
              mirn::extract_lz_buffer(in, out);
              // The output is the whole archive, so it must exceed the 100 MiB of file contents it
              // wraps.
              return out.size() > int(total) ? 0 : 1;
          }));
    print("extract_lz_files_ex (files written)", in_child([&] {
              mirn::init start;
              std::string package = read_file(package_path);
              std::set<std::string> files;
              // A null result counts as failure. The lock belongs to this code and is deleted once
              // the check is done.
              mirn::lock_directory *lock = mirn::extract_lz_files_ex(base, package, &files);
              bool ok = lock && files.size() == total / file_size;
              delete lock;
              return ok ? 0 : 1;
          }));
    print("xz --format=lzma -d > /dev/null", in_child([&] {
              int null_fd = open("/dev/null", O_WRONLY);
              // Standard output is redirected first because the descriptor survives the exec.
              // execlp returns only on failure, and 127 then shows up as a failed row.
              dup2(null_fd, 1);
              execlp("xz", "xz", "--format=lzma", "-d", "-c", package_path.c_str(), static_cast<char *>(nullptr));
              return 127;
          }));
    // base also holds the files extracted by the second run, so the whole directory is removed.
    std::string cleanup = "rm -rf '" + base + "'";
    return std::system(cleanup.c_str()) == 0 ? 0 : 1;
}
