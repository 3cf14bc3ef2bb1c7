#pragma once
// A message box with a check box ("do not ask again"), run modally.
#include <QMessageBox>

namespace QtUtils {

// Runs the box and returns the button pressed; `checked` gives the check
// box's first state and receives its last, however the box was closed.
int CheckMessageBox(QMessageBox::Icon icon, const QString &title, const QString &text, const QString &checkText,
                    bool &checked, QWidget *parent, QMessageBox::StandardButtons buttons,
                    QMessageBox::StandardButton defaultButton);

} // namespace QtUtils
