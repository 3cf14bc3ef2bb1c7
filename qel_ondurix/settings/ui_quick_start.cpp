#include "ui_quick_start.h"

#include "qlabel_ex.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>

void Ui_quickStart::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("quickStart");
    dialog->resize(284, 181);
    dialog->setModal(true);
    dialog->setWindowModality(Qt::WindowModal);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    gridLayout = new QGridLayout();
    gridLayout->setObjectName("gridLayout");
    const auto make_label = [dialog](const char *name) {
        auto *l = new QLabel(dialog);
        l->setObjectName(name);
        return l;
    };
    const auto make_edit = [dialog](const char *name) {
        auto *e = new QLineEdit(dialog);
        e->setObjectName(name);
        return e;
    };
    label = make_label("label");
    gridLayout->addWidget(label, 0, 0);
    server = new QComboBox(dialog);
    server->setObjectName("server");
    gridLayout->addWidget(server, 0, 1);
    label_4 = make_label("label_4");
    gridLayout->addWidget(label_4, 1, 0);
    access_code = make_edit("access_code");
    gridLayout->addWidget(access_code, 1, 1);
    label_5 = make_label("label_5");
    gridLayout->addWidget(label_5, 2, 0, 1, 2);
    label_2 = make_label("label_2");
    gridLayout->addWidget(label_2, 3, 0);
    username = make_edit("username");
    gridLayout->addWidget(username, 3, 1);
    label_3 = make_label("label_3");
    gridLayout->addWidget(label_3, 4, 0);
    password = make_edit("password");
    password->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(password, 4, 1);
    label->setBuddy(server);
    label_4->setBuddy(access_code);
    label_2->setBuddy(username);
    label_3->setBuddy(password);
    verticalLayout->addLayout(gridLayout);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName("horizontalLayout");
    label_help = new QLabelEx(dialog);
    label_help->setObjectName("label_help");
    label_help->setPixmap(QPixmap(":/jox_icons/help-normal.png"));
    horizontalLayout->addWidget(label_help);
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel);
    horizontalLayout->addWidget(buttonBox);
    verticalLayout->addLayout(horizontalLayout);
    QWidget::setTabOrder(server, access_code);
    QWidget::setTabOrder(access_code, username);
    QWidget::setTabOrder(username, password);
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_quickStart::retranslateUi(QDialog *dialog)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("quickStart", text); };
    dialog->setWindowTitle(tr("Add Remote User"));
    label->setText(tr("Server:"));
    label_4->setText(tr("&Grant access code:"));
    label_5->setText(tr("OR"));
    label_2->setText(tr("&Username:"));
    label_3->setText(tr("&Password:"));
}
