#pragma once
// qel_jox::computer_list: the overview window's own control connection as
// the remote-access account user. It logs the account in, learns whether
// this computer belongs to the account, keeps the account's first token,
// searches the account's computers page by page into the window's table
// "connect_computers" and connects to a chosen online computer by asking
// the server for a customised connect client, downloading and launching it.
//
// Guarantees:
// - Everything runs on the GUI thread: the bridge queues the connection's
//   notifications there. Nothing here is locked; the session token is read
//   under the connection's own mutex.
// - With no connection handle every request is skipped silently.
// - One search at a time: a search or next page asked while one is
//   unanswered is ignored (a count request is never refused).
// - One connect at a time: start_connect refuses while one is being
//   prepared, until the downloaded client is launched.
// - Server and peer texts stay text: error arguments are escaped before
//   they fill a server's markup pattern (the pattern is a translation record
//   and stays markup), "remote_msg" texts are plain text for the window, and
//   computer names and descriptions are plain item texts.
// - The account password is cleared after a refused login; no password or
//   session token reaches a log line.
// - The client launched is only the bytes the signed program download
//   delivered; empty bytes launch nothing.
// - End: on_rpc_broken detaches the sink and deletes the list later; the
//   destructor emits stopped(this) and the base stops the connection.
#include <qel_ondurix/connection/qt_rpc_connection.h>

#include <QByteArray>
#include <QString>

#include <map>
#include <set>
#include <string>
#include <vector>

class QTableWidgetFixed;
class QTableWidgetItem;
class QWidget;

namespace qel_jox {

class connection_def;

// What the list needs of the window that owns it (the end-user overview
// window implements it). The window's widget carries the form's children by
// object name ("widget_selector" with its pages, "connect_computers",
// "addThisComputer", "sendInvitation", "login_info", "password",
// "remember") and the slot computer_list_stopped(void*).
class computer_list_window {
public:
    using string_map = std::map<std::string, std::string>;

    virtual QWidget *list_window() = 0;
    // The account's connection definition (user store).
    virtual connection_def &list_def() = 0;
    // The window's table helpers.
    virtual int add_row(QTableWidgetFixed *table) = 0;
    virtual QTableWidgetItem *create_item(const QString &text, int colour, bool right, int max_length) = 0;
    // Asks whether to add this computer; false when the user switched the
    // question off.
    virtual bool this_not_installed() = 0;
    virtual void changed_content() = 0;
    virtual void handle_error_code_inner(const std::string &code, const QString &text) = 0;
    virtual void set_login_retries(int retries) = 0;
    // The account's computer invitation, kept for "Add Remote Computer".
    virtual void keep_invitation_mail(const string_map &mail) = 0;
    // Opens a mail in the user's mail program; composes a file invitation
    // from the local template.
    virtual void mail_send(const string_map &mail) = 0;
    virtual void mail_translate_send(const string_map &fields) = 0;

protected:
    ~computer_list_window() = default;
};

class computer_list : public qt_rpc_connection {
    Q_OBJECT
public:
    using string_map = std::map<std::string, std::string>;

    explicit computer_list(computer_list_window *window);
    ~computer_list() override;

    void search_start(const QString &text);
    void search_next();
    void get_count();
    // A connect to records[index]; index is always set to -1.
    bool start_connect(int &index);

    computer_list_window *window;
    std::vector<string_map> records;
    std::set<std::string> seen_ids;
    std::set<std::string> this_computer_ids;
    std::string search_text;
    int32_t received_count = 0;
    bool connect_ready = true;
    bool search_busy = false;
    bool count_pending = false;
    bool access_known = false;
    bool logged_in = false;
    std::string account_token;

Q_SIGNALS:
    void stopped(void *list);

public Q_SLOTS:
    void resume_connect(QByteArray program);
    bool file_invitation(std::string share_id);

    void on_rpc_protocol_ok(std::string grid_id, std::string grid_conf, std::string _addr);
    void on_rpc_login(bool status);
    void on_rpc_has_access(bool has_acc, std::set<std::string> tc_acc);
    void on_rpc_handle_error_code(const std::string &error_code, const std::vector<std::string> &args);
    void on_rpc_update_settings(std::map<std::string, std::string> settings);
    void on_rpc_update_token_list(std::vector<std::map<std::string, std::string>> tokens);
    void on_rpc_invitation_email(std::map<std::string, std::string> mail);
    void on_rpc_upgrade_list(std::vector<std::map<std::string, std::string>> programs,
                             std::map<std::string, std::string> filter);
    void on_rpc_update_srv_list2(const std::vector<std::map<std::string, std::string>> &list, qulonglong from,
                                 qulonglong total);
    void on_rpc_broken();

private:
    // Sends "get_list_srv" and disables the table until the answer.
    void send_search(const string_map &options);
    void add_paging_row();
    QTableWidgetFixed *table() const;
    void show_page(const char *name) const;
    void show_add_this(bool shown) const;
};

} // namespace qel_jox
