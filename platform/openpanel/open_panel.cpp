#include "platform/openpanel/open_panel.h"

#include <QString>
#include <QUrl>

namespace platform {

open_panel_backend &qt_open_panel(); // qt_open_panel.cpp

namespace {
open_panel_backend *g_backend = nullptr;
}

open_panel_backend &open_panel() { return g_backend ? *g_backend : qt_open_panel(); }

void set_open_panel_backend(open_panel_backend *backend) { g_backend = backend; }

std::string open_panel_start_directory(const std::string &directory_text)
{
    if (directory_text.empty())
        return std::string();
    // As strict as the system's URL parser: characters a URL may not hold
    // make the text no URL at all.
    const QUrl url(QString::fromStdString(directory_text), QUrl::StrictMode);
    if (!url.isValid())
        return std::string();
    const QString path = url.isLocalFile() ? url.toLocalFile() : url.path();
    return path.toStdString();
}

} // namespace platform
