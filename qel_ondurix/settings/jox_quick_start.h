#pragma once
// qel_jox::QuickStart: the "Add Remote User" dialog. The administrator
// gives a grant access code, or the user name and password of an account
// on the chosen relay server; a temporary control connection turns either
// into the account's access token, which goes to the running GUI instance
// as the command ["grant", token].
//
// - The prefill (the settings window's add field) is an access code when
//   it holds none of "\", "/", "@", "." and no letter; otherwise a user
//   name. With the login-removal flag on, only the code can be given and
//   the prefill is dropped.
// - accept() starts the request and leaves the dialog open with its inputs
//   disabled; token() ends it: a token is sent and the dialog closes
//   (rejected: its caller does not look), an empty one shows what was
//   wrong and the dialog stays open. An access code wins over a login.
// - The request's server is enabled, and gets its connect options, only in
//   the store's memory overlay; the password too goes only there (and only
//   while the request runs). Of the server, only its address is stored.
// GUI thread only; Cancel ends a running request with the dialog.
#include <qel_ondurix/control/jox_connection_def.h>

#include <QDialog>
#include <QString>

#include <map>
#include <memory>
#include <string>

class QPushButton;
class Ui_quickStart;

namespace qel_jox {

class QuickStart : public QDialog {
    Q_OBJECT
public:
    QuickStart(QWidget *parent, const QString &prefill);
    ~QuickStart() override;

    Ui_quickStart &form() { return *m_ui; }
    QPushButton *grant_button() const { return m_grant; }
    const connection_def &definition() const { return m_def; }

    void init_conf();

public Q_SLOTS:
    void token(QString tok);
    void accept() override;
    void on_label_help_clicked();

private:
    void set_inputs_enabled(bool on);

    connection_def m_def;
    std::map<std::string, std::map<std::string, std::string>> m_grids;
    QPushButton *m_grant = nullptr;
    std::unique_ptr<Ui_quickStart> m_ui;
};

} // namespace qel_jox
