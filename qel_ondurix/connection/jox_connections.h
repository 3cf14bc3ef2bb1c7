#pragma once
// qel_jox::Connections: the process's registry of relay-server connections.
// It keeps one qel_jox::CtrlConnection per usable grid of the configuration
// store, in step with the store through the configuration watcher, applies
// the global options (sleep, on demand, tray) and, in the service, is the
// only writer of the tray status files. It also carries the remote access
// switch and the global access password.
//
// Which grids get a connection: enabled grids with a grid id; in the
// service only those of the system store with at least one granted remote
// client. A grid without a grid id is retried by one merged 60 s timer.
//
// Guarantees:
// - Map look-ups never create entries; a deleted connection reads as null
//   and is skipped.
// - Switches of remote access run one at a time, in the order they were
//   asked for, on one worker thread: the stored switch and the installed
//   service end as the last request says.
// - The global password is stored as its MD5 digest, a verifier readable by
//   the store's owner alone, and compared in constant time. Neither it nor
//   any "manage_password" value reaches a log.
//
// Everything but the switch worker runs on the Qt main thread.
#include <qel_ondurix/connection/jox_connection_reg.h>
#include <qel_ondurix/control/jox_connection_def.h>

#include <QtUtils/qtutils_timers.h>

#include <QList>
#include <QMap>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

class QAction;
class QWidget;

namespace qel_jox {

class CtrlConnection;

// One grant request, copied wherever it is stored or handed on.
struct grant_definition {
    bool silent = false;
    bool sent = false;
    std::string token;
    std::string password;
    std::map<std::string, std::string> options;
    std::string description;
    std::set<std::string> tags;
    int64_t timeout_ms = 600000;
};

class Connections : public QObject {
    Q_OBJECT
public:
    Connections();
    ~Connections() override;

    void ok_to_run();
    void rebuild_reg_connections(xstd::StorageLocation location);
    QSet<QString> get_server_keys(xstd::StorageLocation location) const;
    bool can_merge(connection_def &def);
    QString check_reg_connection(const connection_def &def);
    CtrlConnection *find_server(xstd::StorageLocation location, const std::string &grid_id) const;
    void update_global_options();
    bool use_on_demand() const { return m_use_on_demand; }

    // Starts a switch of remote access; the caller does not wait.
    void set_jox_status(bool enabled);
    // Waits up to `timeout_ms` until every switch asked for has run.
    bool wait_switches(int timeout_ms);
    bool check_global_password(const QStringList &words);

    // Grant tokens. The map of a token: its short keys under their long
    // names ("grid_conf", "grid_id", "server", "username", "ports",
    // "fullname"), other keys as they are, and the marker "__solid__"; empty
    // when the token does not decode or lacks uid, gcf, gid, s or u.
    static std::map<std::string, std::string> get_token_info(const std::string &token);
    // The grant confirmation's one line about the token's user, markup with
    // every value escaped.
    static QString get_token_description(const std::map<std::string, std::string> &info);
    // The settings window's actions on a whole connection: "remove" and
    // "change_info"; any other word is a programming fault (drop dead).
    void invoke_item(const QString &action, xstd::StorageLocation location, const QString &grid_id);

    const QMap<QString, QPointer<CtrlConnection>> &connection_map() const { return m_connections; }
    SettingsChange *watcher() const { return m_watcher.data(); }
    QtUtils::ThrottledSignal *client_throttle() const { return m_client_throttle.data(); }
    QtUtils::ThrottledSignal *status_throttle() const { return m_status_throttle.data(); }
    QList<QAction *> actions() const;

    // Grid names to clean and remove; grid id -> token -> grant; grid name
    // -> remote user ids to remove.
    std::set<std::string> clean_set;
    std::map<std::string, std::map<std::string, grant_definition>> pending_grants;
    std::map<std::string, std::set<std::string>> pending_removals;

    // Where the registry meets parts of the application that are not always
    // there; tests replace them.
    struct hooks_t {
        // Idle sleep allowed or not.
        std::function<void(bool allow)> sleep_setmode;
        // The settings window (qel_jox::gui), null when none is open.
        std::function<QObject *(bool create)> settings_window;
        // The password dialog: QtUtils::enterPassword without user field
        // and "remember" box; `labels` renames labels by object name.
        std::function<bool(const char *context, const QString &title, const QString &text, QString &password,
                           int flags, const QMap<QString, QString> &labels)>
            enter_password;
        // The installation or removal of the background service.
        std::function<bool(bool install)> service_update;
        // The grant confirmation dialog, run modally over `parent` (may be
        // null); true when the user accepted the grant.
        std::function<bool(QWidget *parent, const grant_definition &grant)> grant_dialog;
        // A Yes/No question over `parent`, No the default; `text` is plain,
        // or markup after "[output=html]" with its arguments escaped.
        std::function<bool(QWidget *parent, const QString &title, const QString &text)> ask;
        // The description dialog starting with `text`; true when accepted,
        // with the edited text in `text`.
        std::function<bool(QWidget *parent, QString &text)> edit_description;
        // The settings window of one connection and one remote user
        // ("server": the connection itself), started and run modally.
        std::function<void(QWidget *parent, const connection_def &def, const QString &client_id)> connection_info;
        // The system clipboard.
        std::function<void(const QString &text)> set_clipboard;
        // Calls `fn` on the main thread after `ms` (the quit timers).
        std::function<void(int ms, std::function<void()> fn)> later;
        // Quits the application normally; ends the process at once with
        // the code, without the normal shutdown; the programming-fault stop.
        std::function<void()> quit;
        std::function<void(int code)> exit_now;
        std::function<void()> drop_dead;
    };
    static hooks_t &hooks();
    static void reset_hooks();

    // The text the password fields start with while a password is stored.
    static const char password_placeholder[];

Q_SIGNALS:
    void sig_loginStatus(QString str);
    void sig_check_admin_tasks();

public Q_SLOTS:
    // The command words of the command line and of a second start: see
    // jox_connection_cmd.cpp for the words. Words reach it only from this
    // user or root (the single-instance channel checks its peer). Sends no
    // reply; values of the password words reach no log.
    void ipcCommand(QStringList words);
    // Applies one grant: asks the user unless silent, writes the grid,
    // records the grant for the grid's connection to send, switches remote
    // access on. Invalid tokens are logged and dropped (exit code 64 for a
    // silent grant of a silent run).
    void grant_access(qel_jox::grant_definition grant);
    // The silent run's grant took too long: exit code 68.
    void grant_timeout();
    void rebuild_sys_connections();
    void register_connection(qel_jox::CtrlConnection *connection, bool add);
    void change_jox_password();
    void enable_jox();
    bool is_disabled();
    void notify_jox_status();
    void changed_all_settings(long location, std::string key);
    void ShowMessageBox(QString title, QString text);
    void delay_translations();

private:
    struct switch_queue;

    QPointer<SettingsChange> m_watcher;
    QList<QPointer<QAction>> m_actions;
    QMap<QString, QPointer<CtrlConnection>> m_connections;
    bool m_use_on_demand = true;
    QPointer<QtUtils::ThrottledSignal> m_client_throttle;
    QPointer<QtUtils::ThrottledSignal> m_status_throttle;
    std::string m_last_tray;
    std::optional<bool> m_last_show_tray;
};

// The registry, made on the first call (main thread).
Connections *connections();

// Creates the default file share (the public folder, full access for
// granted users) unless a usable "fs_" share exists. The public folder is
// writable by every local user: the share is safe only because file
// requests resolve paths without following links.
void update_default_share();

} // namespace qel_jox

Q_DECLARE_METATYPE(qel_jox::grant_definition)
