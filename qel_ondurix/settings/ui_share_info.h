#pragma once
// The form of the share settings dialog (object "JOXShareInfo"): what is
// shared, who may use it and what they may do, then OK and Cancel. Texts
// are translated in the context "JOXShareInfo"; retranslateUi runs at the
// end of setupUi and again on every language change.
class QDialog;
class QGroupBox;
class QPushButton;
class QRadioButton;
class QCheckBox;
class QLineEditAction;

class Ui_JOXShareInfo {
public:
    QGroupBox *groupBox;
    QRadioButton *fs_disk;
    QRadioButton *fs_user;
    QRadioButton *fs_custom;
    QLineEditAction *folder;
    QPushButton *browse;
    QGroupBox *groupBox_2;
    QRadioButton *publicAccess;
    QRadioButton *privateAccess;
    QCheckBox *req_password;
    QGroupBox *groupBox_1;
    QRadioButton *downloadOnly;
    QRadioButton *fullcontrol;
    QPushButton *okButton;
    QPushButton *cancelButton;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
