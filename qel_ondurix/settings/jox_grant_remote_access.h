#pragma once
// qel_jox::GrantRemoteAccess: the modal dialog in which the local user
// confirms that a remote user (named by a grant or invitation token) may
// reach this computer, and sets the computer's access password when none
// is set yet.
//
// - A token that yields no information rejects the dialog at once;
//   refused() tells the caller not to show it.
// - What the remote side chose (its user name and grid, the grant's alias
//   and tags) is escaped before it fills the rich-text description.
// - accept(): with a stored access password it accepts at once. Otherwise
//   the two fields must be equal and longer than 7 UTF-16 code units; the
//   password's MD5 digest (the challenge protocol's verifier) is stored as
//   the owner-only value "Qel Ondurix\password" of the system store, the
//   fields are cleared, and the dialog accepts. Else a warning and the
//   dialog stays open. Typed passwords reach no log.
// GUI thread only.
#include <qel_ondurix/connection/jox_connections.h>

#include <QDialog>

#include <memory>

class Ui_grantAccess;

namespace qel_jox {

class GrantRemoteAccess : public QDialog {
    Q_OBJECT
public:
    GrantRemoteAccess(QWidget *parent, const grant_definition &grant);
    ~GrantRemoteAccess() override;

    bool refused() const { return m_refused; }
    Ui_grantAccess &form() { return *m_ui; }

    // Runs the dialog for the registry's grant; true when accepted.
    static bool run(QWidget *parent, const grant_definition &grant);

public Q_SLOTS:
    void accept() override;

private:
    std::unique_ptr<Ui_grantAccess> m_ui;
    bool m_refused = false;
};

} // namespace qel_jox
