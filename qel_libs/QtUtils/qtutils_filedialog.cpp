#include <QtUtils/qtutils_filedialog.h>
#include <QtUtils/qtutils_util.h>

#include "platform/openpanel/open_panel.h"

#include <QApplication>
#include <QCoreApplication>
#include <QFileDialog>

namespace QtUtils {

namespace {

QString default_title(int mode)
{
    switch (mode) {
    case 1:
        return QCoreApplication::translate("File dialog", "Select Folder");
    case 2:
        return QCoreApplication::translate("File dialog", "Select File");
    case 3:
        return QCoreApplication::translate("File dialog", "Select File(s)");
    case 4:
        return QCoreApplication::translate("File dialog", "Save File");
    default:
        return QString();
    }
}

} // namespace

bool file_select_opts::run()
{
    const QString title_key = QStringLiteral("title");
    if (options.value(title_key).isEmpty())
        options[title_key] = default_title(mode);
    const QString title = options.value(title_key);
    const QString path = options.value(QStringLiteral("path"));
    const QString check_text = options.value(QStringLiteral("checkbox_text"));

    if (mode == 4) {
        const QString name = QFileDialog::getSaveFileName(QApplication::activeWindow(), title, path);
        if (name.isEmpty())
            return false;
        results.append(name);
        return true;
    }

    bool check = false;
    const std::list<std::string> paths = mac_ops::getOpenFileNames(toUtf8(title), toUtf8(path), std::string(), &check,
                                                                   toUtf8(check_text), mode == 3, mode == 1);
    if (paths.empty())
        return false;
    for (const std::string &p : paths)
        results.append(fromUtf8(p));
    if (!check_text.isEmpty() && check)
        checked = true;
    return true;
}

namespace mac_ops {

std::list<std::string> getOpenFileNames(const std::string &title, const std::string &directory, const std::string &,
                                        bool *check, const std::string &check_text, bool multiple, bool folders)
{
    platform::open_panel_request request;
    request.title = title;
    request.directory = directory;
    request.check_text = check_text;
    request.multiple = multiple;
    request.folders = folders;
    const platform::open_panel_result result = platform::open_panel().run(request);
    if (!check_text.empty() && check)
        *check = result.checked;
    std::list<std::string> paths;
    if (result.accepted)
        paths.assign(result.paths.begin(), result.paths.end());
    return paths;
}

} // namespace mac_ops

} // namespace QtUtils
