#pragma once
// qel_jox::about: the About dialog of the "about" command word: the
// product, its version and build, a description with the help link, the
// licence link, and an upgrade check that starts when the dialog opens.
// When the check offers a newer package, "Upgrade" runs it (after a
// question naming the connections it would cut off, when it cuts any).
//
// Guarantees: GUI thread only. The only program it runs is the package the
// upgrade check delivered (bytes that passed the signed download's check),
// started through download::execute_binary as an argument vector; empty
// bytes start nothing. The notes naming servers and computers are shown as
// plain text. The end of the dialog ends the application's event loop.
#include <qel_ondurix/settings/ui_jox_about.h>

#include <QByteArray>
#include <QDialog>
#include <QPointer>
#include <QString>

#include <map>
#include <string>

namespace qel_jox {

class upgrade_checker;

class about : public QDialog {
    Q_OBJECT
public:
    explicit about(QWidget *parent);
    ~about() override;

    Ui_jox_about ui;
    std::map<std::string, std::string> upgrade_info;
    QByteArray upgrade_package;
    // The running check (it deletes itself when done).
    QPointer<upgrade_checker> checker;

public slots:
    void on_label_how_linkActivated(QString link);
    void on_label_copy_linkActivated(QString link);
    void resume_upgrade(std::map<std::string, std::string> info, QByteArray package);
    void upgrade_done();
    void on_check_clicked();
};

} // namespace qel_jox
