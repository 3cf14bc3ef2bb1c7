#pragma once
// qel_jox::SettingsChange: how the connection registry learns that the
// system configuration store changed. It watches the store keys "Grid" (one
// sub-key per relay server) and "Qel Ondurix" (the global options), drops
// "Qel Ondurix" changes that touch none of the watched options, coalesces
// the rest over 500 ms and reports each changed key once.
//
// Guarantees:
// - Watching needs effective root (the system store is root's); without it
//   nothing is watched and sig_settings is never emitted.
// - sig_settings is emitted on the thread the watcher was made on (the Qt
//   main thread), once per changed key per coalescing period, in key order:
//   system before user, "Grid" before "Qel Ondurix". A change below a
//   watched key is reported as that key.
// - The notifier's thread calls changed(); it touches only the snapshot of
//   the watched options and hands the key over queued. The pending map is
//   shared between the two threads under the base library's global lock.
// - Destruction stops and joins the notifier thread before any member goes.
#include <mirn-rpt/data/fs_notifier.h>

#include <QObject>
#include <QPointer>

#include <map>
#include <string>
#include <utility>

namespace QtUtils {
class ThrottledSignal;
}

namespace qel_jox {

class SettingsChange : public QObject, public mirn::fs_notifier {
    Q_OBJECT
public:
    explicit SettingsChange(QObject *parent);
    ~SettingsChange() override;

    // Notifier callback with "//SYS/<key>" or "//USR/<key>"; any failure
    // drops the change.
    void changed(const std::string &key) override;

    // The options of "Qel Ondurix\" whose change is reported, in order.
    static const char *const watched_options[6];
    // Whether the process may watch the system store: effective user id 0.
    // Tests point it elsewhere before making a watcher.
    static bool (*g_may_watch)();

    // The coalescing throttle, so a test can drive its timer.
    QtUtils::ThrottledSignal *throttle() const;

Q_SIGNALS:
    void sig_settings(long location, std::string key);
    void _sig_settings(long location, std::string key);

private Q_SLOTS:
    void _changed(long location, std::string key);
    void timer_changed();

private:
    static std::map<std::string, std::string> load_settings();
    // True when no watched option differs from the snapshot; else takes the
    // fresh values as the snapshot.
    bool check_jox();

    QPointer<QtUtils::ThrottledSignal> m_throttle;
    // "s_" or "u_" + key -> (location, key), not yet reported.
    std::map<std::string, std::pair<long, std::string>> m_pending;
    std::map<std::string, std::string> m_snapshot;
};

} // namespace qel_jox
