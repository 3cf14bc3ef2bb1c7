#include "command_line.h"

#include "daemon_client.h"
#include "daemon_impl.h"
#include "daemon_package.h"
#include "helper_error.h"

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/strings.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace daemon_client {

namespace {

const char *const usage[] = {
    "Usage",
    " --output [output file]",
    "  dump output of next commands in file",
    " --service-remove",
    "  removes the service",
    " --service-install",
    "  (re)installs the service",
    " --package-install [pkg_file_to_install]",
    "  installs the package by contacting kvsc_daemon",
    " --package-check [pkg_to_check]",
    "  checks the package by contacting kvsc_daemon",
    " --package-verify [pkg_to_check]",
    "  checks the package without contacting kvsc_daemon",
    " --instance-start [instance_id] [pkg_id] [command_id] [cgi instance options]",
    "  starts specified command from with installed package with specified options",
    " --instance-delete [instance_id]",
    "  removes instance_id. associated process will not be monitored any more",
    " --daemon-info ",
    "  get installed daemon info",
    " --instance-options",
    "  returns current executable running options",
};

class walk {
public:
    explicit walk(const std::vector<std::string> &args) : m_args(args) {}

    int run()
    {
        for (m_at = 0; m_at < m_args.size(); ++m_at) {
            const std::string &a = m_args[m_at];
            if (a == "--output") {
                m_output = cmdline_inc();
                write_output(std::string());
            } else if (a == "--service-remove") {
                return daemon_impl::remove_service(false);
            } else if (a == "--domain" || a == "--username" || a == "--password") {
                cmdline_inc();
            } else if (a == "--service-check") {
                m_check_first = true;
            } else if (a == "--service-install") {
                return install();
            } else if (a == "--package-install") {
                const std::string path = cmdline_inc();
                daemon_impl::read_daemon_package(path);
                bool installed = false;
                const std::string id = instance().install(path, installed);
                m_log.fmt_verbose("package id: %1%", id);
                write_output("1\n" + id);
            } else if (a == "--package-check") {
                const std::string id = daemon_impl::daemon_package_id(daemon_impl::read_daemon_package(cmdline_inc()));
                const bool installed = instance().check(id);
                m_log.fmt_verbose("package: %2% installed: %1%", installed ? "true" : "false", id);
                write_output(std::string(installed ? "1" : "0") + "\n" + id);
            } else if (a == "--package-verify") {
                daemon_impl::read_daemon_package(cmdline_inc());
                m_log.fmt_verbose("looks ok");
            } else if (a == "--instance-delete") {
                instance().remove(cmdline_inc(), nullptr);
            } else if (a == "--instance-start") {
                const std::string id = cmdline_inc();
                const std::string package = cmdline_inc();
                const std::string command = cmdline_inc();
                const auto options = cgi_parse_param(cmdline_inc(), '&', '=');
                int32_t result = 0;
                const std::string file = instance().start(id, package, command, options, result, nullptr);
                m_log.fmt_verbose("agent start finished with exit code: %1% agnt file: %2%", result, file);
                return 0;
            } else if (a == "--daemon-info") {
                int64_t version = 0;
                std::string info, runtime;
                instance().version(version, info, &runtime);
                m_log.fmt_verbose("version: %1% info: %2% runtime: %3%", static_cast<long long>(version), info,
                                  runtime);
                write_output("1\n" + std::to_string(version) + "\n" + runtime + "\n" + info);
            } else if (a == "--instance-flags") {
                const std::string flags = cgi_get_param(daemon_impl::session_info(), urlencode_strict);
                m_log.fmt_verbose("options: %1%", flags);
                write_output("1\n" + flags);
            } else if (a == "--sleep") {
                const std::string value = cmdline_inc();
                unsigned seconds = 0;
                char rest = 0;
                if (value.empty() || value[0] == '-' || std::sscanf(value.c_str(), "%u%c", &seconds, &rest) != 1)
                    DAEMON_THROW("invalid timeout");
                std::this_thread::sleep_for(std::chrono::seconds(seconds));
            } else {
                DAEMON_THROW("unknown command line argument");
            }
        }
        return 0;
    }

private:
    const std::string &cmdline_inc()
    {
        if (m_at + 1 >= m_args.size())
            throw mirn::exception::function("cmdline_inc");
        return m_args[++m_at];
    }

    void write_output(const std::string &text)
    {
        if (m_output.empty())
            return;
        std::ofstream out(m_output, std::ios::binary | std::ios::trunc);
        out << text;
    }

    int install()
    {
        if (m_check_first) {
            try {
                int64_t version = 0;
                std::string info;
                instance().version(version, info, nullptr);
                if (version == 1)
                    return 0;
            } catch (...) {
                // No helper answering: install one.
            }
        }
        return daemon_impl::install_service(std::string(), std::string(), std::string());
    }

    const std::vector<std::string> &m_args;
    size_t m_at = 0;
    std::string m_output;
    bool m_check_first = false;
    const mirn::fmt_dbg m_log{"kvsc_daemon"};
};

} // namespace

int run_command_line(const std::vector<std::string> &args)
{
    const mirn::fmt_dbg log("kvsc_daemon");
    try {
        if (args.empty()) {
            log.fmt_verbose("Build : %1%", std::string(__DATE__) + " " + __TIME__);
            for (const char *line : usage)
                log.fmt_verbose("%1%", line);
            throw mirn::exception::function("main");
        }
        return walk(args).run();
    } catch (const mirn::exception &e) {
        log.fmt_verbose("exception: %1%", e.description());
        return 168;
    } catch (...) {
        log.fmt_verbose("exception: NA");
        return 171;
    }
}

} // namespace daemon_client
