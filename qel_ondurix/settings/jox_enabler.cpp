#include "jox_enabler.h"

#include "set_jox_status2.h"

#include <qel_ondurix/control/jox_control_rpc.h>

#include <mirn-rpt/data/config_store.h>

#include <QtUtils/qtutils_translator.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QSpacerItem>
#include <QMessageBox>
#include <QVBoxLayout>

#include <exception>

namespace {

const char *const k_enabled = "Qel Ondurix\\enabled";
const char *const k_desktop_sharing = "Qel Ondurix\\desktop_sharing";
const char *const k_file_sharing = "Qel Ondurix\\file_sharing";

bool switched_off(const char *key) { return xstd::get_config_string_ex(xstd::system, key) == "false"; }

} // namespace

void Ui_enabler::setupUi(QDialog *dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName("enabler");
    dialog->resize(301, 131);
    dialog->setMinimumSize(225, 115);
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName("verticalLayout");
    const QMargins margins = verticalLayout->contentsMargins();
    verticalLayout->setContentsMargins(15, margins.top(), margins.right(), margins.bottom());
    access = new QCheckBox(dialog);
    access->setObjectName("access");
    verticalLayout->addWidget(access);
    desktop = new QCheckBox(dialog);
    desktop->setObjectName("desktop");
    verticalLayout->addWidget(desktop);
    file = new QCheckBox(dialog);
    file->setObjectName("file");
    verticalLayout->addWidget(file);
    verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
    buttonBox = new QDialogButtonBox(dialog);
    buttonBox->setObjectName("buttonBox");
    buttonBox->setOrientation(Qt::Horizontal);
    buttonBox->setStandardButtons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    verticalLayout->addWidget(buttonBox);
    QWidget::setTabOrder(access, desktop);
    QWidget::setTabOrder(desktop, file);
    QWidget::setTabOrder(file, buttonBox);

    retranslateUi(dialog);
    QObject::connect(buttonBox, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttonBox, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    for (QCheckBox *sharing : {desktop, file}) {
        QObject::connect(access, &QCheckBox::toggled, sharing, &QCheckBox::setEnabled);
        QObject::connect(access, &QCheckBox::toggled, sharing, &QCheckBox::setChecked);
    }
    QMetaObject::connectSlotsByName(dialog);
}

void Ui_enabler::retranslateUi(QDialog *dialog)
{
    const char *context = "enabler";
    dialog->setWindowTitle(QCoreApplication::translate(context, "Computer Status"));
    access->setText(QCoreApplication::translate(context, "Remote Access"));
    desktop->setText(QCoreApplication::translate(context, "Desktop Sharing"));
    file->setText(QCoreApplication::translate(context, "File Sharing"));
}

namespace qel_jox {

std::function<void()> &GlobalEnabler::install_starter()
{
    // A detached thread that frees itself when the installation returns, so
    // the dialog returns at once and nothing waits for it.
    static std::function<void()> start = [] { new set_jox_status2; };
    return start;
}

void GlobalEnabler::retranslateUi() { ui.retranslateUi(this); }

GlobalEnabler::GlobalEnabler(QWidget *parent) : QDialog(parent)
{
    ui.setupUi(this);
    QtUtils::TrEngineTranslator::get()->translateUi(this, false);
    // In this order: checking access already checks both sharing boxes
    // through the form's connections; their own keys come after.
    ui.access->setChecked(!switched_off(k_enabled));
    ui.desktop->setChecked(!switched_off(k_desktop_sharing));
    ui.file->setChecked(!switched_off(k_file_sharing));
    on_access_clicked();
}

void GlobalEnabler::on_access_clicked()
{
    const bool on = ui.access->isChecked();
    ui.desktop->setEnabled(on);
    ui.file->setEnabled(on);
}

void GlobalEnabler::accept()
{
    const bool on = ui.access->isChecked();
    try {
        control_rpc::write_jox_enabled(on);
        xstd::set_config_string_ex(xstd::system, k_desktop_sharing, ui.desktop->isChecked() ? "" : "false",
                                   xstd::file);
        xstd::set_config_string_ex(xstd::system, k_file_sharing, ui.file->isChecked() ? "" : "false", xstd::file);
    } catch (const std::exception &e) {
        // A store this process may not write (no administrator rights):
        // the dialog stays open and says so instead of ending the program.
        QMessageBox::critical(this, windowTitle(), QCoreApplication::translate("enabler", "cannot save"));
        return;
    }
    if (on)
        install_starter()();
    QDialog::accept();
}

} // namespace qel_jox
