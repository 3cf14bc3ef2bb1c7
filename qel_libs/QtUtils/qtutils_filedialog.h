#pragma once
// File selection: a small options record that a caller fills and runs, and
// the open panel call underneath, which has no Qt types in its interface.
// GUI thread only; both dialogs are modal.
#include <QMap>
#include <QString>
#include <QStringList>

#include <list>
#include <string>

namespace QtUtils {

struct file_select_opts {
    // 1 a folder, 2 one file, 3 one or more files, 4 save a file.
    int mode = 0;
    // "title" (a default by mode when empty), "path" (starting directory),
    // "checkbox_text" (an extra check box when not empty).
    QMap<QString, QString> options;
    QStringList results;
    // Set when the check box was shown and ticked; never set back to false.
    bool checked = false;

    // True when at least one path was chosen. A cancelled save gives false.
    bool run();
};

namespace mac_ops {

// The open panel. `check` receives the check box's last state (whatever
// the panel's result) when a check box text is given. Empty when cancelled.
std::list<std::string> getOpenFileNames(const std::string &title, const std::string &directory,
                                        const std::string &ignored, bool *check, const std::string &check_text,
                                        bool multiple, bool folders);

} // namespace mac_ops

} // namespace QtUtils
