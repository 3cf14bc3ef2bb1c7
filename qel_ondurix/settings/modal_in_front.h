#pragma once
// Runs a dialog modally in front of every other window. The modality is set
// while the dialog is hidden: exec() on a dialog that is already visible
// (some bring themselves to the front as they are made) would leave it
// modeless, and a visible window takes a new modality only when shown
// again. GUI thread only.
#include <QtUtils/qtutils_util.h>

#include <QDialog>

namespace qel_jox {

inline int run_in_front(QDialog &dialog)
{
    if (dialog.isVisible())
        dialog.hide();
    dialog.setWindowModality(Qt::ApplicationModal);
    QtUtils::putInFront(&dialog);
    return dialog.exec();
}

} // namespace qel_jox
