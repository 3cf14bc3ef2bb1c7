#include "config_store.h"
#include "hex.h"

#include <cctype>
#include <cstring>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/files.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace xstd {

namespace {

mirn::rec_mutex *g_store_lock = nullptr;

// The lock exists once init_storage ran; a caller that comes first (a test,
// a static initialiser) still gets the one lock.
mirn::rec_mutex &store_lock()
{
    static mirn::rec_mutex *lock = [] {
        if (!g_store_lock)
            g_store_lock = new mirn::rec_mutex;
        return g_store_lock;
    }();
    return *lock;
}

std::map<std::string, std::string> &overlay()
{
    static auto *map = new std::map<std::string, std::string>;
    return *map;
}

std::vector<std::string> key_parts(const std::string &key)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : key) {
        if (c == '\\' || c == '/') {
            if (!part.empty())
                parts.push_back(std::move(part));
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(std::move(part));
    if (parts.empty())
        parts.emplace_back("_");
    for (std::string &p : parts)
        p = urlencode(p, urlencode_strict, true);
    return parts;
}

// The root and the encoded parts; false when the location has no root.
bool resolve(StorageLocation location, const std::string &key, std::string &root,
             std::vector<std::string> &parts)
{
    if (location == user && !std::getenv("HOME"))
        return false;
    root = get_config_dir_ex(location);
    parts = key_parts(key);
    return true;
}

std::string join(const std::string &root, const std::vector<std::string> &parts)
{
    std::string path = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i)
            path += '/';
        path += parts[i];
    }
    return path;
}

bool path_of(StorageLocation location, const std::string &key, std::string &path)
{
    std::string root;
    std::vector<std::string> parts;
    if (!resolve(location, key, root, parts))
        return false;
    path = join(root, parts);
    return true;
}

// The whole file; false when it cannot be opened or read.
bool read_whole(const std::string &path, std::string &out)
{
    mirn::record_file_access(path, mirn::access_read);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, size_t(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    return ok;
}

std::string temp_suffix()
{
    unsigned char bytes[8] = {};
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw mirn::exception::system_error("set_config_string_ex", "getrandom");
        }
        got += size_t(n);
    }
    return xstd::hexcode(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

// Writes the value next to its file under a name that no key encodes to (a
// leading "."), with the final mode from creation, then renames it into
// place. Throws the system-error form naming the failing call.
void write_value(const std::string &dir, const std::string &name, const std::string &value, mode_t mode)
{
    const std::string path = dir + "/" + name;
    const std::string temp = dir + "/." + name + "." + temp_suffix();
    mirn::record_file_access(path, mirn::access_write);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        throw mirn::exception::system_error_context("set_config_string_ex", "open", path);
    size_t done = 0;
    while (done < value.size()) {
        const ssize_t n = ::write(fd, value.data() + done, value.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            mirn::exception e = mirn::exception::system_error_context("set_config_string_ex", "write", path);
            ::close(fd);
            ::unlink(temp.c_str());
            throw e;
        }
        done += size_t(n);
    }
    if (::close(fd) != 0) {
        mirn::exception e = mirn::exception::system_error_context("set_config_string_ex", "close", path);
        ::unlink(temp.c_str());
        throw e;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        mirn::exception e = mirn::exception::system_error_context("set_config_string_ex", "rename", path);
        ::unlink(temp.c_str());
        throw e;
    }
}

// A regular file standing where a folder level is needed gives way (its
// value is lost); levels that cannot be made are skipped, the write then
// fails on its own.
void make_folders(const std::string &root, const std::vector<std::string> &parts)
{
    std::string level = root;
    for (size_t i = 0; i + 1 <= parts.size(); ++i) {
        if (i) {
            if (level.back() != '/')
                level += '/';
            level += parts[i - 1];
        }
        struct stat st;
        if (::lstat(level.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            mirn::record_file_access(level, mirn::access_write);
            ::unlink(level.c_str());
        }
        mirn::record_file_access(level, mirn::access_write);
        ::mkdir(level.c_str(), 0755);
    }
}

void set_file(StorageLocation location, const std::string &key, const std::string &value, mode_t mode)
{
    std::string root;
    std::vector<std::string> parts;
    if (!resolve(location, key, root, parts))
        throw mirn::exception::system_error("set_config_string_ex", "getenv", "HOME not set");
    const std::string path = join(root, parts);
    const std::string overlay_key = "ex_" + path;
    {
        mirn::rec_lock lock(store_lock());
        overlay().erase(overlay_key);
    }
    make_folders(root, parts);
    if (value.empty()) {
        mirn::record_file_access(path, mirn::access_write);
        ::unlink(path.c_str());
        return;
    }
    std::string dir = root;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (i)
            dir += '/';
        dir += parts[i];
    }
    if (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    try {
        write_value(dir, parts.back(), value, mode);
    } catch (const mirn::exception &) {
        // This process keeps reading what it set; the caller learns that no
        // other process will.
        if (location == system) {
            mirn::rec_lock lock(store_lock());
            overlay()[overlay_key] = value;
        }
        throw;
    }
}

} // namespace

void init_storage() { store_lock(); }

std::string get_config_dir_ex(StorageLocation location)
{
    if (location == user) {
        const char *home = std::getenv("HOME");
        if (!home)
            throw mirn::exception::function("get_config_dir_ex");
        std::string root = home;
        if (root.empty() || root.back() != '/')
            root += '/';
        return root + ".tevrin/";
    }
    return mirn::system_path("/etc/tevrin") + "/";
}

std::string get_config_dir_ex(StorageLocation location, const std::string &key)
{
    return join(get_config_dir_ex(location), key_parts(key));
}

std::string get_config_string_ex(StorageLocation location, const std::string &key, StorageType *type)
{
    if (type)
        *type = file;
    std::string path;
    if (!path_of(location, key, path))
        return std::string();
    {
        mirn::rec_lock lock(store_lock());
        auto found = overlay().find("ex_" + path);
        if (found != overlay().end()) {
            if (type)
                *type = memory;
            return found->second;
        }
    }
    std::string value;
    if (!read_whole(path, value))
        value.clear();
    return value;
}

bool read_config_string_ex(StorageLocation location, const std::string &key, std::string &value, std::string *reason)
{
    value.clear();
    std::string path;
    if (!path_of(location, key, path))
        return true;
    {
        mirn::rec_lock lock(store_lock());
        auto found = overlay().find("ex_" + path);
        if (found != overlay().end()) {
            value = found->second;
            return true;
        }
    }
    mirn::record_file_access(path, mirn::access_read);
    // Non-blocking, so that a pipe in the value's place is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT)
        return true;
    if (fd < 0 && errno == ENOTDIR) {
        // No store at all (its root is no folder) holds nothing; a file in
        // place of one of the store's own folders is damage.
        struct stat st{};
        const std::string root = get_config_dir_ex(location);
        if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return true;
        errno = ENOTDIR;
    }
    bool ok = fd >= 0;
    int error = errno;
    struct stat opened{};
    if (ok && (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode))) {
        // A folder or another kind of file where the value belongs.
        ok = false;
        error = 0;
    }
    char buffer[4096];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            value.append(buffer, size_t(n));
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            ok = false;
            error = errno;
        }
    }
    if (fd >= 0)
        ::close(fd);
    if (!ok) {
        value.clear();
        if (reason)
            *reason = path + ": " + (error ? std::strerror(error) : "not a file");
    }
    return ok;
}

