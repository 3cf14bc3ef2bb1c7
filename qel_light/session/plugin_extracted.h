#pragma once
// qel_light::plugin_extracted: the process-wide record of one extracted
// plug-in build (by full name): its files, its library and the lock on the
// folder they were unpacked into.
//
// Guarantees:
// - Records are looked up and replaced under plugin_def's plug-in mutex; a
//   replaced record lives on while someone still holds it.
// - Destroying a record removes its files in ascending path order; the
//   first file that cannot be removed ends the removal (this host has no
//   way to remove a file that is in use), then the folder lock goes.
// - The table lives until the process ends, so an extracted build outlives
//   the session that unpacked it.
#include <mirn-rpt/data/lock_file.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace qel_light {

class plugin_extracted {
public:
    plugin_extracted(std::set<std::string> files, std::string library, std::unique_ptr<mirn::lock_directory> lock);
    ~plugin_extracted();
    plugin_extracted(const plugin_extracted &) = delete;
    plugin_extracted &operator=(const plugin_extracted &) = delete;

    // The library of the record of `full_name`, or "".
    static std::string library_file(const std::string &full_name);
    // Makes a record and replaces the one of `full_name`.
    static void add_extracted(const std::string &full_name, const std::string &library, std::set<std::string> files,
                              std::unique_ptr<mirn::lock_directory> lock);
    // The record of `full_name` (empty: none), for callers that keep it.
    static std::shared_ptr<plugin_extracted> find(const std::string &full_name);
    // Drops every record (their files go once nobody holds them); tests.
    static void clear_all();

    const std::set<std::string> &files() const { return m_files; }
    const std::string &library() const { return m_library; }

private:
    std::set<std::string> m_files;
    std::string m_library;
    std::unique_ptr<mirn::lock_directory> m_lock;
};

} // namespace qel_light
