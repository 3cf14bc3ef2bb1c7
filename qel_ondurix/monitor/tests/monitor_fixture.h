#pragma once
// A fresh system root per test with the monitor's runtime root, an
// installation whose tray program is argv_recorder, the fake CGSession at
// the screen-lock tool's path and a recording service endpoint; the
// monitor's globals and seams are reset around each test.
#include "monitor_support.h"
#include "recording_service.h"

#include <qel_ondurix/monitor/monitor_main.h>
#include <qel_ondurix/monitor/monitor_state.h>
#include <qel_ondurix/monitor/process_starter.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/ipc.h>

#include <net/net_test_support.h>
#include <support/temp_dir.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace monitor_test {

inline std::atomic<int64_t> g_now{0};
inline std::atomic<uid_t> g_real_uid{501};
inline int64_t fake_clock() { return g_now; }
inline uid_t fake_real_uid() { return g_real_uid; }

class monitor_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        net_test::library();
        root = mirn_test::make_temp_dir("qel-monitor");
        ASSERT_FALSE(root.empty());
        for (const char *d : {"/tmp", "/fake", "/dev", "/Library/QelRuntime/status"})
            std::filesystem::create_directories(root + d);
        setenv("QEL_SYSTEM_ROOT", root.c_str(), 1);
        install = root + "/install/Qel Ondurix";
        std::filesystem::create_directories(install);
        jox_utils::set_path_install(install);
        install_program(ARGV_RECORDER, tray_program_path());
        install_program(FAKE_CGSESSION, screen_lock_tool());
        service = mirn::ipc::create<ondurix_recorder::recording_service>();
        ASSERT_TRUE(service->running());
        g_now = 1000000;
        g_real_uid = 501;
        monitor_running::clock = &fake_clock;
        monitor_running::real_uid = &fake_real_uid;
        monitor_running::running = true;
        monitor_running::show_tray = false;
        g_register_monitor = false;
        g_current_session = 4242;
        g_monitor_thread = int(::getpid());
    }
    void TearDown() override
    {
        {
            const mirn::global_lock lock;
            g_processes.clear(); // kills what still runs
        }
        service.reset();
        jox_utils::set_path_install("");
        unsetenv("QEL_SYSTEM_ROOT");
        mirn_test::remove_temp_dir(root);
    }

    // A request as the service packs it.
    static std::string start_request(const std::string &command_line, const std::string &name,
                                     const std::map<std::string, std::string> &options)
    {
        std::string p;
        mirn_packet<std::map<std::string, std::string>>::push(p, options);
        mirn_packet<bool>::push(p, false);
        mirn_packet<std::string>::push(p, name);
        mirn_packet<std::string>::push(p, command_line);
        mirn_packet<std::string>::push(p, std::string("start"));
        return p;
    }
    static std::string word_request(const std::string &word)
    {
        std::string p;
        mirn_packet<std::string>::push(p, word);
        return p;
    }

    // Runs loop passes until the service has `count` packets.
    bool pass_until_packets(std::size_t count, int timeout_ms = 10000)
    {
        return net_test::eventually(
            [&] {
                monitor_loop_pass();
                return service->packets().size() >= count;
            },
            timeout_ms);
    }
    std::vector<std::string> described()
    {
        std::vector<std::string> out;
        for (const auto &p : service->packets())
            out.push_back(ondurix_recorder::describe(p.bytes));
        return out;
    }
    bool has_process(const std::string &name)
    {
        const mirn::global_lock lock;
        return g_processes.count(name) != 0;
    }
    mirn::refc_obj<process_starter> process(const std::string &name)
    {
        const mirn::global_lock lock;
        auto found = g_processes.find(name);
        return found == g_processes.end() ? mirn::refc_obj<process_starter>() : found->second;
    }
    // The argv_recorder runs so far, one line each.
    std::vector<std::string> runs()
    {
        std::vector<std::string> lines;
        std::istringstream in(read_file(root + "/fake/argv_recorder.runs"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // The words after the pid of a run line.
    static std::string run_args(const std::string &line)
    {
        const auto at = line.find("\tpid=");
        const auto tab = line.find('\t', at + 1);
        return tab == std::string::npos ? std::string() : line.substr(tab + 1);
    }

    std::string root;
    std::string install;
    mirn::ipc::server_ptr<ondurix_recorder::recording_service> service;
};

} // namespace monitor_test
