#pragma once
// Small readers of the Linux system files the asset collector's sources use.
#include <string>

namespace asset_files {

// The whole file, or "" when it cannot be read; at most `limit` bytes.
std::string readText(const std::string &path, size_t limit = 1 << 20);
// The first line without its line end and surrounding blanks.
std::string readLine(const std::string &path);
// The last component of a link's target, "" when `path` is not a link.
std::string linkTargetName(const std::string &path);

} // namespace asset_files
