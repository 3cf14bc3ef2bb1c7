#include "mirn-lz-pack.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/data/crypto_random.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>
#include <mirn-rpt/data/lock_file.h>

#include <lzma/LzmaDec.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace mirn {

namespace {

// The text of every failure names this reader, so that a log line points
// at the step that refused the package.
const char source_name[] = "mirn-lz-pack";

const uint32_t max_chunk = 0x7FFFFFF;
const uint32_t max_output = 0x8000000;
const uint32_t max_files = 8192;
const int header_size = 13;

const fmt_dbg &lz_log()
{
    static const fmt_dbg log("lz");
    return log;
}
const fmt_dbg &tar_log()
{
    static const fmt_dbg log("minitar");
    return log;
}
const fmt_dbg &ref_log()
{
    static const fmt_dbg log("buffer_ref");
    return log;
}

// A read position in one contiguous block that checks each length before
// anything is read.
class buffer_ref {
public:
    buffer_ref(const char *data, uint64_t length) : m_data(data), m_length(length) {}

    void check(uint64_t count) const
    {
        if (count > max_chunk) {
            ref_log().fmt_verbose("we cannot handle this size");
            throw exception::fileline(source_name, 72, "check");
        }
        if (count > m_length - m_pos) {
            ref_log().fmt_verbose("not enough data");
            throw exception::fileline(source_name, 78, "check");
        }
    }
    uint32_t count()
    {
        check(4);
        const unsigned char *at = reinterpret_cast<const unsigned char *>(m_data + m_pos);
        m_pos += 4;
        return uint32_t(at[0]) | (uint32_t(at[1]) << 8) | (uint32_t(at[2]) << 16) | (uint32_t(at[3]) << 24);
    }
    // A length-prefixed run of bytes, returned in place.
    const char *bytes(uint32_t &length)
    {
        length = count();
        check(length);
        const char *at = m_data + m_pos;
        m_pos += length;
        return at;
    }
    std::string text()
    {
        uint32_t length = 0;
        const char *at = bytes(length);
        return std::string(at, length);
    }

private:
    const char *m_data;
    uint64_t m_length;
    uint64_t m_pos = 0;
};

void check_path(const std::string &name)
{
    if (name == "." || name.find("..") != std::string::npos) {
        lz_log().fmt_verbose("invalid filename: %1%", name);
        throw exception::fileline(source_name, 23, "check_path");
    }
}

void *sdk_alloc(void *, size_t size) { return std::malloc(size); }
void sdk_free(void *, void *address) { std::free(address); }

// The block a package or an archive is read from: the buffer's own bytes
// when they are contiguous, else one copy.
class flat_view {
public:
    explicit flat_view(const netbuf &buffer)
    {
        int length = 0;
        buffer.front(m_data, length, INT_MAX);
        m_length = length < 0 ? 0 : uint64_t(length);
        if (m_length != uint64_t(buffer.size())) {
            m_copy = buffer.to_string();
            m_data = m_copy.data();
            m_length = m_copy.size();
        }
    }
    const char *data() const { return m_data; }
    uint64_t size() const { return m_length; }

private:
    const char *m_data = nullptr;
    uint64_t m_length = 0;
    std::string m_copy;
};

// Closes a descriptor when the scope ends.
struct fd_holder {
    int fd;
    explicit fd_holder(int f) : fd(f) {}
    ~fd_holder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    fd_holder(const fd_holder &) = delete;
    fd_holder &operator=(const fd_holder &) = delete;
};

// The folder `name` inside `dir`, created when missing and entered without
// following a link.
int enter_directory(int dir, const std::string &name, const std::string &path)
{
    record_file_access(path, access_write);
    if (::mkdirat(dir, name.c_str(), 0755) != 0 && errno != EEXIST)
        throw exception::system_error_context("create_directory", "mkdir", path);
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw exception::system_error_context("create_directory", "open", path);
    return fd;
}

void write_all(int fd, const char *data, uint64_t length, const std::string &path)
{
    while (length > 0) {
        size_t piece = length > (1u << 30) ? (1u << 30) : size_t(length);
        ssize_t written = ::write(fd, data, piece);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            throw exception::system_error_context("save_single_file", "write", path);
        }
        data += written;
        length -= uint64_t(written);
    }
}

