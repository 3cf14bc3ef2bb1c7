#include "jox_open_location.h"

#include <mirn-rpt/app/desktop_links.h>

#include <QString>
#include <QUrl>

namespace jox_main {

void open_location(const std::string &path)
{
    const QUrl url(QString("file:////%1").arg(QString::fromUtf8(path.data(), int(path.size()))), QUrl::TolerantMode);
    const QByteArray encoded = url.toEncoded();
    try {
        mirn::open_link(std::string(encoded.constData(), std::size_t(encoded.size())));
    } catch (...) {
    }
}

} // namespace jox_main
