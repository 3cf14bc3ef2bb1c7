#pragma once
// The file-access report: every file-system operation of the library tells
// the host's optional hook which path it is about to touch and how.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace mirn {

enum file_access_t : int32_t {
    access_read = 0,
    access_write = 1,
    access_inspect = 2,
    access_log = 4,
};

// The hook's shape: void(const char* path, size_t length, int kind).
typedef void (*file_access_hook)(const char *path, size_t length, int kind);

// Calls the installed hook, if any; otherwise does nothing.
void record_file_access(std::string_view path, file_access_t kind);

} // namespace mirn
