#pragma once
// The cache of program package parts: an answer to a program download lists
// its parts, each either inline or named by the MD5 of a part this computer
// already holds. construct_signed_parts assembles the file from such an
// answer, checks it against the answer's SHA-512 and keeps the cache folder
// (one flat folder, files "file_cache_v2_" + the part's lower-case hex MD5).
//
// Also here: kvs_load_file, the reader of the INI-like files that ship beside
// the program ("DefaultConfiguration.ini", "Custom.ini").
//
// Guarantees:
// - save() never throws; nothing is stored, touched or removed in the cache
//   unless every part was read, every cached part had its digest and the
//   whole-file check passed. A part whose cache file already exists (twice in
//   one answer, or stored by a concurrent download) counts as stored.
// - The cache folder is made 0700; parts are written to a temporary file of
//   the calling process and thread, created exclusive, not through a link and
//   0600, then renamed into place without replacing anything.
// - prepare_cache() and get_my_md5() look at regular files only, so a link
//   or folder in the cache is neither offered nor deleted.
// - No state between calls and no locks: downloads in several threads may
//   share one cache folder.
// - A signature type other than SHA-512 is not checked here; the signed
//   package code refuses such packages before it calls save().
#include <mirn-rpt/core/netbuf.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace mirn {

class construct_signed_parts {
public:
    enum signature_type_t : int32_t { signature_none = 0, signature_sha512 = 1 };

    struct chunk {
        // The raw 16-byte MD5 of a cached part; empty for an inline part.
        std::string md5;
        netbuf data;
        // The part must not stay in the cache after this download.
        bool no_cache = false;
    };

    // Results of save().
    enum { ok = 0, corrupt_cache = 1, bad_signature = 2, failed = 3 };

    std::vector<chunk> chunks;
    // The raw 64-byte SHA-512 of the assembled file.
    std::string signature;
    signature_type_t signature_type = signature_none;

    // Assembles the file into `out` (cleared first); 0 with the whole file,
    // 1 when a cached part's file lost its digest (the caller drops the
    // cache), 2 when the SHA-512 differs, 3 for anything else (no parts, a
    // cached digest that is not 16 bytes, a file operation that failed).
    int save(const std::string &dir, netbuf &out) const;

    // Makes the folder when missing; when it holds more than `max_files`
    // cache files ("file_cache_*"), deletes the oldest max_files / 2 of them
    // (by modification time, then by path). Throws when the folder cannot be
    // listed or a file cannot be deleted.
    static void prepare_cache(const std::string &dir, int max_files);
    // Adds the raw MD5 named by every "file_cache_v2_" file; throws
    // "dehexcode" for a name with an odd number of digits and
    // "get_my_md5" when the folder cannot be read.
    static void get_my_md5(const std::string &dir, std::set<std::string> &out);
    // Asks the server for the signed format: "use_signed_format" = "3".
    static void set_signed_format_query(std::map<std::string, std::string> &query);

    // "file_cache_v2_" + the hex digest.
    static std::string cache_name(const std::string &md5);
};

using ini_sections = std::map<std::string, std::map<std::string, std::string>>;

// Merges the file's keys into `out`: sections "[name]", "key = value" lines
// (trimmed), keys before the first section in the section "". An empty file
// adds nothing. Throws when the file cannot be read, and "parse_map_line"
// for a line with "=" and an empty key.
void kvs_load_file(const std::string &path, ini_sections &out);
// The lines of each section, in file order; a repeated header continues
// its section.
void parse_sections(std::map<std::string, std::vector<std::string>> &out, const std::vector<std::string> &lines);
// The key-value lines of each section's lines; always true.
bool parse_map_2(ini_sections &out, const std::map<std::string, std::vector<std::string>> &sections);

} // namespace mirn