// One file record: folders from the name, then the file with mode 0755.
void save_single_file(int target, const std::string &target_path, buffer_ref &archive,
                      std::set<std::string> *files)
{
    std::string name = archive.text();
    if (name.empty())
        throw exception::fileline(source_name, 108, "save_single_file");
    check_path(name);

    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= name.size()) {
        size_t slash = name.find('/', start);
        if (slash == std::string::npos)
            slash = name.size();
        if (slash > start)
            pieces.push_back(name.substr(start, slash - start));
        start = slash + 1;
    }
    if (pieces.empty())
        throw exception::fileline(source_name, 108, "save_single_file");

    std::string path = target_path;
    int dir = target;
    std::unique_ptr<fd_holder> inner;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        if (pieces[i] == ".")
            continue;
        path += "/" + pieces[i];
        int next = enter_directory(dir, pieces[i], path);
        inner = std::make_unique<fd_holder>(next);
        dir = next;
    }
    const std::string &leaf = pieces.back();
    path += "/" + leaf;

    uint32_t length = 0;
    const char *data = archive.bytes(length);

    record_file_access(path, access_write);
    // Whatever is in the way (a file of an earlier run, or a link) is
    // removed, not written through; the new file is made fresh.
    if (::unlinkat(dir, leaf.c_str(), 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        throw exception::system_error_context("save_single_file", "unlink", path);
    fd_holder file(::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
    if (file.fd < 0) {
        exception e = exception::function("save_single_file");
        e.stream() << " cannot create " << path << ": " << system_error_string();
        throw e;
    }
    // Recorded at once: a write that fails midway leaves a file the caller
    // must know of.
    if (files)
        files->insert(path);
    write_all(file.fd, data, length, path);
    // The mode at creation is cut by the umask.
    if (::fchmod(file.fd, 0755) != 0)
        throw exception::system_error_context("save_single_file", "fchmod", path);
}

bool lock_held(lock_directory *lock) { return lock && lock->lock && lock->lock->locked(); }

} // namespace

void extract_lz_buffer(const netbuf &package, netbuf &output)
{
    lz_log().fmt_verbose("extract: %1%", package.size());
    flat_view in(package);
    if (in.size() < uint64_t(header_size))
        throw exception::fileline(source_name, 165, "extract_lz_buffer");
    const unsigned char *header = reinterpret_cast<const unsigned char *>(in.data());
    if (header[0] >= 9 * 5 * 5) {
        lz_log().fmt_verbose("properties error");
        throw exception::fileline(source_name, 174, "extract_lz_buffer");
    }
    uint32_t size = uint32_t(header[5]) | (uint32_t(header[6]) << 8) | (uint32_t(header[7]) << 16) |
                    (uint32_t(header[8]) << 24);
    if (size >= max_output) {
        lz_log().fmt_verbose("we cannot handle this size");
        throw exception::fileline(source_name, 187, "extract_lz_buffer");
    }

    output.clear();
    char *out = size > 0 ? output.allocate_back(int(size) + 1024) : nullptr;
    SizeT out_length = size;
    SizeT in_length = SizeT(in.size() - header_size);
    ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
    ISzAlloc alloc = {sdk_alloc, sdk_free};
    unsigned char empty_out = 0;
    // The decoder uses the output as its dictionary; it allocates only its
    // probability tables (a few MiB at most) through `alloc`.
    SRes res = LzmaDecode(out ? reinterpret_cast<Byte *>(out) : &empty_out, &out_length,
                          reinterpret_cast<const Byte *>(in.data() + header_size), &in_length, header,
                          LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status, &alloc);
    if (res != SZ_OK || out_length != size) {
        lz_log().fmt_verbose("extract failed, res:%1% size:%2%", res, out_length);
        output.clear();
        throw exception::fileline(source_name, 211, "extract_lz_buffer");
    }
    if (out)
        output.erase_back(1024);
    lz_log().fmt_verbose("got: %1%", output.size());
}

void extract_tar_files(const std::string &destination, const netbuf &archive, std::set<std::string> *files,
                       lock_directory **lock, const std::string &suffix)
{
    tar_log().fmt_verbose("extract size: %2% to: %1%", destination, archive.size());
    flat_view view(archive);
    buffer_ref in(view.data(), view.size());

    std::string root = in.text();
    tar_log().fmt_verbose("dest: %1%", root);
    check_path(root);

    std::string target;
    if (destination.empty()) {
        if (!root.empty() && root[0] == '/')
            throw exception::fileline(source_name, 232, "extract_tar_files");
        target = root;
    } else {
        target = root.empty() ? destination : destination + "/" + root;
    }
    target += suffix;

    if (lock) {
        *lock = new lock_directory(target);
        target = (*lock)->path;
    } else if (!target.empty()) {
        create_directory(target);
    }
    // Writing into a folder whose lock another process holds would mix two
    // extractions; such a target fails like a missing one.
    bool usable = !target.empty() && file_exists(target) && (!lock || lock_held(*lock));
    int target_fd = usable ? ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (target_fd < 0) {
        if (lock) {
            delete *lock;
            *lock = nullptr;
        }
        throw exception::fileline(source_name, 250, "extract_tar_files");
    }
    fd_holder target_holder(target_fd);

    uint32_t count = in.count();
    tar_log().fmt_verbose("files: %1%", count);
    if (count > max_files)
        throw exception::fileline(source_name, 256, "extract_tar_files");
    for (uint32_t i = 0; i < count; ++i)
        save_single_file(target_fd, target, in, files);
}

void extract_lz_files(const std::string &destination, const netbuf &package, std::set<std::string> *files,
                      lock_directory **lock, const std::string &suffix)
{
    netbuf archive;
    extract_lz_buffer(package, archive);
    extract_tar_files(destination, archive, files, lock, suffix);
}

namespace {

// What a failed attempt wrote goes again: a refused package leaves none of
// its files behind, and its folders go when they are empty. The paths all
// lie inside the attempt's locked folder; unlink and rmdir never follow a
// link.
void drop_attempt(const std::set<std::string> &written, const lock_directory *lock)
{
    std::set<std::string> folders;
    for (const std::string &path : written) {
        ::unlink(path.c_str());
        for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0; slash = path.rfind('/', slash - 1)) {
            const std::string folder = path.substr(0, slash);
            if (!lock || folder.size() <= lock->path.size())
                break;
            folders.insert(folder);
        }
    }
    // Longer paths first: children before their parents.
    std::vector<std::string> order(folders.begin(), folders.end());
    std::sort(order.begin(), order.end(), [](const std::string &a, const std::string &b) { return a.size() > b.size(); });
    for (const std::string &folder : order)
        ::rmdir(folder.c_str());
}

} // namespace

