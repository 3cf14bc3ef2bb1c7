// libFuzzer target: LZMA-alone packages and minitar archives. The input is
// a package, or with the first byte's low bit set a bare archive. Every
// failure is a mirn::exception; the decompressed size stays under the
// format's cap; extraction into a fresh temporary folder writes nothing
// outside it and follows no link: a link planted in the folder beforehand
// (to a folder outside) is never written through, and every file reported
// written lies under the folder.
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/mirn-lz-pack.h>

#include "fuzz_temp.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// A fresh base per process, made once: <tmp>/qel-fuzz-lz-XXXXXX holding
// "outside" (must stay empty) and, per input, "target".
const std::string &base_dir()
{
    static const std::string base = qel_fuzz::make_temp_folder("qel-fuzz-lz");
    return base;
}

bool is_below(const std::string &path, const std::string &dir)
{
    return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > 262144)
        return 0;
    const std::string bytes(reinterpret_cast<const char *>(data) + 1, size - 1);

    mirn::netbuf archive;
    if (data[0] & 1) {
        archive = mirn::netbuf::from_string(bytes);
    } else {
        try {
            mirn::extract_lz_buffer(mirn::netbuf::from_string(bytes), archive);
        } catch (const mirn::exception &) {
            return 0;
        }
        QEL_FUZZ_CHECK(archive.size() < 0x8000000);
    }

    const std::string base = base_dir();
    const std::string outside = base + "/outside";
    const std::string target = base + "/target";
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::remove_all(outside, ec);
    fs::create_directories(outside);
    // The archive lands in <target>/d[/<root>]<suffix>: with an empty root
    // and a suffix that is d's sibling, so both folders get the links an
    // archive might try to write through, to a folder and to a file.
    const std::string victim = outside + "/victim";
    { FILE *f = std::fopen(victim.c_str(), "w"); if (f) std::fclose(f); }
    const std::string destination = target + "/d";
    for (const std::string &dir : {destination, destination + "_sfx"}) {
        fs::create_directories(dir);
        for (const char *name : {"link", "root", "root_sfx"})
            fs::create_directory_symlink(outside, dir + "/" + name, ec);
        fs::create_symlink(victim, dir + "/file", ec);
    }

    std::set<std::string> files;
    try {
        mirn::extract_tar_files(destination, archive, &files, nullptr, (data[0] & 2) ? "_sfx" : "");
    } catch (const mirn::exception &) {
    }
    for (const std::string &file : files)
        QEL_FUZZ_CHECK(is_below(file, target));
    std::size_t outside_entries = 0;
    for (const auto &entry : fs::recursive_directory_iterator(outside, ec)) {
        (void)entry;
        ++outside_entries;
    }
    QEL_FUZZ_CHECK(outside_entries == 1);
    QEL_FUZZ_CHECK(fs::file_size(victim, ec) == 0 && !ec);
    // Nothing beside the two folders appeared in the base.
    std::size_t base_entries = 0;
    for (const auto &entry : fs::directory_iterator(base, ec)) {
        (void)entry;
        ++base_entries;
    }
    QEL_FUZZ_CHECK(base_entries == 2);
    return 0;
}
