#pragma once
// ShareAction: the context menu of one file share row of the settings
// window and what its entries do: the share's web link (copied or opened),
// its folder on this computer, an e-mail invitation, and editing or
// stopping the share (queued calls of the window's share_edit(QString) and
// share_delete(QString)).
//
// - The constructor builds the menu and runs it at the cursor at once; it
//   returns when the menu closes. A chosen entry ends with a deferred
//   delete of the object (and its menu), except an invitation that went to
//   a server: the object waits for the server's composed mail. A menu
//   closed without a choice leaves the object to its window.
// - The link and the invitation route follow the invitation-template flag:
//   on, the file-share code's link and a custom "FileInvitation" template
//   of the installation sent through the user's mail program; off (or no
//   template), the link built here and the mail composed by the first live
//   server connection, in key order, that speaks control protocol 18.
// - Opening, copying and sending never throw; their failures are dropped.
// GUI thread only; the server's answer arrives queued on it.
#include <QObject>
#include <QPointer>
#include <QString>

#include <map>
#include <string>

class QMenu;
class QWidget;

class ShareAction : public QObject {
    Q_OBJECT
public:
    ShareAction(QWidget *window, const QString &share_id);
    ~ShareAction() override;

    const std::string &link() const { return m_link; }

    // link base + "/users/qelondurix/files.html?fid=" + fid, or "" for a
    // share that cannot serve; with no link base an information box says
    // the installation does not support it, and the link is "".
    static std::string deprecated_url_link(const QString &share_id);
    // The share token: {"id": computer uid, "s": share id}, URL-safe.
    static std::string get_fid(const QString &share_id);

public Q_SLOTS:
    void remove();
    void edit();
    void open_win2();
    void open_win();
    void open_www();
    void invite();
    void on_rpc_invitation_email(const std::map<std::string, std::string> &mail);
    void copy_link();

private:
    QString m_id;
    QPointer<QWidget> m_window;
    std::string m_link;
    QPointer<QMenu> m_menu;
};
