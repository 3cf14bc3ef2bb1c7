#include "ui_share_info.h"

#include "qline_edit_action.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QVBoxLayout>

void Ui_JOXShareInfo::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("JOXShareInfo");
    dialog->resize(450, 380);
    dialog->setMinimumWidth(450);
    auto *layout = new QVBoxLayout(dialog);

    groupBox = new QGroupBox(dialog);
    groupBox->setObjectName("groupBox");
    groupBox->setMinimumWidth(420);
    auto *location = new QVBoxLayout(groupBox);
    fs_disk = new QRadioButton(groupBox);
    fs_disk->setObjectName("fs_disk");
    fs_disk->setMinimumHeight(23);
    fs_disk->setProperty("platform", QCoreApplication::translate("JOXShareInfo", "win32"));
    location->addWidget(fs_disk);
    fs_user = new QRadioButton(groupBox);
    fs_user->setObjectName("fs_user");
    fs_user->setMinimumHeight(23);
    location->addWidget(fs_user);
    auto *custom_row = new QHBoxLayout();
    fs_custom = new QRadioButton(groupBox);
    fs_custom->setObjectName("fs_custom");
    fs_custom->setMinimumHeight(23);
    custom_row->addWidget(fs_custom);
    folder = new QLineEditAction(groupBox, -1);
    folder->setObjectName("folder");
    custom_row->addWidget(folder);
    browse = new QPushButton(groupBox);
    browse->setObjectName("browse");
    custom_row->addWidget(browse);
    location->addLayout(custom_row);
    layout->addWidget(groupBox);

    groupBox_2 = new QGroupBox(dialog);
    groupBox_2->setObjectName("groupBox_2");
    auto *auth = new QVBoxLayout(groupBox_2);
    publicAccess = new QRadioButton(groupBox_2);
    publicAccess->setObjectName("publicAccess");
    auth->addWidget(publicAccess);
    privateAccess = new QRadioButton(groupBox_2);
    privateAccess->setObjectName("privateAccess");
    auth->addWidget(privateAccess);
    auto *password_row = new QHBoxLayout();
    password_row->addItem(new QSpacerItem(15, 20, QSizePolicy::Fixed, QSizePolicy::Minimum));
    req_password = new QCheckBox(groupBox_2);
    req_password->setObjectName("req_password");
    req_password->setChecked(true);
    password_row->addWidget(req_password);
    auth->addLayout(password_row);
    layout->addWidget(groupBox_2);

    groupBox_1 = new QGroupBox(dialog);
    groupBox_1->setObjectName("groupBox_1");
    auto *permission = new QVBoxLayout(groupBox_1);
    downloadOnly = new QRadioButton(groupBox_1);
    downloadOnly->setObjectName("downloadOnly");
    permission->addWidget(downloadOnly);
    fullcontrol = new QRadioButton(groupBox_1);
    fullcontrol->setObjectName("fullcontrol");
    permission->addWidget(fullcontrol);
    layout->addWidget(groupBox_1);

    layout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    auto *buttons = new QHBoxLayout();
    buttons->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    okButton = new QPushButton(dialog);
    okButton->setObjectName("okButton");
    okButton->setDefault(true);
    buttons->addWidget(okButton);
    cancelButton = new QPushButton(dialog);
    cancelButton->setObjectName("cancelButton");
    buttons->addWidget(cancelButton);
    layout->addLayout(buttons);

    retranslateUi(dialog);
    QObject::connect(okButton, &QPushButton::clicked, dialog, &QDialog::accept);
    QObject::connect(cancelButton, &QPushButton::clicked, dialog, &QDialog::reject);
    QObject::connect(privateAccess, &QRadioButton::toggled, req_password, &QCheckBox::setEnabled);
    QObject::connect(fs_custom, &QRadioButton::toggled, folder, &QLineEditAction::setEnabled);
    QObject::connect(fs_custom, &QRadioButton::toggled, browse, &QPushButton::setEnabled);
    QWidget::setTabOrder(fs_disk, fs_user);
    QWidget::setTabOrder(fs_user, folder);
    QWidget::setTabOrder(folder, browse);
    QWidget::setTabOrder(browse, publicAccess);
    QWidget::setTabOrder(publicAccess, privateAccess);
    QWidget::setTabOrder(privateAccess, downloadOnly);
    QWidget::setTabOrder(downloadOnly, fullcontrol);
    QWidget::setTabOrder(fullcontrol, okButton);
    QWidget::setTabOrder(okButton, cancelButton);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_JOXShareInfo::retranslateUi(QDialog *dialog)
{
    const auto tr = [](const char *text) { return QCoreApplication::translate("JOXShareInfo", text); };
    dialog->setWindowTitle(tr("Change file share"));
    groupBox->setTitle(tr("Location"));
    fs_disk->setText(tr("Hard disk drives"));
    fs_user->setText(tr("Public folder"));
    fs_custom->setText(tr("Custom"));
    browse->setText(tr("&Browse..."));
    groupBox_2->setTitle(tr("Authentication"));
    publicAccess->setText(tr("&Public access (no authentication needed)"));
    privateAccess->setText(tr("P&rivate access (for granted users)"));
    req_password->setText(tr("Require computer access password"));
    groupBox_1->setTitle(tr("Access permission"));
    downloadOnly->setText(tr("&Download only"));
    fullcontrol->setText(tr("&Full control"));
    okButton->setText(tr("OK"));
    cancelButton->setText(tr("Cancel"));
}
