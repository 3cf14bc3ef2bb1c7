/*
 * Wraps stdio and POSIX file calls, turning their failures into exceptions. The whole-file
 * functions build a throwing xfile and loop over or call its members, while the path, listing and
 * directory functions go straight to the system. Several error paths depend on errno, so it is
 * saved wherever a cleanup or logging call comes between the failure and its report.
 * expand_filename climbs through dirname and basename, and delete_recursive ends in delete_file or
 * remove_directory at each level. The CRC table is shared by the whole process and has to be built
 * by xfile::init before its entries mean anything.
 */
#include "files.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <linux/fs.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/init_hooks.h>

namespace mirn {

namespace {

std::string_view view(const cstring_ref &p) { return std::string_view(p.data, size_t(p.size)); }

// Both read-write modes map to "r+b", which opens only an existing file; creating it for
// read_write_create is the constructor's work. A null result marks an unknown mode, which the
// constructor rejects before anything is opened.
const char *stream_mode(int mode)
{
    switch (mode) {
    case xfile::read_binary: return "rb";
    case xfile::write_binary: return "wb";
    case xfile::append_binary: return "ab";
    case xfile::read_write:
    case xfile::read_write_create: return "r+b";
    default: return nullptr;
    }
}

// As root, files opened for writing are opened without following a link at
// the last component, so a link planted in their place cannot redirect them.
FILE *open_stream(const char *path, int mode)
{
    const char *m = stream_mode(mode);
    if (geteuid() != 0 || mode == xfile::read_binary)
        return std::fopen(path, m);
    // These flags repeat what fopen would do for the same mode, because fdopen neither creates nor
    // truncates a file.
    int flags = O_NOFOLLOW | O_CLOEXEC;
    switch (mode) {
    case xfile::write_binary: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case xfile::append_binary: flags |= O_WRONLY | O_CREAT | O_APPEND; break;
    default: flags |= O_RDWR;
    }
    int fd = ::open(path, flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, m);
    if (!f) {
        // close may overwrite errno, and the caller reports the reason why fdopen failed.
        int e = errno;
        ::close(fd);
        errno = e;
    }
    return f;
}

// crc_32_table hands out the address of this array, so a pointer taken before init sees the
// entries once init has filled them.
uint32_t g_crc_table[256];

} // namespace

xfile::xfile(const cstring_ref &path, int mode, bool throw_on_error, int options)
    : m_throw(throw_on_error), m_path(path.str())
{
    // Reported before the mode check and the open, so failed attempts are reported too. option_log
    // takes precedence over the mode: a log opened for appending counts as access_log, not
    // access_write.
    record_file_access(view(path), options == option_log ? access_log
                                   : mode != read_binary ? access_write
                                                         : access_read);
    if (!stream_mode(mode)) {
        errno = EINVAL;
        fail("invalid_mode");
        return;
    }
    m_file = open_stream(m_path.c_str(), mode);
    // "r+b" fails on a missing file, so the file is created empty and opened again. O_EXCL makes
    // the creation fail if another process got there first, and the second open then picks up that
    // process's file. If both opens fail, errno comes from the second one.
    if (!m_file && mode == read_write_create) {
        int fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0)
            ::close(fd);
        m_file = open_stream(m_path.c_str(), mode);
    }
    if (!m_file)
        fail("fopen");
}

xfile::~xfile()
{
    // An exception must not leave a destructor, yet close throws when m_throw is set. A caller who
    // needs to know that the last buffered bytes were written calls close itself.
    try {
        close();
    } catch (...) {
    }
}

void xfile::fail(const char *operation)
{
    if (!m_throw)
        return;
    // Read before the message is built, since string allocation and the other calls may change
    // errno. Callers must therefore reach this function with errno still set by the failed
    // operation.
    int e = errno;
    exception ex(std::to_string(e) + " (" + safe_strerror(e) + ") function=" + operation + " file=" + m_path);
    throw ex;
}

