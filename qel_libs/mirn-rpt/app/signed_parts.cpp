#include "signed_parts.h"

#include "app_fs.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/crypto_hash.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/hex.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>

namespace mirn {

namespace {

const fmt_dbg &cache_log()
{
    static const fmt_dbg log("File part cache");
    return log;
}

const char cache_prefix[] = "file_cache_";
const char cache_prefix_v2[] = "file_cache_v2_";

// Names of the regular files in a folder; throws `operation` when the
// folder cannot be opened.
std::vector<std::string> regular_files(const std::string &dir, const char *operation)
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(::opendir(dir.c_str()), &::closedir);
    if (!d)
        throw exception::system_error(operation, "opendir");
    std::vector<std::string> names;
    while (const dirent *e = ::readdir(d.get())) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            names.push_back(name);
    }
    return names;
}

// One temporary name per process and thread, so concurrent stores never
// share a file.
std::string temporary_name(const std::string &dir)
{
    char thread[32];
    std::snprintf(thread, sizeof thread, "%p", reinterpret_cast<void *>(::pthread_self()));
    return dir + "/tmp_" + std::to_string(::getpid()) + "_" + thread;
}

// Writes the bytes to a fresh 0600 file that is not reached through a link.
void write_private(const std::string &path, const netbuf &data)
{
    ::unlink(path.c_str()); // a file left by an earlier failure of this thread
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw exception::system_error("save", "open");
    bool good = true;
    for (netbuf::iterator it(data); good && it.valid(); it.next()) {
        const char *bytes;
        int length;
        it.get(bytes, length);
        while (length > 0) {
            const ssize_t n = ::write(fd, bytes, size_t(length));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                good = false;
                break;
            }
            bytes += n;
            length -= int(n);
        }
    }
    if (::close(fd) != 0)
        good = false;
    if (!good) {
        ::unlink(path.c_str());
        throw exception::function("save");
    }
}

bool exists_no_follow(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

} // namespace

std::string construct_signed_parts::cache_name(const std::string &md5)
{
    return cache_prefix_v2 + xstd::hexcode(md5);
}

int construct_signed_parts::save(const std::string &dir, netbuf &out) const
{
    const fmt_dbg &log = cache_log();
    struct part_to_store {
        netbuf data;
        std::string path;
    };
    struct cache_action {
        std::string path;
        bool remove;
    };
    try {
        out.clear();
        if (chunks.empty()) {
            log.fmt_verbose("error, no chunks");
            return failed;
        }
        log.fmt_verbose("chunks: %1%", chunks.size());
        std::vector<part_to_store> stores;
        std::vector<cache_action> actions;
        for (const chunk &c : chunks) {
            if (c.md5.empty()) {
                log.fmt_verbose("using chunk %1% bytes", c.data.size());
                out.append(c.data);
                if (!c.no_cache) {
                    const std::string path = dir + "/" + cache_name(xstd::get_md5(c.data.to_string()));
                    log.fmt_verbose("marking chunk to be saved into %1%", path);
                    stores.push_back({c.data, path});
                }
                continue;
            }
            // A digest of another length names no part this cache can hold.
            if (c.md5.size() != 16) {
                log.fmt_verbose("error, cached chunk digest of %1% bytes", c.md5.size());
                return failed;
            }
            const std::string path = dir + "/" + cache_name(c.md5);
            log.fmt_verbose("using cached chunk %1% MD5=[%2%]", path, xstd::hexcode(c.md5));
            std::string bytes;
            get_file(bytes, path);
            const std::string digest = xstd::get_md5(bytes);
            log.fmt_verbose("chunk %1% bytes MD5=[%2%]", bytes.size(), xstd::hexcode(digest));
            if (digest != c.md5) {
                log.fmt_verbose("error, corrupt cache");
                return corrupt_cache;
            }
            out.append(bytes);
            if (c.no_cache) {
                log.fmt_verbose("'no_cache': marking cached chunk for removal");
                actions.push_back({path, true});
            } else {
                actions.push_back({path, false});
            }
        }
        if (signature_type == signature_sha512) {
            xstd::sha512 hash;
            for (netbuf::iterator it(out); it.valid(); it.next()) {
                const char *bytes;
                int length;
                it.get(bytes, length);
                hash.update(bytes, size_t(length));
            }
            const std::string digest = hash.finish();
            log.fmt_verbose("bytes=%1% sha512=[%2%]", out.size(), xstd::hexcode(digest));
            if (digest != signature) {
                log.fmt_verbose("signature error, should_be=[%1%]", xstd::hexcode(signature));
                return bad_signature;
            }
        } else {
            log.fmt_verbose("cannot handle signature type %1%, ignoring", int32_t(signature_type));
        }
        const std::string temporary = temporary_name(dir);
        for (const part_to_store &p : stores) {
            log.fmt_verbose("saving temporary file %1%...", temporary);
            write_private(temporary, p.data);
            log.fmt_verbose("... and moving into %1%", p.path);
            try {
                move_file(temporary, p.path);
            } catch (const exception &) {
                // The same bytes are there already (the part came twice, or a
                // concurrent download stored it): the part is stored.
                if (!exists_no_follow(p.path))
                    throw;
                log.fmt_verbose("... %1% is there already", p.path);
                ::unlink(temporary.c_str());
            }
        }
        for (const cache_action &a : actions) {
            if (a.remove) {
                log.fmt_verbose("removing file %1%", a.path);
                delete_file(a.path);
            } else {
                log.fmt_verbose("touching file %1%", a.path);
                touch(a.path);
            }
        }
        log.fmt_verbose("returning ok");
        return ok;
    } catch (...) {
        log.fmt_verbose("returning error");
        return failed;
    }
}

