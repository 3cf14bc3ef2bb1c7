#pragma once
// What the control connection's fuzz targets share: a connection of its own
// per input, under a private system root made afresh for each input, with a
// sink that records its notifications, whose multiplexer drops what is
// sent, whose timers and delayed work run once at the end of the input an
// hour later (on the tests' clocks), and whose process ends are counted,
// not taken. Input from the server never reaches the fatal stop.
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_utils.h>

#include <mirn-rpt/core/init.h>
#include <mirn-rpt/core/netbuf.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/data/config_store.h>

#include "fuzz_temp.h"
#include "tests/fake_timers.h"
#include "tests/notification_lines.h"

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

namespace control_fuzz {

using ondurix_test::fake_clock;
using ondurix_test::fake_timers;

// The connection with a multiplexer that drops frames and answers no
// transport question.
class connection : public qel_jox::control_rpc {
public:
    using qel_jox::control_rpc::control_rpc;

protected:
    void mux_send(int64_t, const mirn::netbuf &) override {}
    void mux_disconnect() override {}
    void mux_ioctl(const std::string &, std::string &) override { throw mirn::exception::function("ioctl"); }
};

inline const std::string &root()
{
    static const std::string &path = *new std::string([] { // kept for the life of the process
        static mirn::init *library = new mirn::init(nullptr); // kept for the life of the process
        (void)library;
        const std::string folder = qel_fuzz::make_temp_folder("control-fuzz"); // goes at exit
        const char *name = folder.c_str();
        ::setenv("QEL_SYSTEM_ROOT", name, 1);
        ::setenv("HOME", (std::string(name) + "/home/user").c_str(), 1);
        jox_utils::set_path_install(std::string(name) + "/install/Qel Ondurix");
        qel_jox::control_rpc::g_timers = {&fake_timers::now, &fake_timers::every, &fake_timers::cancel};
        jox::mux_transport_sink::g_clock = {&fake_clock::schedule, &fake_clock::cancel};
        qel_jox::control_rpc::g_exits().terminate = [] {};
        qel_jox::control_rpc::g_exits().fatal = [] { QEL_FUZZ_CHECK(!"input reached the fatal stop"); };
        qel_jox::control_rpc::g_auth_delay = [](int64_t) {};
        return std::string(name);
    }());
    return path;
}

// An empty system root with remote access on and the stored grid "fuzz"
// (grid id "g1", relay relay.example) in the store `where`.
inline qel_jox::connection_def fresh_store(xstd::StorageLocation where)
{
    const std::string &top = root();
    for (const auto &entry : std::filesystem::directory_iterator(top))
        std::filesystem::remove_all(entry.path());
    for (const char *d : {"/etc/tevrin", "/home/user", "/tmp", "/install/Qel Ondurix"})
        std::filesystem::create_directories(top + d);
    qel_jox::reset_quid_state();
    xstd::set_config_string_ex(xstd::system, "Qel Ondurix\\enabled", "true", xstd::file);
    qel_jox::connection_def def(where);
    if (where == xstd::user)
        def.init({{"grid_id", "g1"}, {"grid_conf", "fuzz"}, {"user_conf", "anna"}});
    else
        def.init({{"grid_id", "g1"}, {"grid_conf", "fuzz"}});
    def.set_grid_setting("Qel Ondurix::address", "relay.example");
    return def;
}

// Hands `bytes` to a fresh connection as channel data, in pieces of
// `piece` bytes (0: whole), then runs its timers once and lets it go.
// The first byte's bit 0 is the service flag, bit 1 the user store.
inline void feed(uint8_t flags, const std::string &bytes, size_t piece)
{
    qel_jox::control_rpc::g_server_mode = (flags & 1) != 0;
    const qel_jox::connection_def def = fresh_store((flags & 2) ? xstd::user : xstd::system);
    {
        auto *rpc = new connection(def);
        mirn::refc_obj<connection> holder(rpc);
        rpc->channel = 3;
        rpc->relay_id = 7;
        mirn::refc_obj<ondurix_test::recording_sink> sink(new ondurix_test::recording_sink);
        {
            std::lock_guard<mirn::rec_mutex> l(rpc->mutex);
            rpc->notify = sink;
        }
        if (piece == 0)
            piece = bytes.size() ? bytes.size() : 1;
        for (size_t at = 0; at < bytes.size(); at += piece)
            rpc->received(mirn::netbuf::from_string(bytes.substr(at, piece)));
        fake_timers::run_each_once(3600 * 1000);
        fake_clock::advance(3600 * 1000);
        rpc->clear_notifications();
    }
    fake_timers::reset();
    fake_clock::cancel_all();
}

} // namespace control_fuzz
