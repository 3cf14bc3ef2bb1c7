#include "ui_grant_access.h"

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

void Ui_grantAccess::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("grantAccess");
    dialog->resize(378, 153);
    dialog->setModal(true);
    auto *layout = new QVBoxLayout(dialog);
    auto *top = new QHBoxLayout();
    top->setSpacing(12);
    icon = new QLabel(dialog);
    icon->setObjectName("icon");
    icon->setPixmap(QPixmap(":/jox_icons/trikotnik32px.png"));
    icon->setAlignment(Qt::AlignTop);
    top->addWidget(icon);
    gridLayout = new QGridLayout();
    description = new QLabel(dialog);
    description->setObjectName("description");
    description->setTextFormat(Qt::RichText);
    description->setWordWrap(true);
    gridLayout->addWidget(description, 0, 0, 1, 2);
    label_p = new QLabel(dialog);
    label_p->setObjectName("label_p");
    gridLayout->addWidget(label_p, 1, 0);
    password = new QLineEdit(dialog);
    password->setObjectName("password");
    password->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(password, 1, 1);
    label_r = new QLabel(dialog);
    label_r->setObjectName("label_r");
    gridLayout->addWidget(label_r, 2, 0);
    repeat_password = new QLineEdit(dialog);
    repeat_password->setObjectName("repeat_password");
    repeat_password->setEchoMode(QLineEdit::Password);
    gridLayout->addWidget(repeat_password, 2, 1);
    gridLayout->setColumnStretch(0, 1);
    gridLayout->setColumnStretch(1, 10);
    label_p->setBuddy(password);
    label_r->setBuddy(repeat_password);
    top->addLayout(gridLayout);
    layout->addLayout(top);
    layout->addItem(new QSpacerItem(356, 51, QSizePolicy::Minimum, QSizePolicy::Expanding));
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Cancel);
    layout->addWidget(buttonBox);
    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
}

void Ui_grantAccess::retranslateUi(QDialog *dialog)
{
    dialog->setWindowTitle(QCoreApplication::translate("grantAccess", "Allow Qel Ondurix Remote Access"));
    label_p->setText(QCoreApplication::translate("grantAccess", "&Password:"));
    label_r->setText(QCoreApplication::translate("grantAccess", "&Repeat password:"));
}
