#include "downloader.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>

#include <cstdlib>
#include <mutex>

namespace qel_light {

namespace {
const mirn::errlog g_log("downloader");
}

class downloader::sink_proxy : public mirn::SRDownloaderSink {
public:
    explicit sink_proxy(downloader *owner) : m_owner(owner) {}
    void detach()
    {
        std::lock_guard<std::recursive_mutex> l(m_mutex);
        m_owner = nullptr;
    }
    void download_packet(std::string t, const mirn::netbuf &d) override { call([&](downloader &o) { o.download_packet(t, d); }); }
    void download_error(std::string t, std::string text) override { call([&](downloader &o) { o.download_error(t, text); }); }
    void download_cancelled(std::string t) override { call([&](downloader &o) { o.download_cancelled(t); }); }
    void download_complete(std::string t) override { call([&](downloader &o) { o.download_complete(t); }); }

private:
    // The owner cannot go while an event runs: its destructor detaches
    // under the same mutex.
    template <class F>
    void call(F f)
    {
        std::lock_guard<std::recursive_mutex> l(m_mutex);
        if (m_owner)
            f(*m_owner);
    }
    std::recursive_mutex m_mutex;
    downloader *m_owner;
};

downloader::downloader(mirn::rec_mutex &session_lock) : m_lock(session_lock) {}

downloader::~downloader()
{
    if (m_proxy)
        m_proxy->detach();
}

mirn::object<mirn::SRDownloaderSink> downloader::sink_handle()
{
    mirn::rec_lock l(m_lock);
    if (!m_proxy)
        m_proxy = mirn::object<sink_proxy>(new sink_proxy(this));
    return mirn::object<mirn::SRDownloaderSink>(m_proxy.get());
}

void downloader::set_plugin_transfers(mirn::object<mirn::SRDownloader> transfers)
{
    mirn::rec_lock l(m_lock);
    m_transfers = std::move(transfers);
}

mirn::object<mirn::SRDownloader> downloader::plugin_transfers()
{
    mirn::rec_lock l(m_lock);
    return m_transfers;
}

void downloader::set_progress_target(configuration_ref target)
{
    mirn::rec_lock l(m_lock);
    m_progress = std::move(target);
}

void downloader::set_end_check(std::function<void(const def_ref &)> check)
{
    mirn::rec_lock l(m_lock);
    m_end_check = std::move(check);
}

int downloader::kept_bytes(const std::string &full_name)
{
    mirn::rec_lock l(m_lock);
    auto it = m_kept.find(full_name);
    return it == m_kept.end() ? 0 : it->second.size();
}

void downloader::end_check(const def_ref &definition)
{
    std::function<void(const def_ref &)> check;
    {
        mirn::rec_lock l(m_lock);
        check = m_end_check;
    }
    if (check)
        check(definition);
}

void downloader::start_download(const def_ref &definition)
{
    const std::string ticket = definition->value("download_ticket");
    const int64_t total = std::strtoll(definition->value("size").c_str(), nullptr, 10);
    const std::string full = definition->get_full_name();
    int64_t skip = 0;
    int32_t id = 0;
    mirn::object<mirn::SRDownloader> transfers;
    {
        mirn::rec_lock l(m_lock);
        mirn::netbuf &kept = m_kept[full];
        definition->package_buffer.swap(kept);
        kept.clear();
        m_kept.erase(full);
        skip = definition->package_buffer.size();
        id = m_next_id++;
        transfers = m_transfers;
    }
    g_log.log(0, mirn::format("downloading plugin %1% (skip:%2%)", full, skip));
    // The transfer is filed before the relay is asked: its first piece may
    // come on the relay's thread before download() has returned.
    {
        mirn::rec_lock l(m_lock);
        m_items[ticket] = dl_item{id, definition, total, skip};
        m_total += total;
        m_current += skip;
    }
    try {
        if (!transfers)
            throw mirn::exception::function("start_download");
        transfers->download(ticket, (unsigned long long)(total < 0 ? 0 : total), (unsigned long long)skip);
    } catch (...) {
        {
            mirn::rec_lock l(m_lock);
            auto it = m_items.find(ticket);
            if (it != m_items.end() && it->second.id == id) {
                m_total -= it->second.total;
                m_current -= it->second.current;
                m_items.erase(it);
            }
            // Kept bytes that fit the file stay for the attempt after this
            // one; more than the file holds can never resume.
            if (skip <= total)
                m_kept[full].swap(definition->package_buffer);
        }
        definition->package_buffer.clear();
        throw;
    }
    notify(ticket, true);
}

void downloader::notify(const std::string &ticket, bool full)
{
    plugin_def::string_map record, all;
    std::string key;
    configuration_ref target;
    {
        mirn::rec_lock l(m_lock);
        dl_item item;
        auto it = m_items.find(ticket);
        if (it != m_items.end())
            item = it->second;
        record["current"] = std::to_string(item.current);
        all["current"] = std::to_string(m_current);
        if (full) {
            record["total"] = std::to_string(item.total);
            all["total"] = std::to_string(m_total);
            if (item.id != 0 && item.definition) {
                record["full_name"] = item.definition->get_full_name();
                record["name"] = item.definition->get_name();
            }
        }
        if (item.id != 0)
            key = "plugins_dl." + std::to_string(item.id);
        target = m_progress;
    }
    if (!target)
        return;
    if (!key.empty())
        target->set_map(key, record);
    target->set_map("plugins_dl.all", all);
}

void downloader::remove_download(const std::string &ticket)
{
    std::string key;
    mirn::object<mirn::SRDownloader> transfers;
    configuration_ref target;
    {
        mirn::rec_lock l(m_lock);
        auto it = m_items.find(ticket);
        if (it != m_items.end()) {
            m_total -= it->second.total;
            m_current -= it->second.current;
            key = "plugins_dl." + std::to_string(it->second.id);
            m_items.erase(it);
        }
        transfers = m_transfers;
        target = m_progress;
    }
    try {
        if (transfers)
            transfers->cancel(ticket);
    } catch (...) {
    }
    if (target && !key.empty())
        target->erase(key);
    notify(ticket, true);
}

void downloader::download_packet(std::string ticket, const mirn::netbuf &data)
{
    g_log.log(0, mirn::format("got %1%", data.size()));
    try {
        def_ref def;
        {
            mirn::rec_lock l(m_lock);
            auto it = m_items.find(ticket);
            if (it == m_items.end())
                return;
            def = it->second.definition;
            def->package_buffer.append(data);
            it->second.current += data.size();
            m_current += data.size();
        }
        end_check(def);
        notify(ticket, false);
    } catch (...) {
    }
}

void downloader::download_error(std::string ticket, std::string text)
{
    def_ref def;
    {
        mirn::rec_lock l(m_lock);
        auto it = m_items.find(ticket);
        if (it != m_items.end() && it->second.definition) {
            def = it->second.definition;
            const std::string full = def->get_full_name();
            if (text == "Connection broken") {
                m_kept[full].swap(def->package_buffer);
                def->package_buffer.clear();
            } else {
                m_kept.erase(full);
            }
            def->error_text = text;
            def->download_result = -2;
        }
    }
    if (def)
        end_check(def);
    remove_download(ticket);
}

void downloader::finish(const std::string &ticket, int32_t result)
{
    def_ref def;
    {
        mirn::rec_lock l(m_lock);
        auto it = m_items.find(ticket);
        if (it != m_items.end() && it->second.definition) {
            def = it->second.definition;
            def->download_result = result;
        }
    }
    if (def)
        end_check(def);
    remove_download(ticket);
}

void downloader::download_cancelled(std::string ticket) { finish(ticket, -1); }

void downloader::download_complete(std::string ticket) { finish(ticket, 1); }

} // namespace qel_light
