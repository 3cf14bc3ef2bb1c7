#pragma once
// qel_jox::ConnectionDescription: the small modal dialog in which the local
// user renames a remote user's connection. It only edits the text: the
// caller reads `connection_desc` after exec() returned Accepted and sends
// it on; an emptied field is a valid answer (the server then names the
// connection by computer name). GUI thread only.
#include <QDialog>
#include <QString>

class QDialogButtonBox;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

class Ui_connectionDescription {
public:
    QVBoxLayout *vboxLayout = nullptr;
    QHBoxLayout *hboxLayout = nullptr;
    QLabel *label_2 = nullptr;
    QLabel *label = nullptr;
    QGroupBox *descriptionGroup = nullptr;
    QHBoxLayout *hboxLayout1 = nullptr;
    QLineEdit *connection_desc = nullptr;
    QDialogButtonBox *buttonBox = nullptr;

    void setupUi(QDialog *dialog);
    void retranslateUi(QDialog *dialog);
};

namespace qel_jox {

class ConnectionDescription : public QDialog {
    Q_OBJECT
public:
    ConnectionDescription(QWidget *parent, const QString &text);

    Ui_connectionDescription ui;

public slots:
    // Sets the form's texts again in the language now in use.
    void retranslateUi();
};

} // namespace qel_jox
