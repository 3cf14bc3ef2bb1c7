// The open panel as Qt's own (non-native) file dialog, with the check box
// added under its list.
#include "platform/openpanel/open_panel.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QString>
#include <QStringList>

namespace platform {

namespace {

class qt_backend : public open_panel_backend {
public:
    open_panel_result run(const open_panel_request &request) override
    {
        QFileDialog dialog(nullptr, QString::fromStdString(request.title));
        dialog.setObjectName(QStringLiteral("openPanel"));
        dialog.setOption(QFileDialog::DontUseNativeDialog, true);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        if (request.folders) {
            dialog.setFileMode(QFileDialog::Directory);
            dialog.setOption(QFileDialog::ShowDirsOnly, true);
        } else {
            dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        }
        // New folders only where a folder is chosen.
        dialog.setOption(QFileDialog::ReadOnly, !request.folders);
        const std::string start = open_panel_start_directory(request.directory);
        if (!start.empty())
            dialog.setDirectory(QString::fromStdString(start));

        QCheckBox *check = nullptr;
        if (!request.check_text.empty()) {
            check = new QCheckBox(QString::fromStdString(request.check_text), &dialog);
            check->setObjectName(QStringLiteral("openPanelCheckBox"));
            if (auto *grid = qobject_cast<QGridLayout *>(dialog.layout()))
                grid->addWidget(check, grid->rowCount(), 0, 1, -1);
        }

        open_panel_result result;
        result.accepted = dialog.exec() == QDialog::Accepted;
        if (check)
            result.checked = check->isChecked();
        if (result.accepted)
            for (const QString &path : dialog.selectedFiles())
                result.paths.push_back(path.toStdString());
        return result;
    }
};

} // namespace

open_panel_backend &qt_open_panel()
{
    static qt_backend backend;
    return backend;
}

} // namespace platform