// Appends at most 65536 bytes and keeps what the string already holds, so calling it until it
// returns false gathers the file.
bool xfile::read(std::string &out)
{
    if (!m_file)
        return false;
    char block[65536];
    size_t n = std::fread(block, 1, sizeof block, m_file);
    out.append(block, n);
    return n > 0;
}

bool xfile::read(netbuf &out, size_t block)
{
    if (!m_file)
        return false;
    // 0 means the default of 65536 bytes, and larger requests are capped at 4194304, which also
    // keeps the int casts below in range.
    if (block == 0 || block > 65536 * 64)
        block = block == 0 ? 65536 : 65536 * 64;
    // Room for a full block is added first and the unused tail taken off after the read: with 10
    // bytes left in the file and the default block, 65536 are added and 65526 removed.
    char *room = out.allocate_back(int(block));
    size_t n = std::fread(room, 1, block, m_file);
    out.erase_back(int(block - n));
    return n > 0;
}

// Reads ahead in blocks of up to 256 bytes and keeps the surplus in m_line_buffer. For "ab\r\ncd"
// the first call buffers all 6 bytes, finds the LF at 3, returns "ab" and keeps "cd"; the second
// returns "cd" and the third false. The read methods don't look at m_line_buffer, so they would
// miss bytes already taken from the stream here.
bool xfile::getline(std::string &line)
{
    size_t nl;
    while ((nl = m_line_buffer.find('\n')) == std::string::npos) {
        char block[256];
        size_t n = m_file ? std::fread(block, 1, sizeof block, m_file) : 0;
        if (n == 0) {
            // At the end of input a last line without LF still counts as a line; false comes only
            // when nothing is left over.
            if (m_line_buffer.empty())
                return false;
            line.swap(m_line_buffer);
            // After the swap the buffer holds the caller's old text, which would otherwise turn up
            // as the next line.
            m_line_buffer.clear();
            return true;
        }
        m_line_buffer.append(block, n);
    }
    line.assign(m_line_buffer, 0, nl);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    m_line_buffer.erase(0, nl + 1);
    return true;
}

void xfile::write(const char *data, size_t length)
{
    if (!m_file || std::fwrite(data, 1, length, m_file) != length) {
        // With no stream there was no system call to set errno, so a matching code is supplied for
        // the message.
        if (!m_file)
            errno = EBADF;
        fail("fwrite");
    }
}

void xfile::write(const string_ref &text) { write(text.data, size_t(text.size)); }

void xfile::writeline(const string_ref &text)
{
    std::string line(text.data, size_t(text.size));
    line += '\n';
    write(line.data(), line.size());
    flush();
}

void xfile::write(const netbuf &data)
{
    for (netbuf::iterator it(data); it.valid(); it.next()) {
        const char *p;
        int n;
        it.get(p, n);
        write(p, size_t(n));
    }
}

void xfile::flush()
{
    if (!m_file) {
        errno = EBADF;
        fail("fflush");
        return;
    }
    if (std::fflush(m_file) != 0)
        fail("fflush");
}

void xfile::close()
{
    if (!m_file)
        return;
    FILE *f = m_file;
    // fclose ends the stream even when it fails, so the pointer is dropped first; a later close or
    // the destructor then does nothing.
    m_file = nullptr;
    if (std::fclose(f) != 0)
        fail("fclose");
}

void xfile::truncate(unsigned long long length)
{
    if (m_file) {
        // Buffered bytes go out before the cut; written afterwards, they could make the file
        // longer again.
        std::fflush(m_file);
        if (ftruncate(fileno(m_file), off_t(length)) != 0) {
        }
    }
}

void xfile::init()
{
    // The CRC-32 table of the file layer (reflected polynomial 0xEDB88320).
    for (uint32_t i = 0; i < 256; ++i) {
        // Each entry is its index pushed through eight shift steps, low bit first. Index 128
        // shifts down to 1 in seven steps, and the eighth turns that 1 into 0xEDB88320.
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        g_crc_table[i] = c;
    }
}

const uint32_t *xfile::crc_32_table() { return g_crc_table; }

