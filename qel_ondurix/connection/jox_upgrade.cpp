#include "jox_upgrade.h"
#include "jox_guarded.h"

#include "jox_connection_set.h"
#include "jox_connection_srv.h"
#include "jox_download.h"

#include <qel_ondurix/control/jox_control_internal.h>
#include <qel_ondurix/control/jox_control_rpc.h>
#include <qel_ondurix/shell/jox_version.h>

#include <mirn-rpt/core/custom_filter.h>
#include <mirn-rpt/core/packet.h>
#include <mirn-rpt/core/strings.h>
#include <mirn-rpt/data/config_store.h>
#include <mirn-rpt/data/tr_engine.h>
#include <mirn-rpt/relay/auto_transport.h>

#include <QCoreApplication>
#include <QWidget>

#include <cctype>
#include <climits>

namespace qel_jox {

flag::item flag_increase_upgrade_timeout("2018-11-15 increase upgrade timeout", false);

namespace {

std::string value_of(const std::map<std::string, std::string> &m, const char *key)
{
    auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// One number as sscanf's "%d" / "%u" take it (blanks first, a sign, at
// least one digit), but a value beyond `limit` is no number rather than
// undefined behaviour. A "-" is taken only when `negative` allows it.
bool scan_number(const std::string &text, size_t &pos, bool negative, long long limit, long long &value)
{
    size_t p = pos;
    while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p])))
        ++p;
    bool minus = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        minus = text[p] == '-';
        if (minus && !negative)
            return false;
        ++p;
    }
    if (p >= text.size() || !std::isdigit(static_cast<unsigned char>(text[p])))
        return false;
    long long v = 0;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
        v = v * 10 + (text[p] - '0');
        if (v > limit + (minus ? 1 : 0))
            return false;
        ++p;
    }
    value = minus ? -v : v;
    pos = p;
    return true;
}

// Up to `count` numbers separated by `separator`; how many were read.
int scan_numbers(const std::string &text, char separator, bool negative, long long limit, long long *out, int count)
{
    size_t pos = 0;
    int read = 0;
    while (read < count) {
        if (read > 0) {
            if (pos >= text.size() || text[pos] != separator)
                break;
            ++pos;
        }
        if (!scan_number(text, pos, negative, limit, out[read]))
            break;
        ++read;
    }
    return read;
}

// A server's text for a note template: escaped for the template's form.
QString note_argument(const QString &templ, const std::string &value)
{
    const char *output = templ.startsWith(QLatin1String("[output=html")) ? "html" : "gui";
    return QString::fromStdString(mirn::tr_escape_argument(output, value));
}

std::string joined(const std::set<std::string> &names)
{
    std::string out;
    for (const std::string &n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out;
}

} // namespace

// ---- Version order ----

