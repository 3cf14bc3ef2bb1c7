#include "stream_entry.h"

#include "standalone.h"

#include <ipc2/ipc2.h>
#include <platform/process_info/process_info.h>

#include <mirn-rpt/core/errlog.h>
#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/data/files.h>

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace desktop {

namespace {

constexpr int no_target = 421;

// Waits for the end of the channel; what arrives is dropped until the
// encoder's server takes this place.
class end_watch : public mirn::ipc2::receiver {
public:
    void on_received(mirn::netbuf &) override {}
    void on_disconnected() override
    {
        std::lock_guard l(m_m);
        m_ended = true;
        m_cv.notify_all();
    }
    mirn::executor executor() override { return mirn::scheduler_pool(); }
    // The connection lives as long as the plug-in wants: no time-out.
    void wait()
    {
        std::unique_lock l(m_m);
        m_cv.wait(l, [this] { return m_ended; });
    }

private:
    std::mutex m_m;
    std::condition_variable m_cv;
    bool m_ended = false;
};

int hooked_stand_in()
{
    return stand_in_streamer_main(platform::process_arguments());
}

std::atomic<streamer_main_fn> g_main{&hooked_stand_in};

} // namespace

streamer_main_fn set_streamer_main(streamer_main_fn fn)
{
    return g_main.exchange(fn ? fn : &hooked_stand_in);
}

std::optional<std::string> streamer_target(const std::vector<std::string> &args)
{
    for (size_t i = 0; i < args.size(); ++i)
        if (args[i] == "-ipc") {
            if (i + 1 < args.size() && !args[i + 1].empty())
                return args[i + 1];
            return std::nullopt;
        }
    return std::nullopt;
}

int stand_in_streamer_main(const std::vector<std::string> &args)
{
    const auto target = streamer_target(args);
    if (!target) {
        mirn::fmt_dbg("proxy").fmt_verbose("no remote target specified");
        return no_target;
    }
    mirn::refc_obj<end_watch> watch(new end_watch);
    auto link = mirn::ipc2::connect(mirn::refc_obj<mirn::ipc2::receiver>(watch.raw()), *target, 0);
    watch->wait();
    link->close();
    return 0;
}

int kvsc_stream_entry()
{
    standalone_startup(mirn::dirname(mirn::get_exe_path()) + "/kvsc_stream.out");
    const mirn::fmt_dbg log("desktop_streamer");
    log.fmt_verbose("--- starting %1% ---", static_cast<long long>(::getpid()));
    int result = 1;
    try {
        result = g_main.load()();
    } catch (const mirn::exception &e) {
        log.fmt_verbose("error: %1%", e.description());
    } catch (...) {
        log.fmt_verbose("error: NA");
    }
    log.fmt_verbose("done %1%", result);
    mirn::errlog::wait_for_flush();
    return result;
}

} // namespace desktop
