#pragma once
// Packages: an LZMA-alone stream (13-byte header with an explicit size below
// 128 MiB) around a "minitar" archive of the library's own (a root folder
// name, a file count up to 8192, then name, length and data of each file).
//
// Extraction keeps every file below the target folder: names with ".." or
// the name "." are refused, leading and doubled "/" only lead back under the
// target, and no link already present in the target tree is ever followed
// (folders are entered and files created without following links, a file in
// the way is replaced, never written through). Every file gets the mode
// 0755. A failure stops at once with a mirn::exception; files written before
// it stay. Everything runs on the calling thread.
#include <set>
#include <string>

namespace mirn {

class netbuf;
class lock_directory;

// Clears `output` and fills it with the decompressed bytes.
void extract_lz_buffer(const netbuf &package, netbuf &output);

// Unpacks the archive under `destination` (plus the root and `suffix`).
// `files` receives the path of every file written. With `lock`, the target is
// claimed with a lock_directory stored through it (the caller owns it); a
// target whose lock cannot be held fails.
void extract_tar_files(const std::string &destination, const netbuf &archive, std::set<std::string> *files,
                       lock_directory **lock, const std::string &suffix);
// extract_lz_buffer, then extract_tar_files.
void extract_lz_files(const std::string &destination, const netbuf &package, std::set<std::string> *files,
                      lock_directory **lock, const std::string &suffix);

// Extracts under a lock, and when that fails once more into a sibling folder
// named with "_" and eight random hexadecimal digits. Returns the lock of the
// attempt that worked (owned by the caller), or null; never throws. `files`
// receives only the paths of the attempt that worked.
lock_directory *extract_lz_files_ex(const std::string &destination, const netbuf &package,
                                    std::set<std::string> *files);
// The same over a package held in a text, which is not copied.
lock_directory *extract_lz_files_ex(const std::string &destination, const std::string &package,
                                    std::set<std::string> *files);

} // namespace mirn
