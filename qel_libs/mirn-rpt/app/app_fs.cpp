#include <mirn-rpt/app/app_fs.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/file_access.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/data/files.h>

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

namespace mirn {

void fix_separators(std::string &path) { std::replace(path.begin(), path.end(), '\\', '/'); }

uint64_t file_mtime(const std::string &path)
{
    record_file_access(path, access_inspect);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw exception::function("file_mtime");
    return static_cast<uint64_t>(st.st_mtime);
}

uint64_t filesize(const std::string &path)
{
    record_file_access(path, access_inspect);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        throw exception::function("filesize");
    return static_cast<uint64_t>(st.st_size);
}

void find_files(std::vector<std::string> &out, const std::string &pattern)
{
    record_file_access(pattern, access_inspect);
    glob_t g{};
    if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
        for (size_t i = 0; i < g.gl_pathc; ++i) {
            const char *p = g.gl_pathv[i];
            const char *slash = std::strrchr(p, '/');
            const char *name = slash ? slash + 1 : p;
            if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
                continue;
            out.emplace_back(p);
        }
    }
    ::globfree(&g);
}

void touch(const std::string &path)
{
    record_file_access(path, access_write);
    // utimensat never creates the file; a missing one just fails.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

std::string user_dir_common()
{
    const std::string path = dirname(user_dir()) + "/Shared";
    if (!file_exists(path)) {
        const errlog log("user_dir_common");
        log.log(0, format("creating path: [%1%]", path));
        create_directory(path);
        log.log(0, "chmod");
        if (::chmod(path.c_str(), 02775) != 0)
            throw exception::function("user_dir_common");
        log.log(0, "done");
    }
    return path;
}

bool can_share_path(const std::string &) { return true; }

std::set<std::string> get_disks() { return {"/"}; }

} // namespace mirn
