#pragma once
// A message box with a check box ("do not ask again"), run modally.
#include <QtUtils/qtutils_label_text.h>

#include <QMessageBox>

namespace QtUtils {

// Runs the box and returns the button pressed; `checked` gives the check
// box's first state and receives its last, however the box was closed.
// The text is plain unless the caller made it markup (label_text).
int CheckMessageBox(QMessageBox::Icon icon, const QString &title, const label_text &text, const QString &checkText,
                    bool &checked, QWidget *parent, QMessageBox::StandardButtons buttons,
                    QMessageBox::StandardButton defaultButton);

} // namespace QtUtils
