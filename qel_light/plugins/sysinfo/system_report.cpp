#include "system_report.h"

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt.h>
#include <mirn-rpt/core/lock.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/core/system_root.h>
#include <mirn-rpt/data/process.h>

#include <platform/sysprofile/system_profile.h>

#include <atomic>

namespace qel_system_report {

namespace {

const mirn::errlog g_log("System Report");
std::atomic<long> g_wait_seconds{60};

class sys_report_impl final : public sys_report_i {
public:
    explicit sys_report_impl(int32_t type) : m_type(type) {}
    // A running tool is not stopped: the report goes on and is still sent.
    void cancel() override {}
    mirn::netbuf generate() override
    {
        mirn::rec_lock l(m_lock);
        std::vector<std::string> args{"-detailLevel", "mini"};
        if (m_type == report_mac)
            args.push_back("-xml");
        else
            m_type = report_other;
        if (mirn::system_root().empty()) {
            // Linux has no system_profiler: the machine's own files give the
            // same report in the form the asker reads.
            const auto report = platform::sysprofile::mini_report(platform::sysprofile::machine_sources());
            if (m_type == report_mac)
                return mirn::netbuf::from_string(platform::sysprofile::to_xml(report));
            std::string text = platform::sysprofile::to_text(report);
            replace_all(text, "\n", "\r\n");
            return mirn::netbuf::from_string(text);
        }
        try {
            long long code = 0;
            std::string out = mirn::process::system_immediate(mirn::system_path("/usr/sbin/system_profiler"), args,
                                                              &code, g_wait_seconds.load());
            if (m_type == report_other)
                replace_all(out, "\n", "\r\n");
            return mirn::netbuf::from_string(out);
        } catch (const mirn::exception &e) {
            g_log.log(0, mirn::format("failed to retrieve info using system profiler: %1%", e.description()));
        } catch (const std::exception &e) {
            g_log.log(0, mirn::format("failed to retrieve info using system profiler: %1%", e.what()));
        }
        return mirn::netbuf();
    }

private:
    int32_t m_type;
    mirn::rec_mutex m_lock;
};

} // namespace

mirn::refc_obj<sys_report_i> get_system_report(const std::string &platform)
{
    if (platform == "mac")
        return get_system_report(report_mac);
    return get_system_report(starts_with(platform, "win") ? report_win : report_other);
}

mirn::refc_obj<sys_report_i> get_system_report(system_report_type type)
{
    return mirn::refc_obj<sys_report_i>(new sys_report_impl(type));
}

void set_report_wait(long seconds) { g_wait_seconds = seconds; }

std::string report_extension(const std::string &local_platform, const std::string &type)
{
    if (starts_with(local_platform, "win"))
        return starts_with(type, "win") ? ".nfo" : ".txt";
    if (starts_with(local_platform, "mac"))
        return starts_with(type, "mac") ? ".spx" : ".txt";
    return ".txt";
}

} // namespace qel_system_report
