#pragma once
// Checks of the stored layouts Qt's widgets read back (the bytes
// QMainWindow::saveState and QSplitter::saveState write) before their
// restoreState reads them: Qt's own readers trust those bytes, and some of
// them crash the widget or keep it busy for minutes.
#include <QString>

class QByteArray;

namespace QtUtils {

// Each is empty when the bytes are a layout that saveState of this Qt
// could have written, otherwise why they are not, as one line of text. They
// read at most the bytes given and nest no deeper than a layout may.
QString windowStateFault(const QByteArray &state, int version);
QString splitterStateFault(const QByteArray &state);

} // namespace QtUtils
