#pragma once
// File-system primitives of the base library: the buffered file
// mirn::xfile, whole-file read and write, path arithmetic that accepts "/"
// and "\", listings and glob patterns, directories and trees, and the
// well-known locations.
//
// Every operation that touches a path reports it first to the host's
// file-access hook (mirn::record_file_access). Failures throw mirn::exception
// in the forms named at each function; file_exists, read_dir and
// find_files_os only probe and never throw. Objects belong to one thread at a
// time; the current directory is one per process.
#include <sys/stat.h>

#include <glob.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <dirent.h>

#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/string_ref.h>

namespace mirn {

class xfile {
public:
    enum mode { read_binary = 0, write_binary = 1, append_binary = 2, read_write = 3, read_write_create = 4 };
    enum { option_log = 4 };

    // Opens the file. With throw_on_error every failure throws
    // "<errno> (<text>) function=<op> file=<path>"; without it failures are
    // silent and a failed open leaves the object closed. As root a file
    // opened for writing is never reached through a link.
    xfile(const cstring_ref &path, int mode, bool throw_on_error, int options = 0);
    ~xfile();
    xfile(const xfile &) = delete;
    xfile &operator=(const xfile &) = delete;

    explicit operator bool() const { return m_file != nullptr; }
    // True when no file is open.
    bool operator!() const { return m_file == nullptr; }
    operator FILE *() const { return m_file; }

    bool read(std::string &out);
    bool read(netbuf &out, size_t block = 0);
    bool getline(std::string &line);
    void write(const string_ref &text);
    void write(const char *data, size_t length);
    void write(const netbuf &data);
    // The text and one LF in a single write, so lines of writers that share
    // the file never interleave inside a line.
    void writeline(const string_ref &text);
    void flush();
    void close();
    void truncate(unsigned long long length);

    // Builds the CRC-32 table (reflected polynomial 0xEDB88320) at start-up.
    static void init();
    // That table: all zeros until init has run.
    static const uint32_t *crc_32_table();

private:
    void fail(const char *operation);

    FILE *m_file = nullptr;
    bool m_throw;
    std::string m_line_buffer;
    std::string m_path;
};

void get_file(std::string &out, const cstring_ref &path);
void get_file(netbuf &out, const cstring_ref &path, size_t block = 0);
void put_file(const cstring_ref &path, const string_ref &text);
void put_file(const cstring_ref &path, const netbuf &data);

// Writes every byte of `bytes` to `fd`, again after an interruption; false
// on any failure or a write that makes no progress (errno says which).
bool write_whole(int fd, const std::string &bytes);

bool file_exists(const cstring_ref &path);
bool is_directory(const cstring_ref &path);
bool is_file(const cstring_ref &path);
std::string dirname(std::string path);
std::string basename(std::string path);
// The absolute path with its longest existing part resolved and the missing
// rest appended as written.
std::string expand_filename(const cstring_ref &path);
std::string get_current_dir();
void change_current_dir(const cstring_ref &path);
// Never replaces an existing target: throws "move_file" instead.
void move_file(const cstring_ref &from, const cstring_ref &to);

class read_dir {
public:
    explicit read_dir(const cstring_ref &path);
    ~read_dir();
    read_dir(const read_dir &) = delete;
    read_dir &operator=(const read_dir &) = delete;
    // The next entry name without "." and ".."; "" at the end.
    std::string next();
    static bool valid_file(const char *name);

private:
    DIR *m_dir;
};

class find_files_os {
public:
    struct file_s {
        const char *path;
        struct stat info;
    };
    explicit find_files_os(const cstring_ref &pattern);
    ~find_files_os();
    find_files_os(const find_files_os &) = delete;
    find_files_os &operator=(const find_files_os &) = delete;
    const char *fetch_path();
    const file_s *fetch_all();

private:
    glob_t m_glob{};
    file_s m_current{};
    long m_next;
};

void create_directory(const cstring_ref &path);
void create_directory_tree(const cstring_ref &path, size_t start, std::vector<std::string> *created);
void remove_directory(const cstring_ref &path);
void delete_file(const cstring_ref &path);
void delete_recursive(const cstring_ref &path);
[[noreturn]] void delete_locked_file(const cstring_ref &path);

std::string user_dir();
std::string desktop_dir();
std::string get_temp_path();
std::string get_exe_path();
// The file of the executable or shared library this code was linked into
// (a plug-in's own path when the library is linked into a plug-in).
std::string get_this_dll_path();

void init_util_fs();

} // namespace mirn
