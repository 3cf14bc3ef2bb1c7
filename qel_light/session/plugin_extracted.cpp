#include "plugin_extracted.h"

#include "plugin_def.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/data/files.h>
#include <mirn-rpt/data/lock_file.h>

namespace qel_light {

namespace {

using table = std::map<std::string, std::shared_ptr<plugin_extracted>>;

// Destroyed at normal process exit, which removes the extracted files.
table &extracted_libs()
{
    static table t;
    return t;
}

mirn::rec_mutex &table_mutex()
{
    static mirn::rec_mutex fallback;
    return plugin_def::g_plugins_mtx ? *plugin_def::g_plugins_mtx : fallback;
}

} // namespace

plugin_extracted::plugin_extracted(std::set<std::string> files, std::string library,
                                   std::unique_ptr<mirn::lock_directory> lock)
    : m_files(std::move(files)), m_library(std::move(library)), m_lock(std::move(lock))
{
}

plugin_extracted::~plugin_extracted()
{
    while (!m_files.empty()) {
        const std::string path = *m_files.begin();
        m_files.erase(m_files.begin());
        try {
            mirn::delete_file(path);
            continue;
        } catch (...) {
        }
        try {
            mirn::delete_locked_file(path);
        } catch (...) {
            mirn::errlog("plugin").log(0, "cannot remove " + path);
            break;
        }
    }
    m_lock.reset();
}

std::string plugin_extracted::library_file(const std::string &full_name)
{
    mirn::rec_lock l(table_mutex());
    auto it = extracted_libs().find(full_name);
    return it == extracted_libs().end() ? std::string() : it->second->m_library;
}

std::shared_ptr<plugin_extracted> plugin_extracted::find(const std::string &full_name)
{
    mirn::rec_lock l(table_mutex());
    auto it = extracted_libs().find(full_name);
    return it == extracted_libs().end() ? nullptr : it->second;
}

void plugin_extracted::add_extracted(const std::string &full_name, const std::string &library,
                                     std::set<std::string> files, std::unique_ptr<mirn::lock_directory> lock)
{
    auto record = std::make_shared<plugin_extracted>(std::move(files), library, std::move(lock));
    std::shared_ptr<plugin_extracted> old;
    {
        mirn::rec_lock l(table_mutex());
        std::shared_ptr<plugin_extracted> &slot = extracted_libs()[full_name];
        old = std::move(slot);
        slot = std::move(record);
    }
    // The replaced record removes its files here, outside the table lock.
}

void plugin_extracted::clear_all()
{
    table old;
    {
        mirn::rec_lock l(table_mutex());
        old.swap(extracted_libs());
    }
}

} // namespace qel_light
