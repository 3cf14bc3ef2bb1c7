#pragma once
// Reading a small file that another, less trusted user may have placed or
// replaced: the status folder is writable by every user, and root's GUI
// runs read files named on its command line.
//
// read_owned_file opens without following a link, takes only a regular
// file owned by one of `owners`, and refuses one larger than `cap` bytes.
// False (and `out` empty) on any of these or on a read error. Any thread.
#include <sys/types.h>

#include <cstddef>
#include <set>
#include <string>

namespace qel_jox {

bool read_owned_file(const std::string &path, const std::set<uid_t> &owners, std::size_t cap, std::string &out);

} // namespace qel_jox
