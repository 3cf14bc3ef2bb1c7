#pragma once
// qel_jox::ShareSettings: the modal dialog that adds a file share or changes
// one: what is shared (the public folder, or a chosen folder or file; the
// computer's disks where the platform offers them), who may use it (anyone
// with the link, or granted remote users with or without the computer's
// access password) and what they may do (download only or full control).
//
// - An empty share id makes a new share (a new id, kept by the dialog),
//   proposed at `path`; otherwise the stored share is shown.
// - accept() writes the share through qel_jox::shared_files and closes;
//   with no location, or one that cannot be shared, it says so and stays
//   open with the user's input. The public folder is served by the root
//   service, so it is taken only when it is a real folder, never a link
//   planted in its place.
// - Cancel stores nothing.
// GUI thread only.
#include <QDialog>
#include <QString>

#include <memory>

class Ui_JOXShareInfo;

namespace qel_jox {

class ShareSettings : public QDialog {
    Q_OBJECT
public:
    ShareSettings(QWidget *parent, const QString &share_id, const QString &path);
    ~ShareSettings() override;

    const QString &share_id() const { return m_id; }
    Ui_JOXShareInfo &form() { return *m_ui; }

public Q_SLOTS:
    void accept() override;
    void on_browse_clicked();

private:
    std::unique_ptr<Ui_JOXShareInfo> m_ui;
    QString m_id;
};

} // namespace qel_jox