std::string config_value_unreadable(StorageLocation location, const std::string &key)
{
    std::string value, reason;
    return read_config_string_ex(location, key, value, &reason) ? std::string() : reason;
}

uint64_t get_config_count_ex(StorageLocation location, const std::string &key, uint64_t fallback)
{
    const std::string text = get_config_string_ex(location, key);
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return fallback;
    const size_t last = text.find_last_not_of(" \t\r\n");
    uint64_t value = 0;
    for (size_t i = first; i <= last; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9' || value > (UINT64_MAX - uint64_t(c - '0')) / 10)
            return fallback;
        value = value * 10 + uint64_t(c - '0');
    }
    return value ? value : fallback;
}

void set_config_string_ex(StorageLocation location, const std::string &key, const std::string &value,
                          StorageType type)
{
    if (type == file) {
        set_file(location, key, value, location == user ? 0600 : 0666);
        return;
    }
    std::string path;
    if (!path_of(location, key, path))
        return;
    mirn::rec_lock lock(store_lock());
    overlay().erase("ex_" + path);
    if (!value.empty())
        overlay()["ex_" + path] = value;
}

void set_config_secret_ex(StorageLocation location, const std::string &key, const std::string &value)
{
    set_file(location, key, value, 0600);
}

void list_config_values_ex(StorageLocation location, const std::string &key,
                           std::map<std::string, std::string> &values)
{
    std::string path;
    if (!path_of(location, key, path))
        return;
    mirn::read_dir dir(path);
    for (std::string name = dir.next(); !name.empty(); name = dir.next()) {
        // A value being written right now; no key encodes to such a name.
        if (name[0] == '.')
            continue;
        const std::string entry = path + "/" + name;
        struct stat st;
        if (::stat(entry.c_str(), &st) != 0)
            break;
        if (S_ISDIR(st.st_mode))
            continue;
        std::string value;
        if (!read_whole(entry, value))
            continue;
        values[urldecode(name, true)] = std::move(value);
    }
}

void list_config_keys_ex(StorageLocation location, const std::string &key, std::vector<std::string> &keys)
{
    std::string path;
    if (!path_of(location, key, path))
        return;
    mirn::record_file_access(path, mirn::access_inspect);
    mirn::read_dir dir(path);
    for (std::string name = dir.next(); !name.empty(); name = dir.next()) {
        if (name[0] == '.')
            continue;
        struct stat st;
        if (::lstat((path + "/" + name).c_str(), &st) != 0)
            return;
        if (S_ISDIR(st.st_mode))
            keys.push_back(urldecode(name, true));
    }
}

