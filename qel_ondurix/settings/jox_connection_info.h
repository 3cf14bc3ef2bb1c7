#pragma once
// qel_jox::ConnectionInfo: the settings window. One class serves two kinds:
// - the computer window (empty client id, a system-store definition without
//   grid), one per process, made by qel_jox::gui;
// - the remote-user window (the user's client id and the definition of the
//   user's server), made and run modally by the registry's "change_info".
//
// Construction builds and wires the form and reads nothing; the creator
// calls ok_to_run() once, which sets the title and the controls of the
// window's kind and reads every page from the configuration store. The page
// buttons and the search line move the sections of the chosen page (or the
// search hits) into the scroll list and park the rest in the hidden holder.
//
// Guarantees:
// - The per-connection digest conn_password_md5 stays in memory: no log
//   line, control or file shows it.
// - Texts the remote side chose (a grant's description, name and address)
//   reach a tool tip only HTML-escaped and a row only as plain item text.
// - Connect options reach a log only through mirn::shown_connect_options.
//
// GUI thread only; it takes no lock.
#include <qel_ondurix/control/jox_connection_def.h>
#include <qel_ondurix/settings/ui_connection_info.h>

#include <QDialog>
#include <QPointer>
#include <QString>

#include <map>
#include <set>
#include <string>
#include <vector>

class QAbstractButton;
class QLineEditAction;
class QPushButton;
class QVBoxLayout;

namespace flag {
class item_api;
}

namespace qel_jox {

// The state words of the overview page: a green "ENABLED" or a red
// "DISABLED" (context "settings") in a bold span.
QString ov_desc(bool on);
// Whether `opts` is exactly the map of the key, value, ... array, which
// ends at the first null key or value (a later key overrides an earlier).
bool _compare_opts(const std::map<std::string, std::string> &opts, const char **pairs);
// Callbacks: a transport method name into the QStringList at `context`; a
// flag into the key -> flag map; a flag's version text ("resolved" without
// one) into the std::set<std::string>.
void add_transport_name(void *context, const char *name);
void add_flag_item(void *context, const char *key, flag::item_api *item);
void add_flag_version(void *context, const char *key, flag::item_api *item);
// The online help topic of a help label: its "help" property, else its
// container's name without "sel_", blanks and "_" made "-", "--" folded
// to "-", after "settings-global-".
QString help_topic_of(const QObject *sender);
// The translated help on the access-filter syntax (markup): the filter
// box's tool tip and the message of a filter text that cannot be read.
QString filter_syntax_help();
// Unchecks a button of an auto-exclusive group.
void uncheck_fix(QPushButton *button);
// The grant records of a server's grid setting "Qel Ondurix::connections";
// a value that fails to decode part-way gives the records before the fault
// (logged once).
std::vector<std::map<std::string, std::string>> load_granted_records(const connection_def &server);

class ConnectionInfo : public QDialog {
    Q_OBJECT
public:
    ConnectionInfo(QWidget *parent, const connection_def &def, const std::string &client_id);
    ~ConnectionInfo() override;

    // Sets the texts that depend on the window's kind.
    void retranslateUi();

    // Readers of the stored values into the controls.
    void read_coptions();
    void read_info();
    void read_emails();
    void read_overview();
    void read_wol();
    void read_shares();

    // Dynamic list rows (read-only QLineEditAction widgets marked with the
    // boolean property `marker`), inserted at position 1 of `layout`.
    QLineEditAction *add_line_edit(const char *marker, const QString &text, QWidget *parent, QVBoxLayout *layout,
                                   bool type);
    // Each marked row's "value" property when it is a string, else its text.
    std::set<std::string> list_items(const char *marker, QVBoxLayout *layout);
    void add_email(const QString &address);

    // The connect options the Connection section shows (saving).
    std::map<std::string, std::string> get_coptions();

    Ui_connectionInfo ui;
    connection_def conn_def;
    std::string client_id;
    std::string conn_password_md5;
    QString all_allowed_text;
    std::map<std::string, std::string> coptions;

public Q_SLOTS:
    void ok_to_run();

    // Navigation.
    void resetItems(QString text = QString());
    void resetItemsInner(QString filter, QString title, bool search);

    void read_connections();
    void changed_connections();
    void add_new_mail();

    // Dependent controls.
    void update_power(bool def);
    void update_attach_session(bool def);
    void update_download_client(bool def);
    void update_headless_mode(bool def);
    void update_use_on_demand(bool def);
    void on_notify_show_stateChanged(int state);
    void on_notify_allow_reject_stateChanged(int state);
    void netChanged(int state);
    void update_flag();

    // Actions on shares, remote users and buttons; filled with the actions.
    void shares_context();
    void add_new_share(QString path = QString());
    void share_edit(QString id);
    void share_delete(QString id);
    void update_shares();
    void user_edit(QString packet);
    void user_delete(QString packet);
    static void connection_invoke(QString item, QString packet);
    void con_context();
    void add_new_access();
    void token(QString token);
    void on_log_list_clicked();
    void on_ov_change_1_clicked();
    void on_ov_change_2_clicked();
    void on_ov_change_3_clicked();
    void show_help();
    void on_conn_check_toggled(bool checked);
    void on_ct_open_clicked();
    void on_c_test_clicked();
    void changed_all_settings(long location, std::string key);
    static void update_change();

    // Saving and the password actions; filled with saving.
    void accept() override;
    void check_enabled();
    void on_change_clicked();
    void on_change_2_clicked();
    void on_generate_clicked();
    void on_browse_clicked();

private:
    void build_flags_page();
    void update_default_box(QAbstractButton *setting, bool def, bool server_default, const std::string &stored);
};

} // namespace qel_jox
