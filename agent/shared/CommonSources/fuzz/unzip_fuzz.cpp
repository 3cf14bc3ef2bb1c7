// libFuzzer target: unpacking an update package. With the first byte's low
// bit set the rest is one entry name for the name rule alone: an accepted
// name, taken below any folder, stays below it. Otherwise the rest is the
// zip archive, unpacked in a fresh temporary folder that holds links to a
// folder and a file outside it: nothing is ever written outside the folder,
// and no link is written through.
#include "YNX2AutoUpdateUnzip.h"

#include "fuzz_temp.h"

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

const std::string &base_dir()
{
    static const std::string base = qel_fuzz::make_temp_folder("qel-fuzz-unzip");
    return base;
}

std::size_t count_entries(const std::string &dir, bool recursive)
{
    std::error_code ec;
    std::size_t n = 0;
    if (recursive) {
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            ++n;
    } else {
        for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
            ++n;
    }
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 262144)
        return 0;
    const std::string rest(reinterpret_cast<const char *>(data) + 1, size - 1);

    if (data[0] & 1) {
        if (rest.size() > 4096 || !YNX2AutoUpdateUnzip::isAcceptableName(rest))
            return 0;
        const fs::path root = "/update/package";
        const std::string under = (root / rest).lexically_normal().string();
        QEL_FUZZ_CHECK(under.rfind(root.string() + "/", 0) == 0 || under == root.string() + "/");
        return 0;
    }

    const std::string base = base_dir();
    const std::string outside = base + "/outside";
    const std::string package = base + "/package";
    std::error_code ec;
    fs::remove_all(package, ec);
    fs::remove_all(outside, ec);
    fs::create_directories(outside);
    fs::create_directories(package);
    const std::string victim = outside + "/victim";
    if (FILE *f = std::fopen(victim.c_str(), "w"))
        std::fclose(f);
    fs::create_directory_symlink(outside, package + "/link", ec);
    fs::create_symlink(victim, package + "/file", ec);

    const std::string zip = package + "/update.zip";
    FILE *f = std::fopen(zip.c_str(), "wb");
    if (!f)
        std::abort();
    std::fwrite(rest.data(), 1, rest.size(), f);
    std::fclose(f);

    YNX2AutoUpdateUnzip::doDecompress(zip);

    QEL_FUZZ_CHECK(count_entries(outside, true) == 1);
    QEL_FUZZ_CHECK(fs::file_size(victim, ec) == 0 && !ec);
    QEL_FUZZ_CHECK(count_entries(base, false) == 2);
    return 0;
}
