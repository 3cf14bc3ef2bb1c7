#pragma once
// tray_icon: the menu-bar tray of the "tray" mode. It learns everything from
// the runtime status folder: the service's connection summary "tray" and the
// running session hosts' status files "qellightfast_<n>.dat"; it talks to
// the service and to those hosts only over the local IPC.
//
// - The folder watch sees entries made, removed or renamed (writers replace
//   their files by rename); each change schedules one refresh a second
//   later. A summary that cannot be read is read again a second later,
//   until it can.
// - A refresh probes every host with "hello" and greets the service; it
//   rebuilds icon and tooltip only when the summary bytes, the service's
//   answer or the set of running hosts changed.
// - The menu is built each time it is about to show; each entry carries its
//   command in the properties "run", "sudo", "cmd", "session", "instance".
//
// The status folder is writable by every user, so only regular files are
// read (never through a link): "tray" owned by root, a host's status file
// owned by the tray's own user, whose "instance" is "qellightfast_" and the
// digits of its "pid". The service is trusted only when it runs as root,
// a host only as the tray's own user. Server names are escaped before they
// fill the tooltip (which is markup); user names are plain menu text.
//
// Threads: the watcher's callback (changed) runs on the watcher's thread
// and only emits changed_(); everything else runs on the GUI thread, the
// process-wide running-hosts map and last summary included.
#include <mirn-rpt/data/fs_notifier.h>

#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;
class QMenu;

class tray_icon : public QSystemTrayIcon, public mirn::fs_notifier {
    Q_OBJECT
public:
    using string_map = std::map<std::string, std::string>;

    tray_icon();
    ~tray_icon() override;

    void changed(const std::string &key) override;
    void recreate();
    // Whether the running-hosts map changed.
    bool refresh_running();

    // The resource path of the icon shown, e.g.
    // ":/jox_icons/Qel_Ondurix_16x16_active.png".
    const QString &icon_name() const { return m_icon; }
    QMenu *menu() const { return m_menu; }
    // How many times icon and tooltip were rebuilt.
    int rebuilds() const { return m_rebuilds; }

    // Running hosts by pid text, the last summary and the last service
    // answer: one set per process, cleared for tests.
    static const std::map<std::string, string_map> &running();
    static void reset_state();

    // The calls out, replaced by tests.
    struct seams {
        // Start of a program, not waited for; with `failed` set, that is
        // called on the main thread when the program cannot start (-1) or
        // ends with a non-zero status (the elevation starter: no rights).
        std::function<void(const std::string &program, const std::vector<std::string> &args,
                           const std::function<void(int status)> &failed)>
            start;
        // The message that an action found no administrator rights.
        std::function<void(const QString &action)> no_rights;
        // The delay of a scheduled refresh.
        int refresh_delay_ms = 1000;
    };
    static seams &hooks();
    static void reset_hooks();

Q_SIGNALS:
    void changed_();

public Q_SLOTS:
    void on_changed();
    void refresh();
    void emitAction(QAction *action);
    void retranslateUi();
    void updateMenu();

private:
    QMenu *m_menu = nullptr;
    std::string m_summary_path;
    QString m_icon;
    int m_rebuilds = 0;
};

namespace qel_jox {
// The tray branch of the tray mode: the tray until the event loop ends.
int run_tray(int argc, char **argv);
} // namespace qel_jox
