#pragma once
// The form of the grant confirmation (object "grantAccess"): an icon, the
// rich-text description, two password fields and the button box. Texts are
// translated in the context "grantAccess".
class QDialog;
class QDialogButtonBox;
class QGridLayout;
class QLabel;
class QLineEdit;

class Ui_grantAccess {
public:
    QLabel *icon;
    QGridLayout *gridLayout;
    QLabel *description;
    QLabel *label_p;
    QLineEdit *password;
    QLabel *label_r;
    QLineEdit *repeat_password;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
