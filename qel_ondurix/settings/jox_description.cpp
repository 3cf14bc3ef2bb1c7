#include "jox_description.h"

#include <QtUtils/qtutils_translator.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QSpacerItem>
#include <QVBoxLayout>

void Ui_connectionDescription::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("connectionDescription");
    dialog->resize(408, 223);
    dialog->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred));

    vboxLayout = new QVBoxLayout(dialog);
    vboxLayout->setObjectName("vboxLayout");
    vboxLayout->setSpacing(6);
    vboxLayout->setContentsMargins(9, 9, 9, 9);

    hboxLayout = new QHBoxLayout();
    hboxLayout->setObjectName("hboxLayout");
    hboxLayout->setSpacing(10);
    hboxLayout->setContentsMargins(0, 0, 0, 0);
    label_2 = new QLabel(dialog);
    label_2->setObjectName("label_2");
    label_2->setSizePolicy(QSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum));
    label_2->setPixmap(QPixmap(":/jox_icons/trikotnik32px.png"));
    hboxLayout->addWidget(label_2);
    label = new QLabel(dialog);
    label->setObjectName("label");
    label->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred));
    label->setWordWrap(true);
    hboxLayout->addWidget(label);
    vboxLayout->addLayout(hboxLayout);

    vboxLayout->addItem(new QSpacerItem(16, 16, QSizePolicy::Minimum, QSizePolicy::Fixed));

    descriptionGroup = new QGroupBox(dialog);
    descriptionGroup->setObjectName("descriptionGroup");
    hboxLayout1 = new QHBoxLayout(descriptionGroup);
    hboxLayout1->setObjectName("hboxLayout1");
    hboxLayout1->setSpacing(6);
    hboxLayout1->setContentsMargins(9, 9, 9, 9);
    connection_desc = new QLineEdit(descriptionGroup);
    connection_desc->setObjectName("connection_desc");
    connection_desc->setAlignment(Qt::AlignHCenter);
    hboxLayout1->addWidget(connection_desc);
    vboxLayout->addWidget(descriptionGroup);

    vboxLayout->addItem(new QSpacerItem(20, 21, QSizePolicy::Minimum, QSizePolicy::Expanding));

    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    vboxLayout->addWidget(buttonBox);

    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_connectionDescription::retranslateUi(QDialog *dialog)
{
    const char *context = "connectionDescription";
    dialog->setWindowTitle(QCoreApplication::translate(context, "Change Qel Ondurix Connection Description"));
    label->setText(QCoreApplication::translate(
        context, "Change the description of the connection. By default a connection is named by computer name."));
    descriptionGroup->setTitle(QCoreApplication::translate(context, "Qel Ondurix Connection Description"));
}

namespace qel_jox {

void ConnectionDescription::retranslateUi() { ui.retranslateUi(this); }

ConnectionDescription::ConnectionDescription(QWidget *parent, const QString &text) : QDialog(parent)
{
    ui.setupUi(this);
    QtUtils::TrEngineTranslator::get()->translateUi(this, false);
    ui.connection_desc->setText(text);
    resize(sizeHint());
}

} // namespace qel_jox
