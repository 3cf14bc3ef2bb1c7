#include "notification.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/strings.h>

#include <unistd.h>

#include <cstdio>
#include <mutex>

namespace qel_light {

namespace {

const mirn::errlog g_log("notifications");

class notification_impl : public notification_i {
public:
    explicit notification_impl(notification_env env) : m_env(std::move(env)) {}

    ~notification_impl() override
    {
        notify(0, 0);
        write_status({{"status", "quit"}});
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_slot)
            std::fclose(m_slot);
        if (m_fifo)
            std::fclose(m_fifo);
    }

    void notify(uint64_t a, uint64_t b) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_fifo)
            return;
        std::fprintf(m_fifo, "%lu %lu\n", (unsigned long)a, (unsigned long)b);
        std::fflush(m_fifo);
    }

    bool has_slot() override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_slot != nullptr;
    }

    void write_status(const string_map &entries) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_slot)
            return;
        const std::string line = notification_record(m_slot_params, m_env.now(), entries);
        if (FILE *out = std::fopen(m_slot_path.c_str(), "w")) {
            std::fwrite(line.data(), 1, line.size(), out);
            std::fclose(out);
        }
    }

    // Creation, before the notifier is shared: no lock needed.
    void open_fifo(const std::string &path)
    {
        g_log.log(1, mirn::format("using file %1%", path));
        if (m_fifo)
            std::fclose(m_fifo);
        m_fifo = std::fopen(path.c_str(), "w");
        if (!m_fifo)
            g_log.log(0, "failed to open file");
    }

    // False when the walk must stop here.
    bool open_slot(const std::string &value)
    {
        g_log.log(1, mirn::format("checking slot %1%", value));
        m_slot_params = cgi_parse_param(value, '&', '=');
        auto name = m_slot_params.find("name");
        if (name == m_slot_params.end() || name->second.empty()) {
            g_log.log(0, "missing name");
            m_slot_params.clear();
            return false;
        }
        m_slot_params["pid"] = std::to_string(m_env.pid());
        g_log.log(1, mirn::format("using slot file %1%", name->second));
        if (m_slot)
            std::fclose(m_slot);
        m_slot = std::fopen(name->second.c_str(), "w");
        if (!m_slot) {
            g_log.log(0, "failed to open file");
            m_slot_params.clear();
            return false;
        }
        m_slot_path = name->second;
        m_slot_params.erase(name);
        return true;
    }

private:
    notification_env m_env;
    std::mutex m_mutex;
    string_map m_slot_params;
    FILE *m_fifo = nullptr;
    FILE *m_slot = nullptr;
    std::string m_slot_path;
};

} // namespace

std::string notification_record(const notification_i::string_map &slot_params, std::time_t now,
                                const notification_i::string_map &entries)
{
    notification_i::string_map record = slot_params;
    record["time"] = std::to_string((long long)now);
    for (const auto &[key, value] : entries)
        record.emplace(key, value);
    record.erase(std::string());
    return cgi_get_param(record, urlencode_strict) + "\n";
}

notification_ref create_notification(const std::vector<std::string> &app_args)
{
    return create_notification(app_args, {[] { return long(::getpid()); }, [] { return std::time(nullptr); }});
}

notification_ref create_notification(const std::vector<std::string> &app_args, const notification_env &env)
{
    auto *impl = new notification_impl(env);
    notification_ref out(impl);
    for (std::size_t i = 1; i < app_args.size(); ++i) {
        const std::string &option = app_args[i - 1];
        if (option == "--notification-file") {
            impl->open_fifo(app_args[i]);
        } else if (option == "--notification-slot") {
            if (!impl->open_slot(app_args[i]))
                return out;
        }
    }
    impl->write_status({{"status", "start"}});
    return out;
}

} // namespace qel_light
