#pragma once
// The configuration store: persistent settings of the remote-access programs
// as one small file per value, in a system-wide store and a per-user store,
// plus a process-wide memory overlay.
//
// The key-to-path mapping and the value files are a format shared by every
// program: parts of a key (split at "\" or "/", empty parts dropped, "_" for
// no part) are percent-encoded (letters, digits and "_" kept, space as "+",
// every other byte as "%" and two lower-case hex digits) and joined below
// the root of the location ("/etc/tevrin/" under the system root, or
// "$HOME/.tevrin/"). A file holds the value's bytes and nothing else; an
// empty value is no file.
//
// Guarantees:
// - Any thread may call any operation. The store lock guards only the
//   overlay; file operations run outside it. Processes share the files
//   without a lock: a value file is written under a temporary name with its
//   final mode and renamed into place, so a reader sees the old or the new
//   value, never a missing or partial one.
// - Probes (get, list, exists, delete) never throw. A set that cannot write
//   its file throws mirn::exception in the system-error form
//   ("set_config_string_ex"); a value meant for the system store is kept in
//   the overlay all the same, so this process still reads it.
// - With HOME unset there is no user store: its root is unknown, probes find
//   nothing and a file set throws.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace xstd {

enum StorageLocation { system = 0, user = 1 };
enum StorageType { file = 0, memory = 1 };

// Creates the store lock once; later calls do nothing.
void init_storage();

// The root folder of a location, ending in "/". Throws
// mirn::exception::function("get_config_dir_ex") for the user location when
// HOME is unset.
std::string get_config_dir_ex(StorageLocation location);
// The full path of a key (a value file or a group folder); throws as above.
std::string get_config_dir_ex(StorageLocation location, const std::string &key);

// The value, from the overlay when it holds one, else the whole file (empty
// when missing or unreadable). `type` receives where it came from.
std::string get_config_string_ex(StorageLocation location, const std::string &key,
                                 StorageType *type = nullptr);

// The value as get_config_string_ex reads it, but telling a value that is
// absent (true, empty: no file, or no store at all) from one that is there
// and cannot be read (false, with the path and the system's reason in
// `reason`): a folder, a file of another kind or an unreadable file in its
// place, a file in place of one of the store's folders, a read error.
// For values whose absence means something else than a failed read.
bool read_config_string_ex(StorageLocation location, const std::string &key, std::string &value,
                           std::string *reason = nullptr);
// Why a value that is stored cannot be read, as read_config_string_ex says
// it (a folder or another non-file in its place, no read permission), with
// its path; "" when the value reads or is simply not stored. Lets callers
// say why a value came back empty.
std::string config_value_unreadable(StorageLocation location, const std::string &key);

// A value read as a positive whole count (a size, a limit): decimal digits
// alone, blanks and line ends around them allowed. Missing, empty, zero,
// negative, out of range or any other text gives `fallback`, so a setting
// an administrator got wrong keeps the built-in bound.
uint64_t get_config_count_ex(StorageLocation location, const std::string &key, uint64_t fallback);

// Sets a value; an empty value removes it. File values get mode 0666 less
// the umask in the system store and 0600 in the user store.
void set_config_string_ex(StorageLocation location, const std::string &key, const std::string &value,
                          StorageType type);

// A file value readable by its owner alone (0600) in either store, for
// password verifiers, keys and stored passwords.
void set_config_secret_ex(StorageLocation location, const std::string &key, const std::string &value);

// Adds the values stored directly under the key to `values` (decoded names,
// ascending); sub-keys and the overlay are not listed, `values` is not
// cleared.
void list_config_values_ex(StorageLocation location, const std::string &key,
                           std::map<std::string, std::string> &values);

// Adds the decoded names of the key's direct sub-keys (group folders) to
// `keys`, in listing order; values are skipped. A failure ends the listing
// quietly with the names found so far; a key with no folder adds nothing.
void list_config_keys_ex(StorageLocation location, const std::string &key, std::vector<std::string> &keys);

// Moves the key with all its values and sub-keys to the new key in one
// rename of the file system (so the new key's parent must exist); true on
// success. The overlay is not moved.
bool rename_config_storage(StorageLocation location, const std::string &from, const std::string &to);

// Puts the key `from` (a group folder made beside `to`) in the place of
// `to` in one step of the file system: a reader sees the old group or the
// new one whole, never a mix. The old group is removed afterwards. True on
// success; on failure `to` is unchanged.
bool replace_config_storage(StorageLocation location, const std::string &from, const std::string &to);

// Removes the value file or the whole group folder; the overlay stays.
void delete_config_storage(StorageLocation location, const std::string &key);

// True when a value file or a group folder exists at the key's path.
bool exists_config_storage(StorageLocation location, const std::string &key);

// A list of strings kept as one value in its text form: "{" then each
// string in double quotes, separated by ",", then "}". Inside the quotes the
// quote, the backslash, bytes below 32 and bytes from 127 are C escapes
// (\", \\, \n, \r, \t, else three octal digits). get returns how many
// strings it read; a missing or unparsable value gives 0 and an empty list.
int get_config_list(StorageLocation location, const std::string &key, std::vector<std::string> &list);
void set_config_list(StorageLocation location, const std::string &key, const std::vector<std::string> &list,
                     StorageType type);
// The text form alone, for tests and other stores.
std::string format_config_list(const std::vector<std::string> &list);
bool parse_config_list(const std::string &text, std::vector<std::string> &list);

} // namespace xstd
