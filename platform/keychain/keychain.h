#pragma once
// The keychain's stand-in: generic-password items kept as files.
//
// Each user has a folder of its own, "<root>/Library/Keychains/qel/<uid>"
// (0700, owned by that uid), under a shared parent that is 1777 when this
// code makes it. An item is one 0600 file whose name is a digest of its
// service and account, holding the value's bytes and nothing else.
//
// Guarantees:
// - A value is written under a fresh temporary name (O_CREAT|O_EXCL|
//   O_NOFOLLOW, 0600) and renamed over the item, so a reader sees the old or
//   the new value, never a partial one.
// - A symbolic link, a folder or file owned by another uid, a folder that
//   others can reach or a file that is not a regular file is never read,
//   written or removed: the lookup reports `refused` and finds nothing.
// - Any thread may call; the file system serialises concurrent writers.
// - Values never reach a log; status_text names only what went wrong.
#include <string>

namespace platform::keychain {

enum status {
    ok = 0,
    not_found = 1, // no item for (service, account)
    refused = 2,   // a link, a foreign owner or a wrong mode stood in the way
    io_error = 3,  // the file system failed (errno in the text)
};

// The item's value. not_found leaves `value` empty.
status find(const std::string &service, const std::string &account, std::string &value);
// Creates the item or replaces its value.
status store(const std::string &service, const std::string &account, const std::string &value);
// Removes the item; not_found when there was none.
status remove(const std::string &service, const std::string &account);

// A short English text for a status ("" for ok).
std::string status_text(status s);

// The folder of the calling user's items (may not exist yet).
std::string user_folder();

} // namespace platform::keychain
