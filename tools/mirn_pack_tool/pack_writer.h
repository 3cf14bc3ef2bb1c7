#pragma once
// Writers of the package formats the base library reads, for tests and
// benchmarks that build their own fixtures: LZMA-alone packages with an
// explicit size, minitar archives, and signed key-value files.
//
// Signing uses a private key in PEM form; the default is the project's test
// key, which only a build configured with -DQEL_DEVELOPMENT_KEYS=ON trusts.
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace mirn_pack {

// Fixed fields of the 13-byte header; `level` 0 to 9 trades speed for size.
std::string lzma_alone(const std::string &data, int level = 5);

// The archive: root string, file count, then name and data of each file.
using file_list = std::vector<std::pair<std::string, std::string>>;
std::string minitar(const std::string &root, const file_list &files);
// A string of the archive (32-bit little-endian length, then the bytes) and
// a bare 32-bit little-endian count, for hand-made malformed archives.
std::string tar_string(const std::string &text);
std::string tar_count(unsigned long count);

// The Base64 signature over the entries (other than "signature") and, when
// given, a NUL and the payload.
std::string sign_entries(const std::map<std::string, std::string> &entries, const std::string *payload,
                         const std::string &key_pem_path = "");
// The file: the entries with their "signature" as key=value lines, then a NUL
// and the payload when one is given.
std::string signed_file(std::map<std::string, std::string> entries, const std::string *payload,
                        const std::string &key_pem_path = "");
// A multi-part program package as a relay streams it: an extension holding
// the signature type, the digest, then each part inline or as the binary
// MD5 of bytes the computer has cached, with its no_cache flag. An empty
// `digest` is the SHA-512 of all the parts' bytes joined, the program the
// computer assembles.
struct program_part {
    bool inline_part = true;
    std::string bytes; // the part; a reference carries only their MD5
    bool no_cache = false;
};
std::string program_package(const std::vector<program_part> &parts, int type = 1, std::string digest = "");
// The SHA-512 of the program the parts make.
std::string program_digest(const std::vector<program_part> &parts);

// The public blob of a PEM private key (the test key by default).
std::string public_key_blob(const std::string &key_pem_path = "");
// Where the test key lives.
std::string test_key_path();

} // namespace mirn_pack
