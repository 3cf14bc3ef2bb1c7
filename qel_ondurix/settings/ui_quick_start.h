#pragma once
// The form of the "Add Remote User" dialog (object "quickStart"): the
// server, the grant access code or a login, the help label and the
// buttons. Texts are translated in the context "quickStart".
class QComboBox;
class QDialog;
class QDialogButtonBox;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLabelEx;
class QLineEdit;
class QVBoxLayout;

class Ui_quickStart {
public:
    QVBoxLayout *verticalLayout;
    QGridLayout *gridLayout;
    QLabel *label;
    QComboBox *server;
    QLabel *label_4;
    QLineEdit *access_code;
    QLabel *label_5;
    QLabel *label_2;
    QLineEdit *username;
    QLabel *label_3;
    QLineEdit *password;
    QHBoxLayout *horizontalLayout;
    QLabelEx *label_help;
    QDialogButtonBox *buttonBox;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};