void get_file(std::string &out, const cstring_ref &path)
{
    // The reads append, so old content has to go first. It is also gone if the open then throws.
    out.clear();
    xfile f(path, xfile::read_binary, true);
    while (f.read(out)) {
    }
}

void get_file(netbuf &out, const cstring_ref &path, size_t block)
{
    out.clear();
    xfile f(path, xfile::read_binary, true);
    while (f.read(out, block)) {
    }
}

void put_file(const cstring_ref &path, const string_ref &text)
{
    xfile f(path, xfile::write_binary, true);
    f.write(text);
    // Closed explicitly because buffered data may only reach the file here; the destructor would
    // swallow that error.
    f.close();
}

void put_file(const cstring_ref &path, const netbuf &data)
{
    xfile f(path, xfile::write_binary, true);
    f.write(data);
    f.close();
}

bool write_whole(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may accept only part of the bytes, so each round continues after those already
        // taken.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

bool file_exists(const cstring_ref &path)
{
    record_file_access(view(path), access_inspect);
    struct stat st;
    // stat follows links, so a link whose target is missing counts as not existing.
    return ::stat(path.data, &st) == 0;
}

bool is_directory(const cstring_ref &path)
{
    record_file_access(view(path), access_inspect);
    struct stat st;
    // Unlike file_exists, a missing path is an error here and not a plain false.
    if (::stat(path.data, &st) != 0)
        throw exception::function("is_directory");
    return S_ISDIR(st.st_mode);
}

bool is_file(const cstring_ref &path)
{
    record_file_access(view(path), access_inspect);
    struct stat st;
    if (::stat(path.data, &st) != 0)
        throw exception::function("is_file");
    return S_ISREG(st.st_mode);
}

std::string dirname(std::string p)
{
    // A leading "/" or a drive letter makes the path absolute, which decides how a path cut down
    // to its root is returned.
    bool absolute = (!p.empty() && p[0] == '/') || (p.size() > 1 && p[1] == ':');
    bool cut = false;
    size_t at = p.rfind('/');
    if (at != std::string::npos) {
        p.erase(at);
        cut = true;
    }
    at = p.rfind('\\');
    if (at != std::string::npos) {
        p.erase(at);
        cut = true;
    }
    if (!cut)
        return ".";
    // The cut removed the root's own separator, so it is put back: "/usr" becomes "" and returns
    // "/", and "C:\x" becomes "C:" and returns "C:\". "/usr/lib" still has a separator after the
    // cut and returns "/usr" below.
    if (absolute && p.find_first_of("/\\") == std::string::npos)
        return p.empty() ? "/" : p + "\\";
    return p;
}

std::string basename(std::string p)
{
    // Both separators are tried in turn, so "a/b\c" gives "c". A path ending in a separator gives
    // "".
    size_t at = p.rfind('/');
    if (at != std::string::npos)
        p.erase(0, at + 1);
    at = p.rfind('\\');
    if (at != std::string::npos)
        p.erase(0, at + 1);
    return p;
}

std::string expand_filename(const cstring_ref &path)
{
    record_file_access(view(path), access_inspect);
    char resolved[PATH_MAX];
    // realpath succeeds only if the whole path exists; otherwise the parent is expanded and the
    // last name added back. If only /tmp exists, "/tmp/new/f" goes up to "/tmp", which resolves,
    // and the names new and f are appended on the way back.
    if (::realpath(path.data, resolved))
        return resolved;
    std::string p = path.str();
    std::string base;
    std::string rest;
    if (!p.empty() && p[0] == '/') {
        std::string d = dirname(p);
        // dirname returns "/" for "/", so this stops the recursion when not even the root
        // resolves.
        if (d == p)
            throw exception::function("expand_filename");
        base = expand_filename(d);
        rest = basename(p);
    } else {
        base = expand_filename(get_current_dir());
        rest = p;
    }
    // A base of "/" already ends in a separator; adding another would give "//name".
    if (base.empty() || base.back() != '/')
        base += '/';
    return base + rest;
}

std::string get_current_dir()
{
    char buffer[16383];
    if (!::getcwd(buffer, sizeof buffer))
        throw exception::function("get_current_dir");
    return buffer;
}

void change_current_dir(const cstring_ref &path)
{
    record_file_access(view(path), access_inspect);
    if (::chdir(path.data) != 0)
        throw exception::function("change_current_dir");
}

void move_file(const cstring_ref &from, const cstring_ref &to)
{
    record_file_access(view(from), access_write);
    record_file_access(view(to), access_write);
    // The kernel refuses an existing target in the same step as the rename,
    // so nothing can slip in between a check and the move.
    long rc = syscall(SYS_renameat2, AT_FDCWD, from.data, AT_FDCWD, to.data, RENAME_NOREPLACE);
    if (rc == 0)
        return;
    // These two codes mean that the file system or the kernel doesn't support the flagged rename,
    // and lead to the plain one below. Other errors, an existing target among them, are final.
    if (errno != EINVAL && errno != ENOSYS)
        throw exception::function("move_file");
    struct stat st;
    // lstat, not stat, so that a link with a missing target also counts as an existing target.
    if (::lstat(to.data, &st) == 0 || ::rename(from.data, to.data) != 0)
        throw exception::function("move_file");
}

read_dir::read_dir(const cstring_ref &path)
{
    record_file_access(view(path), access_inspect);
    // A failed open leaves m_dir null, and next then returns "" at once, as for an empty
    // directory.
    m_dir = ::opendir(path.data);
}

read_dir::~read_dir()
{
    if (m_dir)
        ::closedir(m_dir);
}

bool read_dir::valid_file(const char *name) { return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0; }

std::string read_dir::next()
{
    while (m_dir) {
        struct dirent *e = ::readdir(m_dir);
        if (!e) {
            ::closedir(m_dir);
            // Clearing the pointer makes further calls return "" and keeps the destructor from
            // closing the directory twice.
            m_dir = nullptr;
            break;
        }
        if (valid_file(e->d_name))
            return e->d_name;
    }
    return {};
}

find_files_os::find_files_os(const cstring_ref &pattern)
{
    record_file_access(view(pattern), access_inspect);
    // -1 stands for a failed glob, which includes a pattern without matches, and makes both fetch
    // methods return null.
    m_next = ::glob(pattern.data, 0, nullptr, &m_glob) == 0 ? 0 : -1;
}

find_files_os::~find_files_os()
{
    if (m_next >= 0)
        ::globfree(&m_glob);
}

// The returned pointer belongs to m_glob and is valid until this object is destroyed. fetch_all
// advances the same position, so a path handed out by one method is not seen again by the other.
const char *find_files_os::fetch_path()
{
    while (m_next >= 0 && size_t(m_next) < m_glob.gl_pathc) {
        const char *p = m_glob.gl_pathv[m_next++];
        if (read_dir::valid_file(p))
            return p;
    }
    return nullptr;
}

const find_files_os::file_s *find_files_os::fetch_all()
{
    while (const char *p = fetch_path()) {
        // A match that has vanished since the glob is skipped. lstat describes a link itself, not
        // its target.
        if (::lstat(p, &m_current.info) == 0) {
            m_current.path = p;
            // The one m_current is reused, so the next call overwrites what the caller holds.
            return &m_current;
        }
    }
    return nullptr;
}

void create_directory(const cstring_ref &path)
{
    record_file_access(view(path), access_write);
    // An entry that already exists counts as success, so repeating the call does no harm.
    if (::mkdir(path.data, 0755) != 0 && errno != EEXIST)
        throw exception::system_error("create_directory", "mkdir");
}

void create_directory_tree(const cstring_ref &path, size_t start, std::vector<std::string> *created)
{
    std::string p = path.str();
    std::vector<std::string> candidates;
    // Collects the prefixes from the outermost inwards, beginning at the first "/" after start.
    // "/a/b/c" with start 0 gives "/a" and "/a/b", then the full path; with start 2 it leaves out
    // "/a", which must then already exist.
    for (size_t at = p.find('/', start + 1); at != std::string::npos; at = p.find('/', at + 1))
        candidates.push_back(p.substr(0, at));
    candidates.push_back(p);
    for (const std::string &c : candidates) {
        if (c.empty())
            continue;
        record_file_access(c, access_write);
        if (::mkdir(c.c_str(), 0755) == 0) {
            // Only directories made by this call are listed, parents before children, so a caller
            // can undo them in reverse order. After a failure the list still names those made so
            // far.
            if (created)
                created->push_back(c);
            continue;
        }
        if (errno == EEXIST)
            continue;
        // Logging may change errno, so the code from mkdir is kept and put back before the
        // exception is built.
        int e = errno;
        errlog("create_directory_tree").log(0, format("Cannot create dir %1%", c));
        errno = e;
        throw exception::system_error("create_directory_tree", "mkdir");
    }
}

void remove_directory(const cstring_ref &path)
{
    record_file_access(view(path), access_write);
    if (::rmdir(path.data) != 0)
        throw exception::system_error_context("remove_directory", "rmdir", path.str());
}

void delete_file(const cstring_ref &path)
{
    record_file_access(view(path), access_write);
    if (::unlink(path.data) != 0)
        throw exception::system_error_context("delete_file", "unlink", path.str());
}

void delete_recursive(const cstring_ref &path)
{
    record_file_access(view(path), access_inspect);
    struct stat st;
    // lstat keeps a link to a directory from being entered: the link is deleted and its target
    // stays untouched.
    if (::lstat(path.data, &st) != 0)
        throw exception::function("delete_recursive");
    if (!S_ISDIR(st.st_mode)) {
        delete_file(path);
        return;
    }
    bool failed = false;
    std::string base = path.str();
    // The directory stays open while its children are deleted, so one descriptor is held per level
    // of depth. If it can't be opened, the removal below is still tried and works for an empty
    // directory.
    if (DIR *d = ::opendir(path.data)) {
        while (struct dirent *e = ::readdir(d)) {
            if (!read_dir::valid_file(e->d_name))
                continue;
            try {
                delete_recursive(base + "/" + e->d_name);
            } catch (const exception &) {
                // One entry that can't be deleted doesn't stop the others from being removed.
                failed = true;
            }
        }
        while (::closedir(d) != 0 && errno == EINTR) {
        }
    }
    remove_directory(path);
    // A child left behind normally makes remove_directory throw first; this line reports a failure
    // when the directory could be removed all the same.
    if (failed)
        throw exception::function("delete_recursive");
}

void delete_locked_file(const cstring_ref &) { throw exception::function("delete_locked_file"); }

std::string user_dir()
{
    if (const char *home = std::getenv("HOME"))
        return home;
    if (const char *tmp = std::getenv("TMPDIR"))
        return tmp;
    throw exception::function("_get_home_dir");
}

std::string desktop_dir() { return user_dir() + "/Desktop"; }

std::string get_temp_path()
{
    if (const char *tmp = std::getenv("TMPDIR"))
        return tmp;
    struct stat st;
    if (::stat("/tmp", &st) == 0)
        return "/tmp";
    throw exception::function("get_temp_path");
}

std::string get_exe_path()
{
    char buffer[16384];
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink adds no terminating zero and cuts long targets silently, so a completely filled
    // buffer is treated as a failure and the string is built from the returned length.
    if (n <= 0 || size_t(n) >= sizeof buffer)
        throw exception::function("get_exe_path");
    return expand_filename(std::string(buffer, size_t(n)));
}

std::string get_this_dll_path()
{
    // Looks up the loaded module that contains this function's own address, which is how a plug-in
    // finds its own file and not the host program's.
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void *>(&get_this_dll_path), &info) == 0)
        throw exception::function("get_this_dll_path");
    // Linked into the program itself: the loader may name it by nothing.
    if (!info.dli_fname || !*info.dli_fname)
        return get_exe_path();
    return expand_filename(info.dli_fname);
}

void init_util_fs() {}

void xfile_init() { xfile::init(); }

} // namespace mirn
