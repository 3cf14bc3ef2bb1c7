#include <qel_ondurix/settings/jox_gui.h>

#include <qel_ondurix/settings/jox_connection_info.h>
#include <qel_ondurix/shell/jox_main.h>

#include <QtUtils/qtutils_util.h>

#include <QPointer>

namespace qel_jox {

namespace {

// QPointer clears itself when the window is destroyed, whoever deletes it.
QPointer<ConnectionInfo> &settings_window()
{
    static QPointer<ConnectionInfo> window;
    return window;
}

} // namespace

std::function<void(QWidget *)> &gui_put_in_front_hook()
{
    static std::function<void(QWidget *)> hook;
    return hook;
}

QWidget *gui(bool create)
{
    QPointer<ConnectionInfo> &window = settings_window();
    if (window || !create)
        return window.data();
    window = new ConnectionInfo(connection_def(xstd::system), QString());
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->setAttribute(Qt::WA_QuitOnClose);
    if (!g_silent_run) {
        if (gui_put_in_front_hook())
            gui_put_in_front_hook()(window);
        else
            QtUtils::putInFront(window);
    }
    return window.data();
}

} // namespace qel_jox