bool upgrade_control::parse_release_date(const std::string &text, unsigned int &year, unsigned int &month,
                                         unsigned int &day)
{
    long long v[3] = {0, 0, 0};
    if (scan_numbers(text, '-', false, UINT_MAX, v, 3) != 3)
        return false;
    year = unsigned(v[0]);
    month = unsigned(v[1]);
    day = unsigned(v[2]);
    return year >= 1900 && month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

void upgrade_control::parse_version(const std::string &text, int v[4])
{
    long long n[4] = {0, 0, 0, 0};
    const int read = scan_numbers(text, '.', true, INT_MAX, n, 4);
    for (int i = 0; i < 4; ++i)
        v[i] = int(n[i]);
    if (read < 3 || v[0] < 0 || v[1] < 0 || v[2] < 0 || v[3] < 0)
        throw mirn::exception::function("parse_version");
}

bool upgrade_control::release_date_less(const std::string &a, const std::string &b)
{
    unsigned int ay, am, ad, by, bm, bd;
    if (!parse_release_date(a, ay, am, ad) || !parse_release_date(b, by, bm, bd))
        throw mirn::exception::function("release_date_less");
    return std::tie(ay, am, ad) < std::tie(by, bm, bd);
}

bool upgrade_control::version_less(const std::string &a, const std::string &b)
{
    if (a == b)
        return false;
    int va[4], vb[4];
    parse_version(a, va);
    parse_version(b, vb);
    for (int i = 0; i < 3; ++i)
        if (va[i] != vb[i])
            return va[i] < vb[i];
    return a < b;
}

bool upgrade_control::later_than_less(const std::string &version, const std::string &date,
                                      const std::string &own_version, const std::string &own_date)
{
    if (release_date_less(own_date, date))
        return true;
    if (release_date_less(date, own_date))
        return false;
    return version_less(own_version, version);
}

// ---- One server ----

upgrade_control::upgrade_control(upgrade_checker *owner, const string_map &grid)
    : qt_rpc_connection(owner), def(xstd::user), checker(owner)
{
    setObjectName("upgrade_control");
    guarded([&] { def.init(grid); });
    update_rpc_signals();
    try {
        def.set_grid_setting("Qel Ondurix::address", value_of(grid, "server"));
        const std::string key = def.get_grid_conf();
        xstd::set_config_string_ex(xstd::user, key + "\\Qel Ondurix::enabled", "true", xstd::memory);
        xstd::set_config_string_ex(xstd::user, key + "\\Qel Ondurix::connect_options", value_of(grid, "options"),
                                   xstd::memory);
    } catch (const std::exception &e) {
        jox_log("upgrade_control", "cannot store %1%: %2%", def.grid_conf, e.what());
    }
    jox_log("upgrade_control", "conf: %1%", def.grid_conf);
}

upgrade_control::~upgrade_control()
{
    send_broken();
    jox_log("~upgrade_control", "end");
}

void upgrade_control::start()
{
    try {
        rpc = start_rpc(def, bridge, {});
    } catch (const std::exception &e) {
        jox_log("upgrade_control", "cannot start %1%: %2%", def.grid_conf, e.what());
    }
    if (!rpc)
        send_broken();
}

void upgrade_control::stop()
{
    guarded([&] {
        if (rpc)
            rpc->co_stop(3);
    });
    send_broken();
}

void upgrade_control::stop_obj(QByteArray) { stop(); }

void upgrade_control::send_broken()
{
    if (broken_sent)
        return;
    broken_sent = true;
    Q_EMIT broken(def.grid_conf);
}

void upgrade_control::on_rpc_broken()
{
    guarded([&] {
        if (rpc)
            rpc->clear_notifications();
    });
    send_broken();
}

void upgrade_control::on_rpc_protocol_ok(const std::string &, const std::string &, const std::string &)
{
    guarded([&] { co_programs_list("Qel Ondurix", nullptr); });
}

void upgrade_control::on_rpc_upgrade_list(const std::vector<std::map<std::string, std::string>> &list,
                                          const std::map<std::string, std::string> &answer_filter)
{
    if (!list.empty() && value_of(list.front(), "type") == "zipconf") {
        const string_map &entry = list.front();
        bool newer = false;
        try {
            newer = later_than_less(value_of(entry, "version"), value_of(entry, "release_date"), jox_version(),
                                    jox_release_date());
        } catch (...) {
        }
        jox_log("upgrade", "%5%: program %3% version %1% released %2% branch %4%", value_of(entry, "version"),
                value_of(entry, "release_date"), value_of(entry, "name"), value_of(entry, "branch"),
                newer ? "true" : "false");
        if (newer) {
            upgrade = entry;
            filter = answer_filter;
            Q_EMIT upgrade_check(def.grid_conf, upgrade);
            return;
        }
    }
    if (checker && checker->with_translations) {
        guarded([&] { rpc->co_get_translations(jox_trans_version(), checker->translations.current); });
        return;
    }
    Q_EMIT upgrade_check(def.grid_conf, upgrade);
    guarded([&] { rpc->co_stop(3); });
}

void upgrade_control::on_rpc_get_translations(const std::string &data)
{
    if (checker)
        guarded([&] { checker->translations.save(data); });
    Q_EMIT upgrade_check(def.grid_conf, upgrade);
    guarded([&] { rpc->co_stop(3); });
}

void upgrade_control::get_protocol_versions(std::string &cp, std::string &module) const
{
    std::string key;
    guarded([&] { key = def.get_grid_conf(); });
    cp = xstd::get_config_string_ex(def.location, key + "\\cp_protocol");
    if (cp.empty())
        cp = "*";
    module = xstd::get_config_string_ex(def.location, key + "\\Qel Ondurix::module_protocol");
    if (module.empty())
        module = "1-28";
}

bool upgrade_control::check_for_valid_upgrade(const string_map &package, std::set<std::string> &computers) const
{
    std::string server, key;
    guarded([&] {
        server = def.get_server();
        key = def.get_grid_conf();
    });
    std::string cp, module;
    get_protocol_versions(cp, module);
    if (!mirn::supports_protocol(cp, value_of(package, "cp_protocol")) ||
        !mirn::supports_protocol(module, value_of(package, "module_protocol")))
        return false;
    std::string packed = xstd::get_config_string_ex(xstd::system, key + "\\Qel Ondurix::connections");
    if (packed.empty())
        return true;
    // The entries before a damaged one still count.
    std::vector<string_map> entries;
    try {
        const uint64_t count = mirn::packet_pop_unsigned(packed, int(sizeof(unsigned long)));
        for (uint64_t i = 0; i < count && !packed.empty(); ++i) {
            string_map e;
            mirn_packet<string_map>::pop(packed, e);
            entries.push_back(std::move(e));
        }
    } catch (...) {
    }
    const std::string offered = value_of(package, "client_protocol");
    for (const string_map &e : entries) {
        if (mirn::supports_protocol(value_of(e, "client_protocol"), offered))
            continue;
        const std::string description = value_of(e, "description"), name = value_of(e, "name");
        std::string text = server + "::" + description;
        if (!description.empty() && description != name)
            text += "(" + name + ")";
        computers.insert(text);
    }
    return true;
}

void upgrade_control::start_upgrade()
{
    download *d = new download(this, this, upgrade, std::string(), nullptr);
    d->prefix_key = "cmdline";
    d->prefix_value = "skip_check_start /SILENT /VERYSILENT quit";
    if (checker)
        QObject::connect(d, SIGNAL(downloaded(QByteArray)), checker, SLOT(resume_upgrade(QByteArray)));
    QObject::connect(d, SIGNAL(downloaded(QByteArray)), this, SLOT(stop_obj(QByteArray)));
    guarded([&] { d->start_download(filter); });
}

// ---- The round ----

upgrade_checker::upgrade_checker(QWidget *parent_window, bool translations_too)
    : QObject(parent_window), window(parent_window)
{
    timer.setSingleShot(true);
    if (!flag_increase_upgrade_timeout.enabled())
        timer.setInterval(10000);
    if (translations_too) {
        with_translations = true;
        guarded([&] { translations.init(); });
    }
    QObject::connect(&timer, &QTimer::timeout, this, &upgrade_checker::upgrades_check_end);
    guarded([&] { get_all_grids(grids, "upgrade"); });
    if (flag_increase_upgrade_timeout.enabled())
        timer.setInterval(int(10000 + 2 * grids.size() * mirn::AutoTransport::default_timeout));
    for (const auto &[name, grid] : grids) {
        upgrade_control *c = new upgrade_control(this, grid);
        controls[name] = c;
        done[name] = false;
        QObject::connect(c, &upgrade_control::broken, this, &upgrade_checker::remove_control);
        QObject::connect(c, &upgrade_control::upgrade_check, this, &upgrade_checker::upgrades_check_add);
    }
    // The timer runs before any answer can come, so that an answer (or a
    // failed start) during the starts counts.
    timer.start();
    for (const auto &[name, control] : controls)
        if (control)
            control->start();
}

upgrade_checker::~upgrade_checker()
{
    // The controls end their connections on their own time.
    for (const auto &[name, control] : controls) {
        if (!control)
            continue;
        QObject::disconnect(control.data(), nullptr, this, nullptr);
        control->setParent(nullptr);
        control->deleteLater();
    }
}

void upgrade_checker::upgrades_check_add(std::string cfg, std::map<std::string, std::string> upgrade)
{
    if (!timer.isActive() || !done.count(cfg))
        return;
    done[cfg] = true;
    check_end();
    if (upgrade.empty())
        return;
    const int revision = mirn::atoi(value_of(upgrade, "revision"));
    if (packages.count(revision))
        return;
    upgrade["grid_conf"] = cfg;
    packages[revision] = upgrade;
}

void upgrade_checker::remove_control(std::string cfg)
{
    auto it = controls.find(cfg);
    if (it == controls.end() || !it->second)
        return;
    done.erase(cfg);
    check_end();
}

void upgrade_checker::check_end()
{
    for (const auto &[name, answered] : done)
        if (!answered)
            return;
    if (!timer.isActive())
        return;
    timer.stop();
    QTimer::singleShot(10, this, &upgrade_checker::upgrades_check_end);
}

void upgrade_checker::cut_off(const string_map &package, std::set<std::string> &servers,
                              std::set<std::string> &computers)
{
    for (const auto &[name, control] : controls) {
        if (!control)
            continue;
        if (!control->check_for_valid_upgrade(package, computers)) {
            jox_log("upgrade", "server %1% would not be accessible", name);
            servers.insert(name);
        }
    }
}

void upgrade_checker::upgrades_check_end()
{
    if (packages.empty()) {
        if (!translations.pending.empty())
            Q_EMIT translations_available(translations.path());
        deleteLater();
        return;
    }
    for (auto it = packages.rbegin(); it != packages.rend() && upgrading.empty(); ++it) {
        std::set<std::string> servers, computers;
        cut_off(it->second, servers, computers);
        if (servers.empty() && computers.empty())
            start_upgrade_first(it->second);
    }
    if (upgrading.empty())
        start_upgrade_first(packages.rbegin()->second);
    if (upgrading.empty() && !translations.pending.empty())
        Q_EMIT translations_available(translations.path());
}

void upgrade_checker::start_upgrade_first(const string_map &package)
{
    std::string text = value_of(package, "name") + "(" + value_of(package, "version") + ")" + " released " +
                       value_of(package, "release_date");
    if (!value_of(package, "branch").empty())
        text += " branch " + value_of(package, "branch");
    if (!value_of(package, "revision").empty())
        text += " revision " + value_of(package, "revision");
    package_info.clear();
    package_info["package"] = text;

    std::set<std::string> servers, computers;
    cut_off(package, servers, computers);
    if (!servers.empty()) {
        const QString templ =
            tr("[]Note: the update will disable connections following servers: <_arg _T=\"servers\">%1</_arg>.");
        package_info["servers"] = templ.arg(note_argument(templ, joined(servers))).toUtf8().toStdString();
    }
    if (!computers.empty()) {
        const QString templ = tr(
            "[]Note: the update will disable connections following remote computers: <_arg _T=\"computers\">%1</_arg>.");
        package_info["computers"] = templ.arg(note_argument(templ, joined(computers))).toUtf8().toStdString();
    }

    const std::string source = value_of(package, "grid_conf");
    auto it = controls.find(source);
    if (it != controls.end() && it->second) {
        it->second->start_upgrade();
        upgrading = source;
    }
    for (const auto &[name, control] : controls)
        if (control && name != source)
            control->stop();
    if (upgrading.empty())
        deleteLater();
}

void upgrade_checker::resume_upgrade(QByteArray binary) { Q_EMIT upgrade_available(package_info, binary); }

} // namespace qel_jox