bool rename_config_storage(StorageLocation location, const std::string &from, const std::string &to)
{
    std::string old_path, new_path;
    if (!path_of(location, from, old_path) || !path_of(location, to, new_path))
        return false;
    mirn::record_file_access(old_path, mirn::access_write);
    mirn::record_file_access(new_path, mirn::access_write);
    return ::rename(old_path.c_str(), new_path.c_str()) == 0;
}

bool replace_config_storage(StorageLocation location, const std::string &from, const std::string &to)
{
    std::string new_path, old_path;
    if (!path_of(location, from, new_path) || !path_of(location, to, old_path))
        return false;
    mirn::record_file_access(new_path, mirn::access_write);
    mirn::record_file_access(old_path, mirn::access_write);
    // A group that is not there yet is simply renamed; one that is there is
    // exchanged with the new one, which leaves the old group under the new
    // one's name for removal.
    if (::syscall(SYS_renameat2, AT_FDCWD, new_path.c_str(), AT_FDCWD, old_path.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno != EEXIST)
        return false;
    if (::syscall(SYS_renameat2, AT_FDCWD, new_path.c_str(), AT_FDCWD, old_path.c_str(), RENAME_EXCHANGE) != 0)
        return false;
    try {
        mirn::delete_recursive(new_path);
    } catch (const mirn::exception &) {
    }
    return true;
}

void delete_config_storage(StorageLocation location, const std::string &key)
{
    std::string path;
    if (!path_of(location, key, path))
        return;
    try {
        mirn::delete_recursive(path);
    } catch (const mirn::exception &) {
    }
}

bool exists_config_storage(StorageLocation location, const std::string &key)
{
    std::string path;
    if (!path_of(location, key, path))
        return false;
    mirn::record_file_access(path, mirn::access_inspect);
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string format_config_list(const std::vector<std::string> &list)
{
    std::string out = "{";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i)
            out += ",";
        out += '"';
        for (const char ch : list[i]) {
            const auto c = static_cast<unsigned char>(ch);
            if (c == '"' || c == '\\') {
                out += '\\';
                out += ch;
            } else if (c == '\n') {
                out += "\\n";
            } else if (c == '\r') {
                out += "\\r";
            } else if (c == '\t') {
                out += "\\t";
            } else if (c < 32 || c >= 127) {
                const char digits[] = {'\\', char('0' + (c >> 6)), char('0' + ((c >> 3) & 7)), char('0' + (c & 7))};
                out.append(digits, 4);
            } else {
                out += ch;
            }
        }
        out += '"';
    }
    out += "}";
    return out;
}

bool parse_config_list(const std::string &text, std::vector<std::string> &list)
{
    list.clear();
    size_t i = 0;
    const size_t n = text.size();
    auto skip_space = [&] {
        while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
            ++i;
    };
    auto fail = [&] {
        list.clear();
        return false;
    };
    skip_space();
    if (i >= n || text[i++] != '{')
        return fail();
    skip_space();
    if (i < n && text[i] == '}') {
        ++i;
        skip_space();
        return i == n ? true : fail();
    }
    for (;;) {
        skip_space();
        if (i >= n || text[i++] != '"')
            return fail();
        std::string item;
        for (;;) {
            if (i >= n)
                return fail();
            char c = text[i++];
            if (c == '"')
                break;
            if (c != '\\') {
                item += c;
                continue;
            }
            if (i >= n)
                return fail();
            c = text[i++];
            switch (c) {
            case 'n': item += '\n'; break;
            case 'r': item += '\r'; break;
            case 't': item += '\t'; break;
            case 'a': item += '\a'; break;
            case 'b': item += '\b'; break;
            case 'f': item += '\f'; break;
            case 'v': item += '\v'; break;
            case 'x': {
                int value = 0, digits = 0;
                while (i < n && digits < 2 && std::isxdigit(static_cast<unsigned char>(text[i]))) {
                    const char h = text[i++];
                    value = value * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
                    ++digits;
                }
                if (!digits)
                    return fail();
                item += char(value);
                break;
            }
            default:
                if (c >= '0' && c <= '7') {
                    int value = c - '0';
                    for (int d = 0; d < 2 && i < n && text[i] >= '0' && text[i] <= '7'; ++d)
                        value = value * 8 + (text[i++] - '0');
                    if (value > 255)
                        return fail();
                    item += char(value);
                } else {
                    item += c;  // \" \\ \' \? and the rest stand for themselves
                }
            }
        }
        list.push_back(std::move(item));
        skip_space();
        if (i < n && text[i] == ',') {
            ++i;
            continue;
        }
        if (i < n && text[i] == '}') {
            ++i;
            skip_space();
            return i == n ? true : fail();
        }
        return fail();
    }
}

int get_config_list(StorageLocation location, const std::string &key, std::vector<std::string> &list)
{
    if (!parse_config_list(get_config_string_ex(location, key), list))
        return 0;
    return int(list.size());
}

void set_config_list(StorageLocation location, const std::string &key, const std::vector<std::string> &list,
                     StorageType type)
{
    set_config_string_ex(location, key, format_config_list(list), type);
}

} // namespace xstd
