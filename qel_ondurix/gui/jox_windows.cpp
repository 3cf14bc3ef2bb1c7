#include <qel_ondurix/gui/jox_windows.h>

#include <qel_ondurix/shell/jox_flags.h>

#include <mirn-rpt/core/fmt_dbg.h>

#include <QApplication>
#include <QWidget>

namespace jox_main {

window_hooks &windows()
{
    static window_hooks h;
    return h;
}

int run_window(const std::string &word)
{
    const window_hooks &h = windows();
    const auto &make = word == "overview" ? h.overview : h.about;
    if (!make) {
        mirn::fmt_dbg("jox_main").fmt_verbose("hook %1%", word);
        return 0;
    }
    // Without graphical access the mode has no widget application.
    if (!qobject_cast<QApplication *>(QCoreApplication::instance())) {
        mirn::fmt_dbg("jox_main").fmt_verbose("no window for %1% without graphical access", word);
        return 0;
    }
    std::unique_ptr<QWidget> window = make();
    if (!window)
        return 0;
    window->show();
    QApplication::exec();
    if (word == "overview" && qel_jox::flag_stop_fs_notifier_and_ipc.enabled() && h.overview_stop_watcher)
        h.overview_stop_watcher(window.get());
    window.reset();
    return 0;
}

} // namespace jox_main
