#pragma once
// The check of a main window's stored tool bar and dock layout (the bytes
// QMainWindow::saveState writes) before QMainWindow::restoreState reads it:
// Qt's own reader trusts those bytes, and some of them crash it or keep it
// busy for minutes.
#include <QString>

class QByteArray;

namespace QtUtils {

// Empty when `state` is a layout that QMainWindow::saveState(version) of
// this Qt could have written; otherwise why it is not, as one line of text.
// Reads at most `state`'s bytes and nests no deeper than the layout may.
QString windowStateFault(const QByteArray &state, int version);

} // namespace QtUtils
