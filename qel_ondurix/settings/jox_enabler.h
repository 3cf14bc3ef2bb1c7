#pragma once
// qel_jox::GlobalEnabler: the "Computer Status" dialog that switches remote
// access to this computer on or off as a whole and, while it is on, desktop
// and file sharing separately.
//
// - Construction shows the stored state: each box is checked unless its key
//   of the system store is "false" (no value reads as on); the two sharing
//   boxes are enabled only while remote access is checked.
// - OK writes remote access through the registration's writer ("changed"
//   then "enabled"), then the two sharing keys (empty for allowed, "false"
//   otherwise), and only when remote access is on starts the background
//   (re)installation of the service; switching off starts nothing, the
//   service sees the new value through its configuration watcher. Cancel
//   writes nothing. The caller re-reads its page and writes the status
//   change marker.
//
// GUI thread only; the installation runs on a detached thread of its own.
#include <QDialog>

#include <functional>

class QCheckBox;
class QDialogButtonBox;
class QVBoxLayout;

class Ui_enabler {
public:
    QVBoxLayout *verticalLayout = nullptr;
    QCheckBox *access = nullptr;
    QCheckBox *desktop = nullptr;
    QCheckBox *file = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

namespace qel_jox {

class GlobalEnabler : public QDialog {
    Q_OBJECT
public:
    explicit GlobalEnabler(QWidget *parent);

    // Starts the background (re)installation of the service.
    static std::function<void()> &install_starter();

    Ui_enabler ui;

public slots:
    void on_access_clicked();
    // Sets the form's texts again in the language now in use.
    void retranslateUi();
    void accept() override;
};

} // namespace qel_jox
