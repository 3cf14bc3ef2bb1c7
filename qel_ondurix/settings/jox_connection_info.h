#pragma once
// qel_jox::ConnectionInfo: the settings window, for the whole computer (a
// definition of the system store with no grid and an empty client id) or
// for one granted remote user.
//
// This is the window's minimal form: an empty dialog that remembers what it
// was made for and counts its start. The settings window proper replaces
// it behind the same constructor and the same ok_to_run slot.
//
// Main thread only.
#include <qel_ondurix/control/jox_connection_def.h>

#include <QDialog>
#include <QString>

namespace qel_jox {

class ConnectionInfo : public QDialog {
    Q_OBJECT
public:
    ConnectionInfo(const connection_def &definition, const QString &client_id, QWidget *parent = nullptr);
    ~ConnectionInfo() override;

    const connection_def &definition() const { return definition_; }
    const QString &client_id() const { return client_id_; }
    // How often ok_to_run has run.
    int started() const { return started_; }

public Q_SLOTS:
    // Starts the window's work once it exists (direct call by its creator).
    void ok_to_run();

private:
    connection_def definition_;
    QString client_id_;
    int started_ = 0;
};

} // namespace qel_jox
