#pragma once
// The restart helper's package: a JSON document (at most 51200 bytes) whose
// "commands" name what the helper may run: a program relative to the
// package directory, its arguments and its string parameters. The id of a
// package is the hex MD5 of its Base64-decoded "signature"; it only names
// the package, no key is involved.
//
// The installed package is "kvsc_daemon.json" in the package directory.
// The root service believes it only when the file and its directory are
// trusted (os_fs.h) and reads it with the same bound; anything else reads
// as no package at all. Readers go through daemon_impl::fs().
#include <mirn-rpt/data/json_element.h>

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace daemon_service {
class installation;
}

namespace daemon_impl {

constexpr size_t package_size_limit = 51200;
extern const char *const installed_package_name; // "kvsc_daemon.json"

// Reads and checks a package file; throws the helper errors "daemon file
// missing or too big", "invalid daemon package", "files are missing",
// "commands are missing", "signature is missing" (checked in this order).
qeljson::element read_daemon_package(const std::string &path);

// Throws "package signature is missing" or "package signature is invalid ".
std::string daemon_package_id(const qeljson::element &package);

// Null for an unsafe id and for a missing, untrusted, oversized or broken
// file; never throws.
qeljson::element load_installed_package(const std::string &package_id);

// "commands.<command id>" of the installed package, or null (also for a
// command id with "." or not safe).
qeljson::element get_package_command(const std::string &package_id, const std::string &command_id);

// False, with nothing changed, unless "binary" is a non-empty string; then
// the string elements of "args" and the string members of "options"
// replace the list and the map (each only when present with its type).
bool parse_package_command(const qeljson::element &definition, std::map<std::string, std::string> &parameters,
                           std::string &binary, std::vector<std::string> &args);

// The installer's paths: where the helper launcher is taken from (beside
// the loaded library) and where it runs from once installed. Nothing is
// copied on this platform: both name the launcher beside the library.
std::string helper_source_path(const daemon_service::installation &inst);
std::string install_helper_files(const daemon_service::installation &inst);

} // namespace daemon_impl
