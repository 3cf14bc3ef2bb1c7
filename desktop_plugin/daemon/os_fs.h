#pragma once
// daemon_impl::os_fs: the restart helper's file-system interface, one
// process-wide object reached through a replaceable pointer, so tests can
// stand in for the installed package or the instance files.
//
// The root service runs what the package and its instance files name, so
// trusted() decides whether a path may be believed at all: no link, owned
// by the service's own user (root in production) and writable by nobody
// else. put_file writes instance files only: 0600 from creation under a
// temporary name that is never followed, then renamed over the target.
#include <mirn-rpt/core/netbuf.h>

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace daemon_impl {

class os_fs {
public:
    static constexpr size_t no_limit = std::numeric_limits<size_t>::max();

    virtual ~os_fs() = default;
    virtual bool file_exists(const std::string &path) = 0;
    // Throws the "is_file" failure when the path cannot be examined.
    virtual bool is_file(const std::string &path) = 0;
    // Throws the "file_get" failure when the file is longer than limit.
    virtual mirn::netbuf file_get(const std::string &path, size_t limit) = 0;
    virtual void put_file(const std::string &path, const mirn::netbuf &data) = 0;
    virtual void delete_file(const std::string &path) = 0;
    virtual std::vector<std::string> find_files(const std::string &pattern) = 0;
    virtual void create_directory_tree(const std::string &path) = 0;
    virtual void create_directory(const std::string &path) = 0;
    virtual void delete_recursive(const std::string &path) = 0;
    virtual void reserved() {}
    virtual int system(const std::string &program, const std::vector<std::string> &args, long long limit_s) = 0;
    // See above; false also when the path cannot be examined.
    virtual bool trusted(const std::string &path) = 0;
};

// The base-library file functions.
class os_fs_impl : public os_fs {
public:
    bool file_exists(const std::string &path) override;
    bool is_file(const std::string &path) override;
    mirn::netbuf file_get(const std::string &path, size_t limit) override;
    void put_file(const std::string &path, const mirn::netbuf &data) override;
    void delete_file(const std::string &path) override;
    std::vector<std::string> find_files(const std::string &pattern) override;
    void create_directory_tree(const std::string &path) override;
    void create_directory(const std::string &path) override;
    void delete_recursive(const std::string &path) override;
    int system(const std::string &program, const std::vector<std::string> &args, long long limit_s) override;
    bool trusted(const std::string &path) override;
};

os_fs &fs();
// Not owned; null puts the default back. Returns the previous one.
os_fs *set_fs(os_fs *replacement);

} // namespace daemon_impl