lock_directory *extract_lz_files_ex(const std::string &destination, const netbuf &package,
                                    std::set<std::string> *files)
{
    std::string suffix;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (attempt == 1) {
            // A name nobody can guess ahead, so no one can prepare the
            // second folder for us.
            std::string bytes;
            xstd::crypto_random_bytes(bytes, 4, true);
            suffix = "_" + xstd::hexcode(bytes);
        }
        lock_directory *lock = nullptr;
        std::set<std::string> written;
        try {
            extract_lz_files(destination, package, &written, &lock, suffix);
            if (files)
                files->insert(written.begin(), written.end());
            return lock;
        } catch (const std::exception &e) {
            lz_log().fmt_verbose("extract attempt %1% failed: %2%", attempt + 1, e.what());
            drop_attempt(written, lock);
            delete lock;
        } catch (...) {
            lz_log().fmt_verbose("extract attempt %1% failed", attempt + 1);
            drop_attempt(written, lock);
            delete lock;
        }
    }
    return nullptr;
}

lock_directory *extract_lz_files_ex(const std::string &destination, const std::string &package,
                                    std::set<std::string> *files)
{
    if (package.size() > size_t(INT_MAX))
        return nullptr;
    netbuf wrapped;
    wrapped.append_raw_static(package.data(), int(package.size()), false);
    return extract_lz_files_ex(destination, wrapped, files);
}

} // namespace mirn