void construct_signed_parts::prepare_cache(const std::string &dir, int max_files)
{
    const fmt_dbg &log = cache_log();
    log.fmt_verbose("preparing cache %1% (%2% max files)", dir, max_files);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno == EEXIST) {
        struct stat st;
        // Parts of a program package are not for other users to read or plant.
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) != 0)
            ::chmod(dir.c_str(), 0700);
    }
    struct aged {
        uint64_t mtime;
        std::string path;
    };
    std::vector<aged> files;
    for (const std::string &name : regular_files(dir, "prepare_cache"))
        if (name.compare(0, sizeof cache_prefix - 1, cache_prefix) == 0) {
            const std::string path = dir + "/" + name;
            files.push_back({file_mtime(path), path});
        }
    log.fmt_verbose("... %1% files in cache", files.size());
    if (max_files >= 0 && files.size() > size_t(max_files)) {
        std::sort(files.begin(), files.end(), [](const aged &a, const aged &b) {
            return a.mtime != b.mtime ? a.mtime < b.mtime : a.path < b.path;
        });
        const size_t drop = std::min(files.size(), size_t(max_files / 2));
        for (size_t i = 0; i < drop; ++i) {
            log.fmt_verbose("removing stale cache file %1%", files[i].path);
            delete_file(files[i].path);
        }
    }
    log.fmt_verbose("... done, cache prepared");
}

void construct_signed_parts::get_my_md5(const std::string &dir, std::set<std::string> &out)
{
    const fmt_dbg &log = cache_log();
    log.fmt_verbose("getting MD5s from %1%", dir);
    for (const std::string &name : regular_files(dir, "get_my_md5"))
        if (name.compare(0, sizeof cache_prefix_v2 - 1, cache_prefix_v2) == 0) {
            std::string digest = name.substr(sizeof cache_prefix_v2 - 1);
            xstd::dehexcode(digest);
            out.insert(digest);
        }
    log.fmt_verbose("... done, %1% MD5s collected", out.size());
}

void construct_signed_parts::set_signed_format_query(std::map<std::string, std::string> &query)
{
    query["use_signed_format"] = "3";
}

void parse_sections(std::map<std::string, std::vector<std::string>> &out, const std::vector<std::string> &lines)
{
    std::string section;
    for (const std::string &line : lines) {
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') {
            const size_t close = line.find(']', first + 1);
            if (close != std::string::npos) {
                section = line.substr(first + 1, close - first - 1);
                out[section];
                continue;
            }
        }
        out[section].push_back(line);
    }
}

bool parse_map_2(ini_sections &out, const std::map<std::string, std::vector<std::string>> &sections)
{
    for (const auto &[name, lines] : sections)
        for (const std::string &line : lines) {
            const size_t at = line.find('=');
            if (at != std::string::npos)
                parse_map_line(out[name], line, at);
        }
    return true;
}

void kvs_load_file(const std::string &path, ini_sections &out)
{
    std::string text;
    get_file(text, path);
    std::vector<std::string> lines;
    get_lines(text, lines);
    std::map<std::string, std::vector<std::string>> sections;
    parse_sections(sections, lines);
    parse_map_2(out, sections);
}

} // namespace mirn
