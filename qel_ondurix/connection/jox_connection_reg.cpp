#include "jox_connection_reg.h"

#include <qel_ondurix/connection/qt_rpc_connection.h>

#include <QtUtils/qtutils_timers.h>

#include <mirn-rpt/core/exception.h>
#include <mirn-rpt/core/fmt_dbg.h>
#include <mirn-rpt/core/global_lock_scope.h>
#include <mirn-rpt/data/config_store.h>

#include <unistd.h>

namespace qel_jox {

namespace {

bool effective_root() { return ::geteuid() == 0; }

const char *const k_options_key = "Qel Ondurix";

} // namespace

const char *const SettingsChange::watched_options[6] = {"uid",       "enabled",   "test",
                                                         "allow_sleep", "show_tray", "use_on_demand"};

bool (*SettingsChange::g_may_watch)() = &effective_root;

SettingsChange::SettingsChange(QObject *parent) : QObject(parent)
{
    register_rpc_meta_types();
    connect(this, &SettingsChange::_sig_settings, this, &SettingsChange::_changed, Qt::AutoConnection);
    m_throttle = new QtUtils::ThrottledSignal(500, true, false);
    m_throttle->setParent(this);
    m_throttle->connectOutput(this, SLOT(timer_changed()));
    if (g_may_watch()) {
        // The snapshot is complete before the notifier thread can read it.
        m_snapshot = load_settings();
        add_key(xstd::system, "Grid", 1);
        add_key(xstd::system, k_options_key, 1);
    }
}

SettingsChange::~SettingsChange() { stop_notifier(); }

QtUtils::ThrottledSignal *SettingsChange::throttle() const { return m_throttle.data(); }

std::map<std::string, std::string> SettingsChange::load_settings()
{
    std::map<std::string, std::string> values;
    for (const char *name : watched_options)
        values[name] = xstd::get_config_string_ex(xstd::system, std::string(k_options_key) + "\\" + name);
    return values;
}

bool SettingsChange::check_jox()
{
    std::map<std::string, std::string> fresh = load_settings();
    if (fresh == m_snapshot)
        return true;
    m_snapshot = std::move(fresh);
    return false;
}

void SettingsChange::changed(const std::string &path)
{
    try {
        std::string key = path;
        const xstd::StorageLocation location = mirn::fs_notifier::reg_type(key);
        if (location == xstd::system && key == k_options_key && check_jox())
            return;
        Q_EMIT _sig_settings(long(location), key);
    } catch (...) {
        // Not a store key, or the store could not be read: nothing to report.
    }
}

void SettingsChange::_changed(long location, std::string key)
{
    {
        mirn::global_lock l;
        m_pending[(location == xstd::user ? "u_" : "s_") + key] = {location, key};
    }
    if (m_throttle)
        m_throttle->emitSignal();
}

void SettingsChange::timer_changed()
{
    std::map<std::string, std::pair<long, std::string>> due;
    {
        mirn::global_lock l;
        due.swap(m_pending);
    }
    const mirn::fmt_dbg log("jox_connection_reg");
    for (const auto &[name, change] : due) {
        log.fmt_verbose("changed %1% %2%", change.first, change.second);
        Q_EMIT sig_settings(change.first, change.second);
    }
}

} // namespace qel_jox
