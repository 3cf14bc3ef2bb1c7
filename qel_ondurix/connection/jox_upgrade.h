#pragma once
// The upgrade round of the GUI: every configured relay server is asked
// whether it offers a newer build of this application; one package is
// chosen, downloaded and handed to the window that asked, optionally with
// newer translation data.
//
// upgrade_checker runs one round and owns one upgrade_control (a control
// connection) per server.
// - The round ends when every server answered or broke, or at the time-out
//   (10 s; with the flag "2018-11-15 increase upgrade timeout" 40 ms more
//   per server); later answers are ignored.
// - Of the packages offered (one per revision, the first offer kept), the
//   newest that keeps every server and every known remote computer
//   reachable is taken, else the newest; package_info then carries notes
//   naming the servers and computers the update cuts off.
// - upgrade_available is emitted at most once, with the bytes of the
//   package as the download's signature check delivered them (empty when the
//   download failed). translations_available names the stored file of newer
//   translation data.
// - The checker deletes itself when no package could be started; a window
//   that goes first takes it along. Versions and dates from a server are
//   parsed with range checks: what does not parse counts as not newer.
//
// Everything runs on the thread of the Qt event loop.
#include <qel_ondurix/connection/qt_rpc_connection.h>
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/shell/jox_translations.h>

#include <mirn-rpt/core/flag.h>

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <map>
#include <set>
#include <string>
#include <vector>

class QWidget;

namespace qel_jox {

// "2018-11-15 increase upgrade timeout", off by default.
extern flag::item flag_increase_upgrade_timeout;

class upgrade_checker;

class upgrade_control : public qt_rpc_connection {
    Q_OBJECT
public:
    using string_map = std::map<std::string, std::string>;

    upgrade_control(upgrade_checker *checker, const string_map &grid);
    ~upgrade_control() override;

    void start();
    void stop();
    // Whether this server stays usable with the package; the remote
    // computers of this server it would cut off are added to `computers`.
    bool check_for_valid_upgrade(const string_map &package, std::set<std::string> &computers) const;
    // The server's control and module protocol lists ("*" and "1-28" when
    // none is stored).
    void get_protocol_versions(std::string &cp, std::string &module) const;

    const connection_def &definition() const { return def; }
    const string_map &offered() const { return upgrade; }

    // The version order. A date is "year-month-day" (year from 1900, month
    // 1-12, day 1-31), a version three or four non-negative numbers joined
    // by "."; numbers out of range do not parse. The *_less functions throw
    // mirn::exception when a text does not parse.
    static bool parse_release_date(const std::string &text, unsigned int &year, unsigned int &month,
                                   unsigned int &day);
    static void parse_version(const std::string &text, int v[4]);
    static bool release_date_less(const std::string &a, const std::string &b);
    // With equal first three numbers the whole texts are compared as bytes:
    // a fourth number 32 sorts before 4.
    static bool version_less(const std::string &a, const std::string &b);
    // Whether (version, date) is later than (own_version, own_date): dates
    // first, versions on equal dates.
    static bool later_than_less(const std::string &version, const std::string &date,
                                const std::string &own_version, const std::string &own_date);

Q_SIGNALS:
    void upgrade_check(std::string grid_conf, std::map<std::string, std::string> upgrade);
    void broken(std::string grid_conf);

public Q_SLOTS:
    void on_rpc_broken();
    void on_rpc_protocol_ok(const std::string &grid_id, const std::string &grid_conf, const std::string &adr);
    void on_rpc_get_translations(const std::string &data);
    void stop_obj(QByteArray data);
    void start_upgrade();
    void on_rpc_upgrade_list(const std::vector<std::map<std::string, std::string>> &list,
                             const std::map<std::string, std::string> &filter);

private:
    void send_broken();

    connection_def def;
    string_map filter;
    upgrade_checker *checker;
    bool broken_sent = false;
    string_map upgrade;
};

class upgrade_checker : public QObject {
    Q_OBJECT
public:
    using string_map = std::map<std::string, std::string>;

    // Starts the round at once.
    upgrade_checker(QWidget *window, bool with_translations);
    ~upgrade_checker() override;

    const QTimer &round_timer() const { return timer; }
    const std::map<std::string, QPointer<upgrade_control>> &control_map() const { return controls; }
    const std::map<int, string_map> &offered_packages() const { return packages; }
    const std::string &upgrading_from() const { return upgrading; }
    const string_map &offer() const { return package_info; }

    std::map<std::string, string_map> grids;
    translations_upgrade translations;
    bool with_translations = false;

Q_SIGNALS:
    void upgrade_available(std::map<std::string, std::string> info, QByteArray binary);
    void translations_available(std::string path);

public Q_SLOTS:
    void remove_control(std::string cfg);
    void upgrades_check_add(std::string cfg, std::map<std::string, std::string> upgrade);
    void upgrades_check_end();
    void resume_upgrade(QByteArray binary);

private:
    void check_end();
    // The servers the package cuts off, and their computers it cuts off.
    void cut_off(const string_map &package, std::set<std::string> &servers, std::set<std::string> &computers);
    void start_upgrade_first(const string_map &package);

    std::map<int, string_map> packages;
    std::map<std::string, QPointer<upgrade_control>> controls;
    std::map<std::string, bool> done;
    QTimer timer;
    std::string upgrading;
    QPointer<QWidget> window;
    string_map package_info;
};

} // namespace qel_jox
