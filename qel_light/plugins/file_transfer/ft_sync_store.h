#pragma once
// The synchronisation store ".file.sync.dat" of a destination folder: per
// file name the sender's metadata record as it was when the file was last
// synchronised. The bytes are one packed map: name then record for every
// entry in ascending name order, then the entry count.
//
// Parsing is bounded by the bytes given and throws mirn::exception for
// anything malformed; the readers below treat that as an empty store.
#include <cstdint>
#include <map>
#include <string>

namespace ft {

inline const char *const k_sync_store = ".file.sync.dat";
inline const char *const k_sync_file = "file.sync.dat"; // never sent by a synchronising sender
inline const char *const k_part = ".file_part";

using sync_map = std::map<std::string, std::string>;

sync_map parse_sync_store(const std::string &bytes);
std::string pack_sync_store(const sync_map &entries);

// A metadata record of a synchronised file.
struct sync_record {
    long long folder = 0, ctime = 0, mtime = 0;
    unsigned long long size = 0;
};
std::string pack_record(const sync_record &r);
// Throws mirn::exception when the bytes are not a record.
sync_record parse_record(const std::string &bytes);

// The store in the folder opened as `dir` (a descriptor); empty when it is
// missing or unreadable, or larger than 64 MiB.
sync_map read_sync_store(int dir);
// Replaces the store's content; false with `error` on failure.
bool write_sync_store(int dir, const sync_map &entries, std::string &error);

} // namespace ft
